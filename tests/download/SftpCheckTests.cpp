// The wizard's check, the folder browser and the site editor's test over SFTP, against OpenSSH's
// server started on loopback (as root); a host key not trusted comes back for the window to
// offer, and the fetch of a fingerprint for the user to trust.
#include "common/Peers.h"
#include "common/Sandbox.h"
#include "common/SshServer.h"
#include "download/FtpCheck.h"
#include "download/SftpCheck.h"
#include "storage/Translate.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace tlv {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::SshServer;

class SftpCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before the sandbox is touched, so a machine without root or
        // openssh-server reports a skipped test rather than a failure.
        if (!SshServer::CanRun())
            GTEST_SKIP() << "sshd starts as root only (and needs openssh-server)";
        // The expected error texts are compared through Translate, so the database and language
        // files are set up and the translator created before any check runs.
        m_sandbox.UseDatabase();
        m_sandbox.InstallLanguages();
        JTranslate::Instance();
        m_server = std::make_unique<SshServer>(m_sandbox.Path("sshd"));
        // The server root is resolved through any symlinks because the folders the browser reports
        // are compared against this resolved form.
        m_root = fs::canonical(m_server->Root()).string();
        // The tree holds backups/old and other, plus a link and a plain file below, so the browser
        // must list backups, latest and other but never readme.txt.
        for (const char* folder : {"backups/old", "other"})
            fs::create_directories(m_server->Root() / folder);
        // A link to a folder is listed as a folder, and entering it lands at the resolved path,
        // m_root + "/backups".
        fs::create_directory_symlink(m_server->Root() / "backups", m_server->Root() / "latest");
        std::ofstream(m_server->Root() / "readme.txt") << "not a folder";
    }

    // Site settings that reach the loopback server with working credentials and an initial
    // directory that exists; tests change copies to provoke failures.
    TKeltroSiteDefinition Definition() const {
        TKeltroSiteDefinition d;
        d.FTPHost = "127.0.0.1";
        d.FTPPort = m_server->Port();
        d.FTPUsername = SshServer::User();
        d.FTPPassword = SshServer::Password();
        d.FTPInitialDirectory = m_root + "/backups";
        return d;
    }
    // With trusted false, HostKey stays empty, so the site trusts no host key at all.
    TSftpSiteSettings Sftp(bool trusted = true) const {
        TSftpSiteSettings sftp;
        sftp.Enabled = true;
        if (trusted)
            sftp.HostKey = m_server->HostKeyFingerprint();
        return sftp;
    }

    // The order the server lists entries in is not asserted, so listings are compared sorted.
    static Lines sorted(Lines lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    test::Sandbox m_sandbox;
    std::unique_ptr<SshServer> m_server;
    std::string m_root;
};

TEST_F(SftpCheckTest, ListFolderBrowsesFoldersOnly) {
    const TSftpSiteSettings sftp = Sftp();
    // An empty current folder and an empty target ask for the folder the login lands in.
    auto first = ListFolder(Definition(), "", "", {}, sftp);
    ASSERT_TRUE(first.Success) << first.ErrorMessage;
    EXPECT_EQ(first.CurrentFolder, m_root); // where the login lands
    EXPECT_EQ(sorted(first.Folders), (Lines{"backups", "latest", "other"}));

    // Entering the link reports the folder it points at, not m_root + "/latest".
    auto down = ListFolder(Definition(), first.CurrentFolder, "latest", {}, sftp);
    ASSERT_TRUE(down.Success) << down.ErrorMessage;
    EXPECT_EQ(down.CurrentFolder, m_root + "/backups");
    EXPECT_EQ(down.Folders, Lines{"old"});

    auto up = ListFolder(Definition(), down.CurrentFolder, "..", {}, sftp);
    ASSERT_TRUE(up.Success);
    EXPECT_EQ(up.CurrentFolder, m_root);

    // A failed change keeps the folder the browser was in, so the window can stay where it was.
    auto missing = ListFolder(Definition(), down.CurrentFolder, "missing", {}, sftp);
    EXPECT_FALSE(missing.Success);
    EXPECT_EQ(missing.ErrorMessage, Translate("ERR_NS_CANTCHANGEDIR"));
    EXPECT_EQ(missing.CurrentFolder, m_root + "/backups");

    auto definition = Definition();
    definition.FTPPassword = "wrong";
    // A refused login with a trusted key leaves RefusedHostKey empty, which tells a bad password
    // apart from a host key to decide on.
    auto refused = ListFolder(definition, down.CurrentFolder, "old", {}, sftp);
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.ErrorMessage, Translate("ERR_NS_OP_CHECKFTP"));
    EXPECT_FALSE(refused.RefusedHostKey);
}

