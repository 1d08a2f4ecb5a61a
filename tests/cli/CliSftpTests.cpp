// tolvane-cli and sites that download by SFTP: add with --protocol sftp and a key, the host key
// trusted through pin, a backup through its download and the recorded copy; the protocol flags
// and settings, refused when they contradict each other.

#include "cli/CliFixture.h"
#include "common/SshServer.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

// Exercises sites that download by SFTP through tolvane-cli. CliSftp starts the remote API peer
// and an SshServer whose root holds the backup parts; Add runs add against that peer with
// --no-probe plus extra flags. The first test needs sshd: a key-authenticated site's backup fails
// until pin stores the host key fingerprint; it then downloads every part at full size and records
// the copy with server SHA-256 digests. It is refused again when the server's key changes, until
// the new key is pinned. The second test checks add's protocol flags and set's protocol settings
// offline, including how DownloadProtocol and FTPUseSSL affect each other.
class CliSftp : public CliTest {
protected:
    void StartSftpPeers() {
        // The peer is built here and not by StartPeers, so that the parts go into the SSH server's
        // root.
        server = std::make_unique<XmlRpcPeer>(sandbox.Path("xmlrpc"));
        sshd = std::make_unique<SshServer>(sandbox.Path("sshd"));
        for (size_t i = 0; i < kParts.size(); ++i) {
            // Binary mode, so the bytes written are exactly PartSize(i) with no newline
            // translation; the pattern depends on the part index, so the parts differ.
            std::ofstream out(sshd->Root() / kParts[i], std::ios::binary);
            for (size_t b = 0; b < PartSize(i); ++b)
                out.put(static_cast<char>((b * 13 + i) % 251));
        }
    }

    // add for the remote API server without the probe, with `extra` flags.
    CliResult Add(const std::string& name, const std::vector<std::string>& extra) {
        // Without a started server the URL names port 1, which the offline cases of the second
        // test never contact.
        std::vector<std::string> args = {
            "add",
            "--name",
            name,
            "--url",
            "http://127.0.0.1:" + std::to_string(server ? server->Port() : 1) + XmlRpcPeer::Path(),
            "--user",
            XmlRpcPeer::User(),
            "--password",
            XmlRpcPeer::Password(),
            "--no-probe",
            "--download-dir",
            DownloadFolder(name).string()};
        // The extra flags come after the common ones.
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    }

    // Stays null until StartSftpPeers runs.
    std::unique_ptr<SshServer> sshd;
};

