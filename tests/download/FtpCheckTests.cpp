// The wizard's FTP check and folder browser and the site editor's FTP test, against pyftpdlib
// and vsftpd; their stop against servers that leave them waiting.
#include "FtpScript.h"
#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/StopChecks.h"
#include "download/FtpCheck.h"
#include "download/FtpsCertificate.h"
#include "storage/Translate.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tlv {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A site on the loopback with the test servers' credentials and /backups as the start folder.
// Tests change single fields of it.
TKeltroSiteDefinition definitionFor(int port) {
    TKeltroSiteDefinition d;
    d.FTPHost = "127.0.0.1";
    d.FTPPort = port;
    d.FTPUsername = "bob";
    d.FTPPassword = "secret";
    d.FTPInitialDirectory = "/backups";
    return d;
}

class FtpCheckFixture : public ::testing::Test {
protected:
    // The database and languages are set up in the sandbox before the translator instance is first
    // obtained, so every test's Translate texts come from them.
    FtpCheckFixture() {
        m_sandbox.UseDatabase();
        m_sandbox.InstallLanguages();
        JTranslate::Instance();
    }

    test::Sandbox m_sandbox;
};

class FtpCheckTest : public FtpCheckFixture {
protected:
    FtpCheckTest() {
        // readme.txt is a file at the root, so a folders-only listing must leave it out. backups
        // holds a file and the folder old, and other is a second root folder.
        m_sandbox.WriteFile("ftproot/readme.txt", "not a folder");
        m_sandbox.WriteFile("ftproot/backups/site.kta", "archive");
        fs::create_directories(m_sandbox.Path("ftproot/backups/old"));
        fs::create_directories(m_sandbox.Path("ftproot/other"));
        m_server = std::make_unique<test::PyFtpServer>(m_sandbox.Path("pyftpd"),
                                                       m_sandbox.Path("ftproot"), "bob", "secret");
    }

    TKeltroSiteDefinition Definition() const { return definitionFor(m_server->Port()); }

    // The server's listing order is not fixed, so folder lists with more than one entry are
    // compared sorted.
    static Lines sorted(Lines lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::unique_ptr<test::PyFtpServer> m_server;
};

TEST_F(FtpCheckTest, CheckFTPOutcomes) {
    const std::string port = std::to_string(m_server->Port());
    auto page = [](std::string host, std::string portText, std::string password) {
        TFTPPageValues values;
        values.Host = std::move(host);
        values.PortText = std::move(portText);
        values.Username = "bob";
        values.Password = std::move(password);
        return values;
    };
    struct Case {
        TFTPPageValues page;
        bool result;
        std::string errorKey; // empty: no box
        bool download;
        int32_t port;
        bool labelKept;
    } cases[] = {
        {page("", "not a number", "secret"), true, "", false, 21, true},
        {page("ftp://127.0.0.1", port, "secret"), false, "ERR_NS_DONTUSEFTPPROTOCOL", true,
         m_server->Port(), true},
        {page("127.0.0.1", port, "secret"), true, "", true, m_server->Port(), false},
        {page("127.0.0.1", port, "wrong"), false, "ERR_NS_OP_CHECKFTP", true, m_server->Port(),
         false},
    };
    // Each case runs the whole check and compares every outcome field, so a field that is set in
    // one path and forgotten in another shows up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.Host + " " + c.page.Password);
        auto outcome = CheckFTP(c.page);
        EXPECT_EQ(outcome.Result, c.result);
        EXPECT_EQ(outcome.ErrorMessage, c.errorKey.empty() ? "" : Translate(c.errorKey));
        EXPECT_EQ(outcome.Download, c.download);
        EXPECT_EQ(outcome.Port, c.port);
        EXPECT_EQ(outcome.Host, c.page.Host);
        EXPECT_EQ(outcome.OperationLabel, c.labelKept ? Translate("TXT_NS_OP_CHECKFTP") : "");
    }
}

