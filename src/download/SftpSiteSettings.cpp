#include "download/SftpSiteSettings.h"

#include "core/Text.h"
#include "storage/SiteRecords.h"

namespace tlv {

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

std::optional<TDownloadProtocol> ParseDownloadProtocol(std::string_view text) {
    const std::string word = ToLowerAscii(Trim(text));
    if (word == "ftp")
        return TDownloadProtocol::FTP;
    if (word == "ftps")
        return TDownloadProtocol::FTPS;
    if (word == "sftp")
        return TDownloadProtocol::SFTP;
    return std::nullopt;
}

const char* DownloadProtocolName(TDownloadProtocol protocol) {
    switch (protocol) {
    case TDownloadProtocol::FTPS:
        return "ftps";
    case TDownloadProtocol::SFTP:
        return "sftp";
    case TDownloadProtocol::FTP:
        break;
    }
    return "ftp";
}

std::optional<std::string> NormaliseHostKeyFingerprint(std::string_view text) {
    text = Trim(text);
    constexpr std::string_view prefix = "sha256:";
    if (text.size() < prefix.size() || ToLowerAscii(text.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    std::string_view digest = text.substr(prefix.size());
    while (digest.ends_with('='))
        digest.remove_suffix(1);
    // 32 bytes are 43 base64 characters without padding; the last carries 4 bits only, so that
    // only the characters whose low 2 bits are clear can end a real digest.
    if (digest.size() != 43)
        return std::nullopt;
    for (char c : digest)
        if (!isBase64Character(c))
            return std::nullopt;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (alphabet.find(digest.back()) % 4 != 0)
        return std::nullopt;
    return "SHA256:" + std::string(digest);
}

TSftpSiteSettings ReadSftpSiteSettings(TSQLiteDatabase& db, int32_t siteID) {
    TSftpSiteSettings s;
    s.Enabled = ParseDownloadProtocol(ReadSiteSetting(db, siteID, kDownloadProtocolSetting)) ==
                TDownloadProtocol::SFTP;
    if (!s.Enabled)
        return s; // the other settings matter to SFTP only
    s.KeyFile = ReadSiteSetting(db, siteID, kSshKeyFileSetting);
    s.Passphrase = ReadSiteSetting(db, siteID, kSshKeyPassphraseSetting);
    s.UseAgent = Trim(ReadSiteSetting(db, siteID, kSshUseAgentSetting)) == "1";
    // A fingerprint that does not read trusts nothing: the user is asked again.
    s.HostKey = NormaliseHostKeyFingerprint(ReadSiteSetting(db, siteID, kSshHostKeySetting))
                    .value_or(std::string());
    return s;
}

void TrustSftpHostKey(TSQLiteDatabase& db, int32_t siteID, const std::string& fingerprint) {
    WriteSiteSetting(db, siteID, kSshHostKeySetting, fingerprint);
}

TDownloadProtocol DownloadProtocolOf(const TKeltroSiteDefinition& d,
                                     const TSftpSiteSettings& sftp) {
    if (sftp.Enabled)
        return TDownloadProtocol::SFTP;
    return d.FTPUseSSL ? TDownloadProtocol::FTPS : TDownloadProtocol::FTP;
}

uint16_t SftpPortOf(const TKeltroSiteDefinition& d) {
    if (d.FTPPort == 21 || d.FTPPort <= 0 || d.FTPPort > 65535)
        return 22;
    return static_cast<uint16_t>(d.FTPPort);
}

TSftpSettings SftpSettingsOf(const TKeltroSiteDefinition& d, const TSftpSiteSettings& sftp) {
    TSftpSettings s;
    s.Host = Trim(d.FTPHost);
    s.Port = SftpPortOf(d);
    s.Username = d.FTPUsername;
    s.Password = d.FTPPassword;
    s.PrivateKeyFile = sftp.KeyFile;
    s.Passphrase = sftp.Passphrase;
    s.UseAgent = sftp.UseAgent;
    s.ExpectedHostKey = sftp.HostKey;
    return s;
}

} // namespace tlv