TEST_F(CliSftp, ASiteReachableOnlyBySftpBacksUpOnceItsHostKeyIsTrusted) {
    if (!SshServer::CanRun())
        GTEST_SKIP() << "sshd starts as root only (and needs openssh-server)";
    StartSftpPeers();
    // A distinctive passphrase, so the output can be searched for it afterwards.
    const std::string passphrase = "sftp-phrase-5521";
    const fs::path key = sshd->MakeClientKey("client_key", passphrase);
    const CliResult added = Add(
        "alpha", {"--ftp-host", "127.0.0.1", "--ftp-port", std::to_string(sshd->Port()),
                  "--ftp-user", SshServer::User(), "--ftp-dir", sshd->Root().string(), "--protocol",
                  "sftp", "--ssh-key", key.string(), "--ssh-passphrase", passphrase});
    ASSERT_EQ(added.ExitCode, 0) << added.Err;
    EXPECT_NE(added.Err.find("'tolvane-cli pin 1'"), std::string::npos) << added.Err;
    nlohmann::json shown = Show("alpha");
    EXPECT_EQ(shown["DownloadProtocol"], "sftp");
    EXPECT_EQ(shown["SSHKeyFile"], key.string());
    EXPECT_EQ(shown["SSHKeyPassphrase"], "****");
    // An SFTP site stores FTPUseSSL as false and has no host key until pin stores one.
    EXPECT_EQ(shown["FTPUseSSL"], false);
    EXPECT_FALSE(shown.contains("SSHHostKey"));

    // Before the key is trusted, the backup's download stops at the key exchange and names it.
    const std::string fingerprint = sshd->HostKeyFingerprint();
    // With no trusted key the backup stops at the key exchange (exit 1), names the fingerprint and
    // writes no part.
    const CliResult untrusted = Cli({"backup", "alpha"});
    EXPECT_EQ(untrusted.ExitCode, 1);
    EXPECT_NE(untrusted.Err.find("The server's host key " + fingerprint + " is not trusted yet"),
              std::string::npos)
        << untrusted.Err << untrusted.Out;
    EXPECT_FALSE(fs::exists(DownloadFolder("alpha") / kParts[0]));

    // Declining shows the fingerprint and the prompt but stores nothing.
    const CliResult declined = Cli({"pin", "alpha"}, "n\n");
    EXPECT_EQ(declined.ExitCode, 1);
    EXPECT_NE(declined.Out.find("Host key fingerprint: " + fingerprint + "\n"), std::string::npos)
        << declined.Out;
    EXPECT_NE(declined.Out.find("Trust this host key for the SFTP server of alpha? [y/N]"),
              std::string::npos)
        << declined.Out;
    EXPECT_FALSE(Show("alpha").contains("SSHHostKey"));

    const CliResult pinned = Cli({"pin", "alpha", "--yes"});
    ASSERT_EQ(pinned.ExitCode, 0) << pinned.Err;
    EXPECT_NE(pinned.Out.find("SFTP server's host key trusted for alpha.\n"), std::string::npos)
        << pinned.Out;
    EXPECT_EQ(Show("alpha")["SSHHostKey"], fingerprint);
    // Pinning the same key again exits 0 and says it is already trusted.
    const CliResult again = Cli({"pin", "alpha", "--ssh"});
    EXPECT_EQ(again.ExitCode, 0);
    EXPECT_NE(again.Out.find("This host key is trusted for alpha already."), std::string::npos)
        << again.Out;

    const CliResult backup = Cli({"backup", "alpha"});
    ASSERT_EQ(backup.ExitCode, 0) << backup.Err << backup.Out;
    // Every part arrives at its full size.
    for (size_t i = 0; i < kParts.size(); ++i)
        EXPECT_EQ(fs::file_size(DownloadFolder("alpha") / kParts[i]), PartSize(i)) << kParts[i];
    EXPECT_NE(backup.Out.find("] Download is now complete"), std::string::npos) << backup.Out;
    // The passphrase appears in no output of add, the failed backup, pin or the successful backup.
    for (const CliResult* result : {&added, &untrusted, &pinned, &backup}) {
        EXPECT_EQ(result->Out.find(passphrase), std::string::npos);
        EXPECT_EQ(result->Err.find(passphrase), std::string::npos);
    }
    // The copy is recorded with each part checked by the server's sha256sum.
    const CliResult verified = Cli({"--json", "verify", "alpha"});
    ASSERT_EQ(verified.ExitCode, 0) << verified.Err << verified.Out;
    // One recorded copy, with one entry per part and a server digest for each.
    const nlohmann::json copies = nlohmann::json::parse(verified.Out)["sites"][0]["copies"];
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(copies[0]["parts"].size(), kParts.size());
    for (const nlohmann::json& part : copies[0]["parts"])
        EXPECT_EQ(part["serverDigest"], "SHA-256") << part;

    // A server that shows another key is refused, naming both, until the new one is trusted.
    sshd->Restart(true);
    // After the restart the server presents another fingerprint, read here into changed.
    const std::string changed = sshd->HostKeyFingerprint();
    const CliResult refused = Cli({"backup", "alpha"});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Err.find("it was " + fingerprint + " and is now " + changed),
              std::string::npos)
        << refused.Err;
    // pin warns that the key changed and names the trusted one; "n" leaves the old key stored.
    const CliResult warned = Cli({"pin", "alpha"}, "n\n");
    EXPECT_NE(warned.Out.find("the host key has changed: the trusted one was " + fingerprint),
              std::string::npos)
        << warned.Out;
    ASSERT_EQ(Cli({"pin", "alpha", "--yes"}).ExitCode, 0);
    EXPECT_EQ(Show("alpha")["SSHHostKey"], changed);
    EXPECT_EQ(Cli({"backup", "alpha"}).ExitCode, 0);
}