TEST_F(SftpCheckTest, WizardCheckAndEditorTest) {
    TFTPPageValues page;
    page.Host = "127.0.0.1";
    page.PortText = std::to_string(m_server->Port());
    page.Username = SshServer::User();
    page.Password = SshServer::Password();
    page.Sftp = Sftp();
    const auto checked = CheckFTP(page);
    EXPECT_TRUE(checked.Result) << checked.ErrorMessage;
    EXPECT_EQ(checked.Port, m_server->Port());
    page.Password = "wrong";
    const auto wrong = CheckFTP(page);
    EXPECT_FALSE(wrong.Result);
    EXPECT_EQ(wrong.ErrorMessage, Translate("ERR_NS_OP_CHECKFTP"));
    // SFTP's own port when the page names none that reads.
    page.PortText = "";
    // Only the port CheckFTP settles on is asserted here, not whether a connection on it succeeds.
    EXPECT_EQ(CheckFTP(page, std::stop_token{}).Port, 22);

    const auto passed = TestFTPConnection(Definition(), {}, {}, Sftp());
    EXPECT_TRUE(passed.Passed) << passed.Message;
    EXPECT_EQ(passed.Message, Translate("CONNECTION_SUCCESS"));
    auto definition = Definition();
    // An initial directory that does not exist must fail the editor's test even though the login
    // works.
    definition.FTPInitialDirectory = m_root + "/missing";
    const auto noDir = TestFTPConnection(definition, {}, {}, Sftp());
    EXPECT_FALSE(noDir.Passed);
    // rfind with position 0 is a starts-with check: the message begins with the FTP_NO_DIR text
    // and a newline, and details may follow.
    EXPECT_EQ(noDir.Message.rfind(Translate("FTP_NO_DIR") + "\n", 0), 0u) << noDir.Message;
}

// Every check stops at a host key the site does not trust, before any login, and hands it
// back; the fetch shows the same fingerprint without logging in.
TEST_F(SftpCheckTest, AHostKeyNotTrustedComesBackForTheUserToDecide) {
    const std::string offered = m_server->HostKeyFingerprint();
    // The fetch needs no trusted key; Failure is printed only to explain a mismatch.
    const TSftpHostKeyFetch fetched = FetchSftpHostKey(Definition());
    EXPECT_EQ(fetched.Fingerprint, offered) << fetched.Failure;

    // A fingerprint in SHA256 form that is not the server's, so the refusal must report it as
    // Previous next to the offered key.
    const std::string other = "SHA256:" + std::string(42, 'A') + "E";
    // Two cases: nothing trusted, where Previous is empty, and a different key trusted.
    for (const std::string& trusted : {std::string(), other}) {
        SCOPED_TRACE(trusted.empty() ? "none trusted" : "another trusted");
        TSftpSiteSettings sftp = Sftp(false);
        sftp.HostKey = trusted;
        const TSftpHostKeyRefusal expected{offered, trusted};
        // True only when a refusal is present and both of its fingerprints equal the expected
        // ones.
        const auto matches = [&](const std::optional<TSftpHostKeyRefusal>& refusal) {
            return refusal && refusal->Offered == expected.Offered &&
                   refusal->Previous == expected.Previous;
        };

        const auto listed = ListFolder(Definition(), "", "", {}, sftp);
        EXPECT_FALSE(listed.Success);
        EXPECT_TRUE(matches(listed.RefusedHostKey));
        // The message itself carries the offered fingerprint, so the user sees what they are asked
        // to trust.
        EXPECT_NE(listed.ErrorMessage.find(offered), std::string::npos) << listed.ErrorMessage;

        const auto tested = TestFTPConnection(Definition(), {}, {}, sftp);
        EXPECT_FALSE(tested.Passed);
        EXPECT_TRUE(matches(tested.RefusedHostKey));

        TFTPPageValues page;
        page.Host = "127.0.0.1";
        page.PortText = std::to_string(m_server->Port());
        page.Username = SshServer::User();
        page.Password = SshServer::Password();
        page.Sftp = sftp;
        const auto checked = CheckFTP(page);
        EXPECT_FALSE(checked.Result);
        EXPECT_TRUE(matches(checked.RefusedHostKey));
    }
    // Across all six refused checks, sshd logged no accepted login, which shows that each of them
    // stopped before authenticating.
    EXPECT_EQ(m_server->Log().find("Accepted "), std::string::npos) << m_server->Log();

    // Nobody listening: the fetch says why.
    TKeltroSiteDefinition nowhere = Definition();
    // A port with nothing listening, so the fetch must fail and fill in Failure instead of
    // Fingerprint.
    nowhere.FTPPort = test::FreeLoopbackPort();
    const TSftpHostKeyFetch failed = FetchSftpHostKey(nowhere);
    EXPECT_TRUE(failed.Fingerprint.empty());
    EXPECT_FALSE(failed.Failure.empty());
}

} // namespace
} // namespace tlv
