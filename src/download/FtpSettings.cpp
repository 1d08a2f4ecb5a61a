#include "download/FtpSettings.h"

namespace tlv {

TFtpSettings FtpSettingsOf(const TKeltroSiteDefinition& d, const TFtpsTrust& trust) {
    TFtpSettings s;
    s.Host = d.FTPHost;
    s.Port = static_cast<uint16_t>(d.FTPPort & 0xFFFF);
    s.Username = d.FTPUsername;
    s.Password = d.FTPPassword;
    s.ProxyType = d.FPType;
    s.ProxyHost = d.FPHost;
    s.ProxyUsername = d.FPUserName;
    s.ProxyPassword = d.FPPassword;
    s.ProxyPort = static_cast<uint16_t>(d.FPPort & 0xFFFF);
    // TLS always runs passive; so does a tunnel through an HTTP proxy, which cannot carry the
    // server's connection back to us.
    const bool tunnel = d.FPType == TFTPProxyType::HttpProxyWithFtp && !d.FPHost.empty();
    s.Passive = !d.FTPActiveMode || d.FTPUseSSL || tunnel;
    s.ImplicitTLS = d.FTPUseSSL;
    s.Ftps = trust;
    if (s.ImplicitTLS && s.Port == 21)
        s.Port = 990;
    return s;
}

} // namespace tlv
