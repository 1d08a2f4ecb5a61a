#pragma once

#include "model/FtpProxyType.h"
#include "model/SiteDefinition.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tlv {

// How the certificate of an FTP server over implicit TLS is judged.
enum class TFtpsCertificateCheck {
    // Any certificate: what every site stored before certificates were checked does, so that
    // such sites go on working until their owner decides.
    Accept,
    // The system's trust store and the host name; a certificate whose public key is pinned for
    // the site passes as well.
    Verify,
};

// What a site trusts of its FTP server's certificate (its own settings FTPSCertificateCheck and
// FTPSPublicKeyPin).
struct TFtpsTrust {
    TFtpsCertificateCheck Check = TFtpsCertificateCheck::Accept;
    // "sha256//<base64>" of the certificate's SubjectPublicKeyInfo, several joined by ";";
    // empty: none.
    std::string PublicKeyPin;
    // A file of CA certificates trusted in place of the system's store; empty: the system's.
    std::string TrustStoreFile;
};

// Where an FTP session goes and how: everything an FtpClient needs before it connects.
struct TFtpSettings {
    std::string Host;
    uint16_t Port = 21;
    std::string Username;
    std::string Password;

    // FTP proxy of the given login type (HttpProxyWithFtp: an HTTP proxy that tunnels the
    // control and data connections with CONNECT). Custom and NoProxy connect directly.
    TFTPProxyType ProxyType = TFTPProxyType::NoProxy;
    std::string ProxyHost;
    uint16_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;

    bool Passive = true;
    // TLS from the first byte on the control connection and on every data connection.
    bool ImplicitTLS = false;
    TFtpsTrust Ftps;

    // Sent as "CLNT <name> <version>" when the server's feature list names CLNT.
    std::string ClientName = "VAReduro";
    std::string ClientVersion = "1.0";

    // Connecting (name look-up, TCP, proxy tunnel and TLS handshake) must finish within
    // ConnectTimeout; every reply, and every chunk of a transfer, within ReplyTimeout.
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds ReplyTimeout{30000};
};

// Any thread. The FTP server, proxy, mode and TLS fields of a site definition as a session's
// settings: implicit TLS moves the standard port 21 to 990, and passive mode is used unless
// active mode is asked for and can work (not over TLS, not through an HTTP proxy's tunnel).
// `trust` judges the server's certificate; its default accepts any, as sites always did.
TFtpSettings FtpSettingsOf(const TKeltroSiteDefinition& definition, const TFtpsTrust& trust = {});

} // namespace tlv