TEST_F(FtpCheckTest, ListFolderBrowsesFoldersOnly) {
    // An empty folder and target start at the server's root, "/".
    auto first = ListFolder(Definition(), "", "");
    ASSERT_TRUE(first.Success) << first.ErrorMessage;
    EXPECT_EQ(first.CurrentFolder, "/");
    EXPECT_EQ(sorted(first.Folders), (Lines{"backups", "other"}));

    auto down = ListFolder(Definition(), first.CurrentFolder, "backups");
    ASSERT_TRUE(down.Success) << down.ErrorMessage;
    EXPECT_EQ(down.CurrentFolder, "/backups");
    EXPECT_EQ(down.Folders, Lines{"old"});

    // An empty target reopens the current folder.
    auto again = ListFolder(Definition(), down.CurrentFolder, "");
    EXPECT_EQ(again.CurrentFolder, "/backups");

    // ".." goes up one level, from /backups to /.
    auto up = ListFolder(Definition(), down.CurrentFolder, "..");
    ASSERT_TRUE(up.Success);
    EXPECT_EQ(up.CurrentFolder, "/");

    // A failed change keeps the folder the call started from, so the browser can stay where it
    // was.
    auto missing = ListFolder(Definition(), down.CurrentFolder, "missing");
    EXPECT_FALSE(missing.Success);
    EXPECT_EQ(missing.ErrorMessage, Translate("ERR_NS_CANTCHANGEDIR"));
    EXPECT_EQ(missing.CurrentFolder, "/backups");

    auto definition = Definition();
    definition.FTPPassword = "wrong";
    // A refused login reports the check error and also keeps the given folder.
    auto refused = ListFolder(definition, "/backups", "old");
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorMessage, Translate("ERR_NS_OP_CHECKFTP"));
    EXPECT_EQ(refused.CurrentFolder, "/backups");
}

using FtpCheckScriptedTest = FtpCheckFixture;

// The browser stays passive when the site asks for active mode: the wizard's page has no say
// in it, and the downloads' rule must not leak into the checks.
TEST_F(FtpCheckScriptedTest, ListFolderRunsPassiveWhateverTheSiteAsks) {
    using namespace test::ftpscript;
    // One directory line served over the data connection in reply to LIST.
    const json listing = {{"cmd", "LIST"},
                          {"reply", "150 Here comes the listing"},
                          {"data", {{"text", "drwxr-xr-x 2 bob bob 0 Jan 01 00:00 backups\r\n"}}}};
    // Scripted as login, PWD, PASV, LIST, QUIT. A PORT from the client would break the script, and
    // the exact transcript below would differ.
    test::ScriptedFtpServer server(
        m_sandbox.Path("scripted"),
        Script(Concat(LoginSteps(), json::array({Step("PWD", "257 \"/\" is current"), Pasv(),
                                                 listing, Step("QUIT", "221 Bye")})))
            .dump());
    auto definition = definitionFor(server.Port());
    // Active mode is asked for, yet the browser must still send PASV.
    definition.FTPActiveMode = true;
    auto outcome = ListFolder(definition, "", "");
    EXPECT_TRUE(outcome.Success) << outcome.ErrorMessage;
    EXPECT_EQ(outcome.Folders, Lines{"backups"});
    Lines expected = LoginTranscript();
    expected.insert(expected.end(), {"PWD", "PASV", "LIST", "QUIT"});
    // Waits until the server has received as many commands as expected, then compares the
    // transcript exactly.
    ASSERT_TRUE(server.WaitForCommands(expected.size()));
    EXPECT_EQ(server.Transcript(), expected);
}

