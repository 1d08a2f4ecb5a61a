#pragma once

#include "download/FtpsCertificate.h"
#include "download/SftpSiteSettings.h"
#include "model/SiteDefinition.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tlv {

// The interactive FTP operations that help a user get a site's FTP settings right: the check
// of the wizard's FTP page, the wizard's folder browser and the site editor's FTP test. Each
// opens one short connection (passive, 10 s to connect), never downloads, and returns what the
// window shows; the windows put up the boxes.
//
// Any thread: each works on the copies it is given and reads nothing else but translations, so
// a window runs it on a worker and stays responsive. A stop requested through `stop` ends the
// check within moments wherever it waits (connecting, TLS handshake, login, a reply, a
// listing); the outcome then says Cancelled, with no text to show, and nothing is raised. A
// stop that comes once the answer is known (while QUIT is under way) leaves the answer as it is.
//
// Each runs over SFTP when it is given SFTP settings that are Enabled (the site's, or the page's):
// the same steps with the same outcomes, the FTP proxy aside. A host key the settings do not
// trust ends it right after the key exchange, before any login, with the key in RefusedHostKey:
// the window shows its fingerprint, and once the user trusts it, stores it (SSHHostKey) and runs
// the check again with it.

// What the wizard's FTP page holds: its edit boxes and its FTP proxy values.
struct TFTPPageValues {
    std::string Host;     // edtURL
    std::string PortText; // edtPort
    std::string Username;
    std::string Password;
    TFTPProxyType ProxyType = TFTPProxyType::NoProxy;
    std::string ProxyHost;
    std::string ProxyUsername;
    std::string ProxyPassword;
    int32_t ProxyPort = 0;
    // The page's SFTP choice and login; not Enabled: FTP.
    TSftpSiteSettings Sftp;
};

struct TCheckFTPOutcome {
    bool Cancelled = false;     // stopped before it knew; Result is false and no box is shown
    bool Result = false;        // the wizard may take the values
    std::string ErrorMessage;   // the error box's text; empty when no box is shown
    std::string OperationLabel; // what the page's OperationLabel shows afterwards
    // The values the wizard takes after a true result.
    std::string Host;
    int32_t Port = 21;
    std::string Username;
    std::string Password;
    bool Download = true; // into DownloadWhenDone and DownloadLogOnFailure
    // Over SFTP: the server's host key, which the page's settings do not trust.
    std::optional<TSftpHostKeyRefusal> RefusedHostKey;
};

// The check behind Next on the FTP page: an empty host skips FTP, a host written with a scheme
// is refused, anything else must connect and log in.
TCheckFTPOutcome CheckFTP(const TFTPPageValues& page, std::stop_token stop = {});

struct TListFolderOutcome {
    bool Cancelled = false; // stopped before it knew; not successful, no box, folder unchanged
    bool Success = false;
    std::string ErrorMessage;         // the error box's text when not successful
    std::string CurrentFolder;        // the folder the server confirmed; unchanged on failure
    std::vector<std::string> Folders; // its sub-folders in listing order (on success only)
    // Over SFTP: the server's host key, which the site does not trust.
    std::optional<TSftpHostKeyRefusal> RefusedHostKey;
};

// The folder browser: moves from `currentFolder` to `name` (a sub-folder, ".." for the parent,
// empty for the folder itself; the first call, with both empty, lands where the login starts)
// and lists the sub-folders there. Uses the FTP server and proxy fields of `definition`, over
// SFTP (`sftp` Enabled) its server fields.
TListFolderOutcome ListFolder(const TKeltroSiteDefinition& definition,
                              const std::string& currentFolder, const std::string& name,
                              std::stop_token stop = {}, const TSftpSiteSettings& sftp = {});

struct TFTPTestOutcome {
    bool Cancelled = false; // stopped before it knew; not passed, no box
    bool Passed = false;    // information box when passed, error box otherwise
    std::string Message;
    // The server's certificate when `trust` refused it: the window may offer to pin it.
    std::optional<TFtpsCertificate> RefusedCertificate;
    // Over SFTP: the server's host key, which the site does not trust.
    std::optional<TSftpHostKeyRefusal> RefusedHostKey;
};

// The site editor's FTP test with the editor's read-out: log in (implicit TLS when FTPUseSSL is
// set, the server's certificate judged by `trust`; over SFTP when `sftp` is Enabled) and change
// into FTPInitialDirectory.
TFTPTestOutcome TestFTPConnection(const TKeltroSiteDefinition& definition,
                                  std::stop_token stop = {}, const TFtpsTrust& trust = {},
                                  const TSftpSiteSettings& sftp = {});

} // namespace tlv
