/*
 * Runs the site checks over SFTP and turns what the client raises into the checks' outcome
 * structs. Each check builds a CheckSession from the site's settings and connects; the host key is
 * checked before the login. A stop requested through the stop token aborts the client through a
 * stop callback. An error that arrives after a stop is reported as Cancelled, not as a failure. A
 * refused host key fills RefusedHostKey, so the window can offer to trust it. FetchSftpHostKey
 * does no login: it only runs the key exchange.
 */
#include "download/SftpCheck.h"

#include "core/Text.h"
#include "download/SftpClient.h"
#include "download/SftpError.h"
#include "storage/Translate.h"

#include <chrono>

namespace tlv {

namespace {

using namespace std::chrono_literals;

// The site's own SFTP settings, but with a connect limit of 10 seconds, so an interactive check
// does not wait the full timeout.
TSftpSettings checkSettings(const TKeltroSiteDefinition& definition,
                            const TSftpSiteSettings& sftp) {
    TSftpSettings s = SftpSettingsOf(definition, sftp);
    s.ConnectTimeout = 10000ms;
    return s;
}

// A check's SFTP session, aborted when the check's stop is requested; as the FTP checks' session,
// the stop callback lives only while the client does.
class CheckSession {
public:
    // m_client is declared before m_onStop, so the callback only ever refers to a client that
    // exists and is removed before the client is destroyed. If the stop was already requested,
    // std::stop_callback runs Aborter at once, inside this constructor.
    CheckSession(const TSftpSettings& settings, std::stop_token stop)
        : m_client(settings), m_onStop(std::move(stop), Aborter{m_client}) {}
    // The body runs while m_onStop is still registered, so a stop can still abort a Disconnect
    // that hangs.
    ~CheckSession() { m_client.Disconnect(); }
    CheckSession(const CheckSession&) = delete;
    CheckSession& operator=(const CheckSession&) = delete;

    SftpClient* operator->() { return &m_client; }

private:
    struct Aborter {
        SftpClient& client;
        void operator()() const { client.Abort(); }
    };

    SftpClient m_client;
    std::stop_callback<Aborter> m_onStop;
};

// Always holds a value: the key the server offered and the key the site had trusted.
std::optional<TSftpHostKeyRefusal> refusalOf(const ESftpHostKey& e) {
    return TSftpHostKeyRefusal{e.Offered(), e.Previous()};
}

} // namespace

void CheckSftpLogin(const TKeltroSiteDefinition& definition, const TSftpSiteSettings& sftp,
                    std::stop_token stop, TCheckFTPOutcome& outcome) {
    try {
        // The session is built inside the try, so a failure while constructing it is reported like
        // any other.
        CheckSession client(checkSettings(definition, sftp), stop);
        client->Connect();
        outcome.Result = true;
    } catch (const ESftpHostKey& e) {
        // The stop is checked first because aborting a connection can surface as any error,
        // including a host key failure.
        if (stop.stop_requested()) {
            outcome.Cancelled = true;
            return;
        }
        outcome.ErrorMessage = e.what();
        outcome.RefusedHostKey = refusalOf(e);
    } catch (const std::exception&) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = Translate("ERR_NS_OP_CHECKFTP");
    }
}

TListFolderOutcome ListSftpFolder(const TKeltroSiteDefinition& definition,
                                  const TSftpSiteSettings& sftp, const std::string& currentFolder,
                                  const std::string& name, std::stop_token stop) {
    TListFolderOutcome outcome;
    outcome.CurrentFolder = currentFolder;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    // For example, currentFolder "/home" and name "site" give "/home/site"; the name ".." is
    // passed on to the server to resolve.
    const std::string target = currentFolder + "/" + name;
    auto failed = [&](const char* errorKey) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = Translate(errorKey);
    };

    CheckSession client(checkSettings(definition, sftp), stop);
    try {
        client->Connect();
    } catch (const ESftpHostKey& e) {
        if (stop.stop_requested()) {
            outcome.Cancelled = true;
        } else {
            outcome.ErrorMessage = e.what();
            outcome.RefusedHostKey = refusalOf(e);
        }
        return outcome;
    } catch (const std::exception&) {
        failed("ERR_NS_OP_CHECKFTP");
        return outcome;
    }

    try {
        // The first call, with both empty, stays where the login landed.
        if (target != "/")
            client->ChangeDir(target);
    } catch (const std::exception&) {
        failed("ERR_NS_CANTCHANGEDIR");
        return outcome;
    }

    std::vector<TFtpListEntry> entries;
    try {
        entries = client->List();
    } catch (const std::exception&) {
        failed("ERR_NS_CANTLIST");
        return outcome;
    }

    outcome.Success = true;
    // This reports the canonical path that ChangeDir stored, not target, so a step into ".." comes
    // back as the real parent folder.
    outcome.CurrentFolder = client->WorkingDir();
    // A link whose target the server would not show may still be a folder: offered, as the FTP
    // browser offers every link.
    for (const auto& entry : entries)
        if (entry.IsDirectory || entry.IsSymbolicLink)
            outcome.Folders.push_back(entry.Name);
    return outcome;
}

TFTPTestOutcome TestSftpConnection(const TKeltroSiteDefinition& definition,
                                   const TSftpSiteSettings& sftp, std::stop_token stop) {
    // One cancelled result is prepared up front and returned from every path that finds the stop
    // requested.
    TFTPTestOutcome cancelled;
    cancelled.Cancelled = true;
    if (stop.stop_requested())
        return cancelled;

    TFTPTestOutcome outcome;
    CheckSession client(checkSettings(definition, sftp), stop);
    try {
        client->Connect();
    } catch (const ESftpHostKey& e) {
        if (stop.stop_requested())
            return cancelled;
        outcome.Message = Translate("FTP_NO_CONNECTION") + "\n" + e.what();
        outcome.RefusedHostKey = refusalOf(e);
        return outcome;
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            return cancelled;
        outcome.Message = Translate("FTP_NO_CONNECTION") + "\n" + e.what();
        return outcome;
    }
    try {
        // With no initial folder set, landing in the login folder counts as a pass.
        if (!definition.FTPInitialDirectory.empty())
            client->ChangeDir(definition.FTPInitialDirectory);
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            return cancelled;
        outcome.Message = Translate("FTP_NO_DIR") + "\n" + e.what();
        return outcome;
    }
    outcome.Passed = true;
    outcome.Message = Translate("CONNECTION_SUCCESS");
    return outcome;
}

TSftpHostKeyFetch FetchSftpHostKey(const TKeltroSiteDefinition& definition, std::stop_token stop) {
    TSftpHostKeyFetch fetch;
    // A host made only of blanks is trimmed to empty and refused before any connection is tried.
    const std::string host(Trim(definition.FTPHost));
    if (host.empty()) {
        fetch.Failure = "No SFTP server is set (FTPHost is empty)";
        return fetch;
    }
    try {
        // This is bounded by 10 seconds per phase; a stop aborts the client, and the error that
        // follows becomes Cancelled.
        fetch.Fingerprint =
            SftpClient::FetchHostKeyFingerprint(host, SftpPortOf(definition), stop, 10000ms);
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            fetch.Cancelled = true;
        else
            fetch.Failure = e.what();
    }
    return fetch;
}

} // namespace tlv