// The protocol flags of add and the settings of set, which never reach the network.
TEST_F(CliSftp, ProtocolFlagsAndSettingsAreCheckedAndStored) {
    // The key file's content is never read by add or set, only whether it exists.
    sandbox.WriteFile("id_test", "not read before a download\n");
    const std::string key = sandbox.Path("id_test").string();
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        int exitCode;
        std::string error; // part of stderr on a refusal
    };
    // Each case's name is also its site name, so the two that succeed can be shown by name
    // afterwards; "FTPS" in capitals is accepted, and every refusal exits 2.
    const std::vector<Case> cases{
        {"sftp", {"--ftp-host", "h", "--protocol", "sftp", "--ssh-agent"}, 0, ""},
        {"ftps", {"--ftp-host", "h", "--protocol", "FTPS"}, 0, ""},
        {"contradiction",
         {"--ftp-host", "h", "--protocol", "ftp", "--ftp-tls"},
         2,
         "contradicts --protocol ftp"},
        {"key over ftp", {"--ftp-host", "h", "--ssh-key", key}, 2, "need --protocol sftp"},
        {"no such key",
         {"--ftp-host", "h", "--protocol", "sftp", "--ssh-key", key + "x"},
         2,
         "is no file"},
        {"unknown", {"--ftp-host", "h", "--protocol", "scp"}, 2, "is not ftp, ftps or sftp"},
        {"sftp without a host", {"--protocol", "sftp"}, 2, "needs --ftp-host"},
    };
    for (const Case& c : cases) {
        // Failures inside the loop are labelled with the case name.
        SCOPED_TRACE(c.name);
        const CliResult result = Add(c.name, c.flags);
        EXPECT_EQ(result.ExitCode, c.exitCode) << result.Err;
        if (!c.error.empty()) {
            EXPECT_NE(result.Err.find(c.error), std::string::npos) << result.Err;
        }
    }
    nlohmann::json sftp = Show("sftp");
    // With no --ftp-port an SFTP site gets 22.
    EXPECT_EQ(sftp["FTPPort"], 22); // SSH's port when none was given
    EXPECT_EQ(sftp["SSHUseAgent"], "1");
    EXPECT_EQ(sftp["DownloadProtocol"], "sftp");
    const nlohmann::json ftps = Show("ftps");
    EXPECT_EQ(ftps["FTPUseSSL"], true);
    // An FTPS site is told apart only by FTPUseSSL; it stores no DownloadProtocol.
    EXPECT_FALSE(ftps.contains("DownloadProtocol"));

    // FTP and FTPS stay what FTPUseSSL says; only SFTP is a setting of its own.
    ASSERT_EQ(Cli({"set", "sftp", "DownloadProtocol=ftps"}).ExitCode, 0);
    sftp = Show("sftp");
    EXPECT_FALSE(sftp.contains("DownloadProtocol"));
    EXPECT_EQ(sftp["FTPUseSSL"], true);
    // "SHA256:" plus 43 characters. The set below passes the same body (substr(7) drops the
    // 7-character prefix) with a lowercase prefix and a trailing "=", and expects it stored in
    // this form.
    const std::string fingerprint = "SHA256:" + std::string(42, 'A') + "E";
    ASSERT_EQ(Cli({"set", "sftp", "DownloadProtocol=sftp", "SSHKeyFile=" + key,
                   "SSHHostKey=sha256:" + fingerprint.substr(7) + "=", "SSHUseAgent="})
                  .ExitCode,
              0);
    sftp = Show("sftp");
    EXPECT_EQ(sftp["DownloadProtocol"], "sftp");
    EXPECT_EQ(sftp["SSHKeyFile"], key);
    EXPECT_EQ(sftp["SSHHostKey"], fingerprint);
    EXPECT_FALSE(sftp.contains("SSHUseAgent"));
    // Switching back to sftp sets FTPUseSSL to false again, and the empty SSHUseAgent removes that
    // setting.
    EXPECT_EQ(sftp["FTPUseSSL"], false);
    for (const char* bad : {"SSHHostKey=SHA256:short", "SSHKeyFile=relative/key",
                            "DownloadProtocol=scp", "SSHUseAgent=sometimes"}) {
        const CliResult refused = Cli({"set", "sftp", bad});
        EXPECT_EQ(refused.ExitCode, 2) << bad;
    }
    // The refused sets left the stored host key as it was.
    EXPECT_EQ(Show("sftp")["SSHHostKey"], fingerprint);

    // pin --ssh of a site that does not download by SFTP says so.
    const CliResult pin = Cli({"pin", "ftps", "--ssh"});
    // A site that does not download by SFTP has no host key to pin: usage error, exit 2.
    EXPECT_EQ(pin.ExitCode, 2);
    EXPECT_NE(pin.Err.find("does not download by SFTP"), std::string::npos) << pin.Err;
}

} // namespace
} // namespace tlv::test
