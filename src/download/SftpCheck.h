#pragma once

#include "download/FtpCheck.h"
#include "download/SftpSiteSettings.h"

#include <stop_token>
#include <string>

namespace tlv {

// The checks of FtpCheck.h over SFTP, which those entry points choose for a site (or a wizard
// page) whose protocol is SFTP. They answer in the same outcomes; a host key the site does not
// trust ends a check before any login secret is sent, with the key in RefusedHostKey for the
// window to offer trusting it. Any thread, like the entry points.

// Connects and logs in; fills in Result, ErrorMessage and RefusedHostKey of `outcome`, or
// Cancelled.
void CheckSftpLogin(const TKeltroSiteDefinition& definition, const TSftpSiteSettings& sftp,
                    std::stop_token stop, TCheckFTPOutcome& outcome);

TListFolderOutcome ListSftpFolder(const TKeltroSiteDefinition& definition,
                                  const TSftpSiteSettings& sftp, const std::string& currentFolder,
                                  const std::string& name, std::stop_token stop);

TFTPTestOutcome TestSftpConnection(const TKeltroSiteDefinition& definition,
                                   const TSftpSiteSettings& sftp, std::stop_token stop);

struct TSftpHostKeyFetch {
    bool Cancelled = false;  // stopped before it knew; nothing to show
    std::string Fingerprint; // "SHA256:..."; empty when none came
    std::string Failure;     // why none came; else empty
};

// The fingerprint of the host key the site's SFTP server (FTPHost, its SFTP port) offers, for
// the user to decide on before anything else goes to the server: only the key exchange runs, no
// login. A stop requested through `stop` ends it within moments. Nothing is raised. Any thread.
TSftpHostKeyFetch FetchSftpHostKey(const TKeltroSiteDefinition& definition,
                                   std::stop_token stop = {});

} // namespace tlv
