#include "sites/SiteSettingNames.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "download/FtpsCertificate.h"
#include "download/SftpSiteSettings.h"
#include "model/RetentionRule.h"
#include "remote/HealthCheck.h"
#include "sites/Freshness.h"
#include "sites/Retention.h"

#include <array>
#include <optional>

namespace tlv {

namespace {

// The health-check address (kHealthCheckURLSetting of the health checks): a secret, as its
// path usually is the token the service knows the site by.
constexpr const char* kHealthCheckKey = "HealthCheckURL";

constexpr std::array<TSiteSettingName, 10> kNames = {{
    {kRetentionSetting, "KEY=COUNT parts, keys last, daily, weekly, monthly, yearly", false},
    {kStaleAfterDaysSetting, "a whole number of days from 1 to 3650", false},
    {kHealthCheckKey, "an http:// or https:// address with a host", true},
    {kFtpsCertificateCheckSetting, "verify or accept", false},
    {kFtpsPublicKeyPinSetting,
     "sha256// followed by the base64 SHA-256 of the certificate's public key (several joined "
     "by ;)",
     false},
    {kDownloadProtocolSetting, "ftp, ftps or sftp", false},
    {kSshKeyFileSetting, "the absolute path of a private key file", false},
    {kSshKeyPassphraseSetting, "the passphrase of the key file", true},
    {kSshUseAgentSetting, "1 or 0", false},
    {kSshHostKeySetting, "SHA256: followed by the base64 SHA-256 fingerprint of the host key",
     false},
}};

[[noreturn]] void refuse(const TSiteSettingName& setting, std::string_view value) {
    throw EConvertError(std::string(setting.Key) + ": \"" + std::string(value) + "\" is not " +
                        setting.Accepted);
}

std::string staleAfterDays(const TSiteSettingName& setting, std::string_view value) {
    // Digits only: a sign, hexadecimal or a fraction of a day is a typing error.
    int days = 0;
    for (char c : value) {
        if (c < '0' || c > '9' || days > 3650)
            refuse(setting, value);
        days = days * 10 + (c - '0');
    }
    if (days < 1 || days > 3650)
        refuse(setting, value);
    return std::to_string(days);
}

} // namespace

std::span<const TSiteSettingName> SiteSettingNames() { return kNames; }

const TSiteSettingName* FindSiteSettingName(std::string_view name) {
    for (const TSiteSettingName& setting : kNames)
        if (EqualsNoCase(setting.Key, Trim(name)))
            return &setting;
    return nullptr;
}

std::string ValidateSiteSetting(const TSiteSettingName& setting, std::string_view value) {
    const std::string_view key = setting.Key;
    // Blanks may belong to a passphrase; one of blanks only is none.
    if (key == kSshKeyPassphraseSetting)
        return Trim(value).empty() ? std::string() : std::string(value);
    value = Trim(value);
    if (value.empty())
        return {};
    if (key == kRetentionSetting) {
        // ParseRetentionRule names the setting and the part that does not read.
        const TRetentionRule rule = ParseRetentionRule(value);
        // "last=0" keeps everything, as no setting does: store nothing rather than a rule
        // that reads as one but is none.
        return FormatRetentionRule(rule);
    }
    if (key == kStaleAfterDaysSetting)
        return staleAfterDays(setting, value);
    if (key == kHealthCheckKey) {
        // The pinger's own reading, so that nothing is stored that it would refuse later.
        try {
            return ParseHealthCheckURL(value).Address;
        } catch (const EConvertError& e) {
            throw EConvertError(std::string(setting.Key) + ": the value " + e.what());
        }
    }
    if (key == kFtpsCertificateCheckSetting) {
        const auto check = ParseFtpsCertificateCheck(value);
        if (!check)
            refuse(setting, value);
        return FtpsCertificateCheckName(*check);
    }
    if (key == kFtpsPublicKeyPinSetting) {
        std::optional<std::string> pin = NormaliseFtpsPublicKeyPin(value);
        if (!pin)
            refuse(setting, value);
        return std::move(*pin);
    }
    if (key == kDownloadProtocolSetting) {
        const auto protocol = ParseDownloadProtocol(value);
        if (!protocol)
            refuse(setting, value);
        // FTP and FTPS are what FTPUseSSL says: only SFTP needs the setting.
        return *protocol == TDownloadProtocol::SFTP ? DownloadProtocolName(*protocol)
                                                    : std::string();
    }
    if (key == kSshKeyFileSetting) {
        // Downloads run from wherever the program was started.
        if (value.front() != '/')
            refuse(setting, value);
        return std::string(value);
    }
    if (key == kSshUseAgentSetting) {
        const std::string word = ToLowerAscii(value);
        if (word == "1" || word == "yes" || word == "true" || word == "on")
            return "1";
        if (word == "0" || word == "no" || word == "false" || word == "off")
            return {};
        refuse(setting, value);
    }
    if (key == kSshHostKeySetting) {
        std::optional<std::string> fingerprint = NormaliseHostKeyFingerprint(value);
        if (!fingerprint)
            refuse(setting, value);
        return std::move(*fingerprint);
    }
    return std::string(value);
}

std::string DisplaySiteSetting(const TSiteSettingName& setting, const std::string& value) {
    if (!setting.Secret || value.empty())
        return value;
    if (std::string_view(setting.Key) != kHealthCheckKey)
        return "****";
    try {
        return ParseHealthCheckURL(value).Masked;
    } catch (const EConvertError&) {
        return "****";
    }
}

} // namespace tlv
