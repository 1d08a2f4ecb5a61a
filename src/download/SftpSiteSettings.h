#pragma once

#include "download/SftpSettings.h"
#include "model/SiteDefinition.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlv {

class TSQLiteDatabase;

// How a site's downloads reach its server. FTP and FTP over implicit TLS are what the Sites row
// has always told (FTPUseSSL); SFTP is a setting of our own, so that the designed table stays as
// it is and a site without that setting goes on exactly as before. The FTP server fields of the
// row (host, port, user, password, initial folder) serve SFTP too.

// The site's own settings (SiteSettings) that hold its SFTP access.
inline constexpr const char* kDownloadProtocolSetting = "DownloadProtocol"; // "sftp" or absent
inline constexpr const char* kSshKeyFileSetting = "SSHKeyFile";             // absolute path
inline constexpr const char* kSshKeyPassphraseSetting = "SSHKeyPassphrase"; // a secret
inline constexpr const char* kSshUseAgentSetting = "SSHUseAgent";           // "1" or absent
inline constexpr const char* kSshHostKeySetting = "SSHHostKey";             // "SHA256:..."

enum class TDownloadProtocol { FTP, FTPS, SFTP };

// "ftp", "ftps", "sftp" (letter case and surrounding blanks ignored); nothing for any other
// text. Any thread.
std::optional<TDownloadProtocol> ParseDownloadProtocol(std::string_view text);
// "ftp", "ftps", "sftp".
const char* DownloadProtocolName(TDownloadProtocol protocol);

// A host key fingerprint as OpenSSH prints it: "SHA256:" and the unpadded base64 of 32 bytes
// (the prefix's letter case, surrounding blanks and base64 padding forgiven). Nothing for any
// other text. Any thread.
std::optional<std::string> NormaliseHostKeyFingerprint(std::string_view text);

// What a site keeps of its SFTP access beside its Sites row.
struct TSftpSiteSettings {
    bool Enabled = false; // DownloadProtocol is "sftp"
    std::string KeyFile;
    std::string Passphrase;
    bool UseAgent = false;
    // The fingerprint of the host key the user trusted; empty while none is.
    std::string HostKey;
};

// UI thread (storage). The site's SFTP settings; a site without them downloads by FTP or FTPS as
// FTPUseSSL says.
TSftpSiteSettings ReadSftpSiteSettings(TSQLiteDatabase& db, int32_t siteID);
// UI thread (storage). Stores the fingerprint the user trusted for the site's server.
void TrustSftpHostKey(TSQLiteDatabase& db, int32_t siteID, const std::string& fingerprint);

// The protocol a site downloads by. Any thread.
TDownloadProtocol DownloadProtocolOf(const TKeltroSiteDefinition& definition,
                                     const TSftpSiteSettings& sftp);

// The port SFTP uses for a site: the FTP port field, where the FTP standard port 21 (also what
// a site that never set one carries) means SSH's 22, as 21 means 990 over implicit TLS.
uint16_t SftpPortOf(const TKeltroSiteDefinition& definition);

// Any thread. The session settings of an SFTP download or check of the site.
TSftpSettings SftpSettingsOf(const TKeltroSiteDefinition& definition,
                             const TSftpSiteSettings& sftp);

// A host key the site does not trust (yet), as a download or a check met it: what a front end
// shows before the user decides to trust Offered.
struct TSftpHostKeyRefusal {
    std::string Offered;
    std::string Previous; // the fingerprint trusted so far; empty when none was
    bool Changed() const { return !Previous.empty(); }
};

} // namespace tlv