// TestFTPConnection passes only on a good login and an existing start folder. Otherwise its
// message is a translated headline, a newline and further text.
TEST_F(FtpCheckTest, SiteEditorTest) {
    auto passed = TestFTPConnection(Definition());
    EXPECT_TRUE(passed.Passed);
    EXPECT_EQ(passed.Message, Translate("CONNECTION_SUCCESS"));

    auto definition = Definition();
    definition.FTPInitialDirectory = "/missing";
    auto noDir = TestFTPConnection(definition);
    EXPECT_FALSE(noDir.Passed);
    // rfind(..., 0) == 0 tests that the message starts with the headline and a newline. The next
    // check requires text after that.
    EXPECT_EQ(noDir.Message.rfind(Translate("FTP_NO_DIR") + "\n", 0), 0u) << noDir.Message;
    EXPECT_GT(noDir.Message.size(), Translate("FTP_NO_DIR").size() + 1);

    definition = Definition();
    definition.FTPPassword = "wrong";
    auto noLogin = TestFTPConnection(definition);
    EXPECT_FALSE(noLogin.Passed);
    // A refused login gets the no-connection headline, not the no-folder one.
    EXPECT_EQ(noLogin.Message.rfind(Translate("FTP_NO_CONNECTION") + "\n", 0), 0u);

    definition = Definition(); // a plain server cannot answer the TLS handshake
    definition.FTPUseSSL = true;
    auto noTls = TestFTPConnection(definition);
    EXPECT_FALSE(noTls.Passed);
    EXPECT_EQ(noTls.Message.rfind(Translate("FTP_NO_CONNECTION") + "\n", 0), 0u);

    if (!test::VsftpdServer::CanRun())
        GTEST_SKIP() << "vsftpd needs root and its \"ftp\" user";
    // Implicit TLS, and passive even when active mode is asked for.
    test::VsftpdServer vsftpd(m_sandbox.Path("vsftpd"));
    definition = Definition();
    definition.FTPPort = vsftpd.Port();
    definition.FTPUsername = "anonymous";
    definition.FTPPassword = "x";
    definition.FTPUseSSL = true;
    definition.FTPActiveMode = true;
    definition.FTPInitialDirectory = "/backups";
    // Anonymous login over implicit TLS with active mode asked for; it must pass.
    auto secure = TestFTPConnection(definition);
    EXPECT_TRUE(secure.Passed) << secure.Message;
    definition.FTPInitialDirectory = ""; // "CWD " with nothing after it, which vsftpd refuses
    auto empty = TestFTPConnection(definition);
    EXPECT_FALSE(empty.Passed);
    EXPECT_EQ(empty.Message.rfind(Translate("FTP_NO_DIR") + "\n", 0), 0u) << empty.Message;
}

using test::CheckEnd;
using Check = test::StoppableCheck;

// Wraps CheckFTP as a StoppableCheck. The stop token is passed through, and the outcome is reduced
// to CheckEnd {cancelled, success, message}, so all four operations can be driven by the same stop
// helpers.
Check checkFTP(int port) {
    return [port](std::stop_token stop) {
        TFTPPageValues page;
        page.Host = "127.0.0.1";
        page.PortText = std::to_string(port);
        page.Username = "bob";
        page.Password = "secret";
        auto outcome = CheckFTP(page, stop);
        return CheckEnd{outcome.Cancelled, outcome.Result, outcome.ErrorMessage};
    };
}

// The same wrapping for ListFolder, starting at the root.
Check listFolder(int port) {
    return [port](std::stop_token stop) {
        auto outcome = ListFolder(definitionFor(port), "", "", stop);
        return CheckEnd{outcome.Cancelled, outcome.Success, outcome.ErrorMessage};
    };
}

// The site editor's test, over implicit TLS when tls is set.
Check testConnection(int port, bool tls = false) {
    return [port, tls](std::stop_token stop) {
        auto definition = definitionFor(port);
        definition.FTPUseSSL = tls;
        auto outcome = TestFTPConnection(definition, stop);
        return CheckEnd{outcome.Cancelled, outcome.Passed, outcome.Message};
    };
}

// The certificate request of an FTPS site: a handshake, no login.
Check fetchCertificate(int port) {
    // Implicit TLS only, no credentials: a certificate counts as success, and Failure is the
    // message.
    return [port](std::stop_token stop) {
        TFtpSettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = static_cast<uint16_t>(port);
        settings.ImplicitTLS = true;
        auto outcome = FetchFtpsCertificate(settings, stop);
        return CheckEnd{outcome.Cancelled, outcome.Certificate.has_value(), outcome.Failure};
    };
}

