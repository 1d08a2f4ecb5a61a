#include "download/FtpCheck.h"

#include "core/Convert.h"
#include "download/FtpClient.h"
#include "download/SftpCheck.h"
#include "storage/Translate.h"

#include <chrono>

namespace tlv {

namespace {

using namespace std::chrono_literals;

// QUIT is a courtesy here; the window should not wait long for its answer.
constexpr auto QuitReplyWait = 500ms;

// The checks always run passive, whatever the downloads are set to do.
TFtpSettings checkSettings(const TKeltroSiteDefinition& definition,
                           const TFtpsTrust& trust = {}) {
    TFtpSettings s = FtpSettingsOf(definition, trust);
    s.Passive = true;
    s.ConnectTimeout = 10000ms;
    return s;
}

// A check's FTP session, interrupted when the check's stop is requested. The stop callback
// exists only while the client does (it is registered after the client stands and removed,
// waiting for a callback running on another thread, before the client goes), so a stop never
// reaches a client under construction or destruction; a stop requested earlier interrupts the
// first wait at once.
class CheckSession {
public:
    CheckSession(const TFtpSettings& settings, std::stop_token stop)
        : m_client(settings), m_onStop(std::move(stop), Interrupter{m_client}) {}

    FtpClient* operator->() { return &m_client; }

private:
    struct Interrupter {
        FtpClient& client;
        void operator()() const { client.Interrupt(); }
    };

    FtpClient m_client;
    std::stop_callback<Interrupter> m_onStop;
};

} // namespace

TCheckFTPOutcome CheckFTP(const TFTPPageValues& page, std::stop_token stop) {
    TCheckFTPOutcome outcome;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    outcome.OperationLabel = Translate("TXT_NS_OP_CHECKFTP");
    outcome.Host = page.Host;
    // A port that does not read is the protocol's own.
    const int standardPort = page.Sftp.Enabled ? 22 : 21;
    int port = standardPort;
    outcome.Port = TryStrToInt(page.PortText, port) ? port : standardPort;
    outcome.Username = page.Username;
    outcome.Password = page.Password;
    outcome.Download = true;

    if (outcome.Host.empty()) {
        outcome.Download = false;
        outcome.Result = true;
        return outcome;
    }
    if (outcome.Host.find("://") != std::string::npos) {
        outcome.ErrorMessage = Translate("ERR_NS_DONTUSEFTPPROTOCOL");
        return outcome;
    }

    // The page's values in the fields a site keeps them in, so that they reach the server as
    // a stored site's would.
    TKeltroSiteDefinition definition;
    definition.FTPHost = outcome.Host;
    definition.FTPPort = outcome.Port;
    definition.FTPUsername = outcome.Username;
    definition.FTPPassword = outcome.Password;
    definition.FPType = page.ProxyType;
    definition.FPHost = page.ProxyHost;
    definition.FPPort = page.ProxyPort;
    definition.FPUserName = page.ProxyUsername;
    definition.FPPassword = page.ProxyPassword;
    if (page.Sftp.Enabled) {
        CheckSftpLogin(definition, page.Sftp, stop, outcome);
        outcome.OperationLabel.clear();
        return outcome;
    }
    try {
        CheckSession client(checkSettings(definition), stop);
        client->Connect();
        client->Quit(QuitReplyWait);
        outcome.Result = true;
    } catch (const std::exception&) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = Translate("ERR_NS_OP_CHECKFTP");
    }
    outcome.OperationLabel.clear();
    return outcome;
}

TListFolderOutcome ListFolder(const TKeltroSiteDefinition& definition,
                              const std::string& currentFolder, const std::string& name,
                              std::stop_token stop, const TSftpSiteSettings& sftp) {
    if (sftp.Enabled)
        return ListSftpFolder(definition, sftp, currentFolder, name, stop);
    TListFolderOutcome outcome;
    outcome.CurrentFolder = currentFolder;
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    const std::string target = currentFolder + "/" + name;
    // Where an error leaves the browser; a stopped one shows nothing and QUITs nobody, since
    // the server may be the reason for the stop.
    auto failed = [&](const char* errorKey) {
        if (stop.stop_requested())
            outcome.Cancelled = true;
        else
            outcome.ErrorMessage = Translate(errorKey);
        return !outcome.Cancelled;
    };

    // The browser is a plain FTP page of the wizard: TLS is for the editor's test only.
    TKeltroSiteDefinition plain = definition;
    plain.FTPUseSSL = false;
    CheckSession client(checkSettings(plain), stop);
    try {
        client->Connect();
    } catch (const std::exception&) {
        failed("ERR_NS_OP_CHECKFTP");
        return outcome;
    }

    std::string folder;
    try {
        if (target != "/")
            client->ChangeDir(target);
        folder = client->PrintWorkingDir();
    } catch (const std::exception&) {
        if (failed("ERR_NS_CANTCHANGEDIR"))
            client->Quit(QuitReplyWait);
        return outcome;
    }

    std::vector<TFtpListEntry> entries;
    try {
        entries = client->List();
    } catch (const std::exception&) {
        if (failed("ERR_NS_CANTLIST"))
            client->Quit(QuitReplyWait);
        return outcome;
    }

    outcome.Success = true;
    outcome.CurrentFolder = folder;
    // A listing does not tell whether a link leads to a folder; offering it costs a refused
    // CWD at worst, hiding it would make the folder unreachable.
    for (const auto& entry : entries)
        if (entry.IsDirectory || entry.IsSymbolicLink)
            outcome.Folders.push_back(entry.Name);
    client->Quit(QuitReplyWait);
    return outcome;
}

TFTPTestOutcome TestFTPConnection(const TKeltroSiteDefinition& definition, std::stop_token stop,
                                  const TFtpsTrust& trust, const TSftpSiteSettings& sftp) {
    if (sftp.Enabled)
        return TestSftpConnection(definition, sftp, stop);
    const TFTPTestOutcome cancelled{true, false, {}, {}, {}};
    if (stop.stop_requested())
        return cancelled;

    TFTPTestOutcome outcome{false, true, Translate("CONNECTION_SUCCESS"), {}, {}};
    CheckSession client(checkSettings(definition, trust), stop);
    try {
        client->Connect();
    } catch (const EFtpsCertificateRefused& refusal) {
        if (stop.stop_requested())
            return cancelled;
        return {false,
                false,
                Translate("FTP_NO_CONNECTION") + "\n" + refusal.what(),
                refusal.Certificate(),
                {}};
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            return cancelled;
        return {false, false, Translate("FTP_NO_CONNECTION") + "\n" + e.what(), {}, {}};
    }
    try {
        client->ChangeDir(definition.FTPInitialDirectory);
    } catch (const std::exception& e) {
        if (stop.stop_requested())
            return cancelled;
        outcome = {false, false, Translate("FTP_NO_DIR") + "\n" + e.what(), {}, {}};
    }
    client->Quit(QuitReplyWait);
    return outcome;
}

} // namespace tlv
