#pragma once

#include "cli/CommandLine.h"
#include "model/SiteDefinition.h"

#include <string>
#include <utility>
#include <vector>

namespace tlv {

class TKeltroSite;

namespace cli {

// The download protocol of `add` (--protocol, --ftp-tls, --ssh-key, --ssh-passphrase,
// --ssh-agent): sets the FTP fields it decides (FTPUseSSL; SFTP's port 22 when --ftp-port was not
// given) and returns the site settings of our own to store with the new site (key, value).
// Raises ECliUsage for flags that contradict each other or a key file that is not there.
std::vector<std::pair<std::string, std::string>>
ApplyProtocolArguments(const TAddArguments& arguments, TKeltroSiteDefinition& definition);

// `set SITE DownloadProtocol=...`: "ftp" and "ftps" are told by FTPUseSSL, which changes in
// `definition`, and store no setting (""); "sftp" is stored. Raises ECliUsage for other values.
std::string ApplyDownloadProtocol(const std::string& value, TKeltroSiteDefinition& definition);

// pin for a site that downloads by SFTP: fetches the host key's fingerprint, shows it (with the
// one trusted so far when it changed) and trusts it when confirmed or --yes was given.
int PinSftpHostKey(const TCommandLine& commandLine, TKeltroSite& site);

// Whether the site downloads by SFTP (its settings of our own say so).
bool DownloadsBySftp(int32_t siteID);

} // namespace cli
} // namespace tlv