using FtpCheckStopTest = FtpCheckFixture;

// A stop must end each check whichever wait it is blocked in. It must come back as cancelled
// rather than hang.
TEST_F(FtpCheckStopTest, StopEndsEachCheckWhereverItWaits) {
    // Connected, but no greeting comes (nor, for implicit TLS, the server's handshake).
    test::SilentServer silent;
    const struct {
        const char* where;
        Check check;
    } silentCases[] = {
        {"CheckFTP, greeting", checkFTP(silent.Port())},
        {"ListFolder, greeting", listFolder(silent.Port())},
        {"TestFTPConnection, greeting", testConnection(silent.Port())},
        {"TestFTPConnection, TLS handshake", testConnection(silent.Port(), true)},
        {"FetchFtpsCertificate, TLS handshake", fetchCertificate(silent.Port())},
    };
    // The second argument waits until the silent server has accepted the connection, the point
    // where each check is left waiting.
    for (const auto& c : silentCases) {
        SCOPED_TRACE(c.where);
        test::ExpectStoppedWhileBlocked(c.check, [&] { return silent.Accept(); });
    }

    using namespace test::ftpscript;
    // The listing is sent 20 bytes at a time and held until QUIT, so LIST never finishes while the
    // check runs.
    const json listing = {{"cmd", "LIST"},
                          {"reply", "150 Here comes the listing"},
                          {"data",
                           {{"text", "drwxr-xr-x 2 bob bob 0 Jan 01 00:00 backups\r\n"
                                     "drwxr-xr-x 2 bob bob 0 Jan 01 00:00 other\r\n"},
                            {"chunk", 20},
                            {"hold_until", "QUIT"}}}};
    // commands is how many commands the server must have received when the check blocks. CheckFTP
    // blocks after 1, the unanswered USER. ListFolder blocks after 8: the 5 login commands, then
    // PWD, PASV and LIST. TestFTPConnection blocks after 6: the 5 login commands, then the
    // unanswered CWD.
    const struct {
        const char* where;
        json steps;
        std::size_t commands; // received when the check waits
        Check (*check)(int port);
    } scriptedCases[] = {
        {"CheckFTP, login", json::array({Step("USER bob", nullptr)}), 1,
         [](int port) { return checkFTP(port); }},
        {"ListFolder, listing",
         Concat(LoginSteps(), json::array({Step("PWD", "257 \"/\" is current"), Pasv(), listing})),
         8, [](int port) { return listFolder(port); }},
        {"TestFTPConnection, CWD reply",
         Concat(LoginSteps(), json::array({Step("CWD /backups", nullptr)})), 6,
         [](int port) { return testConnection(port); }},
    };
    for (const auto& c : scriptedCases) {
        SCOPED_TRACE(c.where);
        // Each case gets its own server folder, named after the case.
        test::ScriptedFtpServer server(m_sandbox.Path(std::string("scripted ") + c.where),
                                       Script(c.steps).dump());
        test::ExpectStoppedWhileBlocked(c.check(server.Port()),
                                        [&] { return server.WaitForCommands(c.commands); });
    }
}

// With a stop requested before the call, no check may even connect.
TEST_F(FtpCheckStopTest, StopRequestedBeforeTheCallContactsNobody) {
    test::SilentServer silent;
    for (const Check& check : {checkFTP(silent.Port()), listFolder(silent.Port()),
                               testConnection(silent.Port()), testConnection(silent.Port(), true),
                               fetchCertificate(silent.Port())})
        test::ExpectStoppedBeforehand(check);
    // If nothing connects within 100 ms, Accept fails, which is what the test expects.
    EXPECT_FALSE(silent.Accept(std::chrono::milliseconds(100))) << "a stopped check connected";
}

} // namespace
} // namespace tlv
