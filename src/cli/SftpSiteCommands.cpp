/*
 * Turns the command line's protocol flags and the DownloadProtocol setting into a site's FTP
 * fields plus the protocol's own stored settings, and pins an SFTP server's host key. FTP and FTPS
 * are told apart only by the definition's FTPUseSSL. SFTP is recorded as a setting beside the
 * site, which DownloadsBySftp and PinSftpHostKey read back through ReadSftpSiteSettings.
 */
#include "cli/SftpSiteCommands.h"

#include "cli/CliSupport.h"
#include "core/Text.h"
#include "download/SftpCheck.h"
#include "download/SftpSiteSettings.h"
#include "model/SecretMask.h"
#include "sites/KeltroSite.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <cstdio>
#include <filesystem>

namespace tlv::cli {

std::vector<std::pair<std::string, std::string>> ApplyProtocolArguments(const TAddArguments& a,
                                                                        TKeltroSiteDefinition& d) {
    // Without --protocol, --ftp-tls alone picks FTPS over FTP; with --protocol, --ftp-tls may only
    // go with ftps.
    TDownloadProtocol protocol = a.FTPTLS ? TDownloadProtocol::FTPS : TDownloadProtocol::FTP;
    if (!a.Protocol.empty()) {
        const auto named = ParseDownloadProtocol(a.Protocol);
        if (!named)
            throw ECliUsage("--protocol: \"" + a.Protocol + "\" is not ftp, ftps or sftp");
        if (a.FTPTLS && *named != TDownloadProtocol::FTPS)
            throw ECliUsage("--ftp-tls is FTP over implicit TLS, which contradicts --protocol " +
                            std::string(DownloadProtocolName(*named)));
        protocol = *named;
    }
    const bool sshFlags = !a.SSHKey.empty() || !a.SSHPassphrase.empty() || a.SSHAgent;
    // For FTP and FTPS the returned list is empty, and any SSH flag is a usage error rather than
    // being ignored.
    if (protocol != TDownloadProtocol::SFTP) {
        if (sshFlags)
            throw ECliUsage("--ssh-key, --ssh-passphrase and --ssh-agent need --protocol sftp");
        d.FTPUseSSL = protocol == TDownloadProtocol::FTPS;
        return {};
    }

    if (Trim(d.FTPHost).empty())
        throw ECliUsage("--protocol sftp needs --ftp-host, the SFTP server");
    if (!a.SSHPassphrase.empty() && a.SSHKey.empty())
        throw ECliUsage("--ssh-passphrase opens the key of --ssh-key, which is missing");
    // SFTP uses neither FTP's TLS flag nor FTP's default port: the port becomes 22 unless
    // --ftp-port was given.
    d.FTPUseSSL = false;
    if (!a.FTPPortGiven)
        d.FTPPort = 22;
    // The protocol setting goes in first, so the list returned for SFTP is never empty; AddSite
    // relies on this to tell SFTP apart.
    std::vector<std::pair<std::string, std::string>> settings{
        {kDownloadProtocolSetting, DownloadProtocolName(TDownloadProtocol::SFTP)}};
    if (!a.SSHKey.empty()) {
        // Downloads run from wherever the program started: the key is kept by its full path.
        std::error_code ec;
        // A relative key path is made absolute against the current directory and normalized, so
        // keys/../id_ed25519 run from /srv/run becomes /srv/run/id_ed25519. A directory or a
        // missing path is refused.
        const std::filesystem::path key =
            std::filesystem::absolute(a.SSHKey, ec).lexically_normal();
        if (ec || !std::filesystem::is_regular_file(key, ec))
            throw ECliUsage("--ssh-key: " + a.SSHKey + " is no file");
        settings.emplace_back(kSshKeyFileSetting, key.string());
        if (!a.SSHPassphrase.empty())
            settings.emplace_back(kSshKeyPassphraseSetting, a.SSHPassphrase);
    }
    if (a.SSHAgent)
        settings.emplace_back(kSshUseAgentSetting, "1");
    return settings;
}

std::string ApplyDownloadProtocol(const std::string& value, TKeltroSiteDefinition& d) {
    // A blank value changes nothing and returns "", leaving FTPUseSSL as it was.
    if (Trim(value).empty())
        return {};
    const auto protocol = ParseDownloadProtocol(value);
    if (!protocol)
        throw ECliUsage("invalid value for " + std::string(kDownloadProtocolSetting) + ": \"" +
                        value + "\" is not ftp, ftps or sftp");
    // TLS of FTP means nothing to SFTP; when the site goes back to FTP, it is chosen anew.
    d.FTPUseSSL = *protocol == TDownloadProtocol::FTPS;
    // ftp and ftps return "", so the caller writes an empty setting over an earlier sftp.
    return *protocol == TDownloadProtocol::SFTP ? DownloadProtocolName(*protocol) : std::string();
}

bool DownloadsBySftp(int32_t siteID) {
    return ReadSftpSiteSettings(DatabaseConnection(), siteID).Enabled;
}

int PinSftpHostKey(const TCommandLine& c, TKeltroSite& site) {
    const TKeltroSiteDefinition& d = site.Definition();
    TSQLiteDatabase& db = DatabaseConnection();
    const TSftpSiteSettings sftp = ReadSftpSiteSettings(db, d.SiteID);
    if (!sftp.Enabled)
        throw ECliUsage("site \"" + d.SiteName + "\" does not download by SFTP (" +
                        kDownloadProtocolSetting + " is not sftp)");
    if (Trim(d.FTPHost).empty())
        throw ECliUsage("site \"" + d.SiteName + "\" has no SFTP server (FTPHost is empty)");

    // An empty fingerprint means the fetch failed; its Failure text is masked with the site's
    // secrets before it is printed.
    const TSftpHostKeyFetch fetched = FetchSftpHostKey(d);
    if (fetched.Fingerprint.empty()) {
        PrintError(d.SiteName + ": " + MaskSecrets(fetched.Failure, d));
        return kExitSiteFailed;
    }
    std::fprintf(stdout, "SFTP server: %s port %d\nHost key fingerprint: %s\n",
                 std::string(Trim(d.FTPHost)).c_str(), static_cast<int>(SftpPortOf(d)),
                 fetched.Fingerprint.c_str());
    // If the fingerprint equals the one already trusted, the command ends without asking or
    // writing anything.
    if (fetched.Fingerprint == sftp.HostKey) {
        std::fprintf(stdout, "This host key is trusted for %s already.\n", d.SiteName.c_str());
        return kExitOk;
    }
    // A changed key is what a man in the middle shows, too: the user sees both before deciding.
    if (!sftp.HostKey.empty())
        std::fprintf(stdout,
                     "WARNING: the host key has changed: the trusted one was %s. Make sure the "
                     "server's key was replaced before trusting the new one.\n",
                     sftp.HostKey.c_str());
    // --yes skips the question. Declining leaves the trusted key as it was and returns
    // kExitSiteFailed.
    if (!c.Yes && !AskYesNo("Trust this host key for the SFTP server of " + d.SiteName + "?")) {
        PrintError(d.SiteName + ": the host key was not trusted");
        return kExitSiteFailed;
    }
    TrustSftpHostKey(db, d.SiteID, fetched.Fingerprint);
    std::fprintf(stdout, "SFTP server's host key trusted for %s.\n", d.SiteName.c_str());
    return kExitOk;
}

} // namespace tlv::cli
