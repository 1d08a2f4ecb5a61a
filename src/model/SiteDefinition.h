#pragma once

#include "core/DateTime.h"
#include "model/FtpProxyType.h"
#include "model/ScheduleFrequency.h"

#include <cstdint>
#include <string>

namespace tlv {

// One row of the Sites table; every field bears its column's name.
struct TKeltroSiteDefinition {
    int32_t SiteID = 0; // 0 or below: never stored
    std::string SiteName;
    std::string URL; // host and endpoint path, without scheme and port
    int32_t Port = 0;
    bool UseSSL = false;
    std::string Username;
    std::string Password;
    int32_t Profile = 0;
    std::string CertificateSignature;
    std::string FTPHost;
    std::string FTPUsername;
    std::string FTPPassword;
    int32_t FTPPort = 0;
    std::string FTPInitialDirectory;
    bool DownloadWhenDone = false;
    bool DownloadLogOnFailure = false;
    std::string DownloadDirectory;
    bool BasicAuthentication = false;
    std::string ProxyPassword;
    int32_t ProxyPort = 0;
    std::string ProxyServer; // empty: no HTTP proxy
    std::string ProxyUsername;
    TFTPProxyType FPType = TFTPProxyType::NoProxy;
    std::string FPHost;
    std::string FPUserName;
    std::string FPPassword;
    int32_t FPPort = 0;
    bool ScheduleEnabled = false;
    TScheduleFrequency ScheduleFrequency = TScheduleFrequency::Daily;
    TDateTime StartDate = DefaultSiteDate();
    TDateTime StartTime = DefaultSiteDate();
    TDateTime LastBackup = DefaultSiteDate();
    bool FTPActiveMode = false;
    bool FTPKeepAlive = false;
    int32_t Throttling = 0;       // seconds between two backup steps
    int32_t DownloadLeadTime = 0; // seconds before a download connects
    bool DeleteAfterDownload = false;
    bool FTPUseSSL = false;

    // What a missing date reads as: 1 January 2000, 00:00.
    static TDateTime DefaultSiteDate() { return TDateTime(36526.0); }

    bool operator==(const TKeltroSiteDefinition&) const = default;
};

} // namespace tlv
