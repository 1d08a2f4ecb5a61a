// tolvane-cli and the FTP server's certificate over implicit TLS: a new site checks it, pin
// --ftps trusts a self-signed one, and a site without the setting goes on accepting any.

#include "cli/CliFixture.h"
#include "common/TestCertificates.h"
#include "core/Text.h"

#include <filesystem>
#include <fstream>
#include <openssl/x509_vfy.h>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

// Drives tolvane-cli against a local vsftpd that serves one backup over implicit TLS with a
// self-signed certificate. A site added with --ftp-tls stores FTPSCertificateCheck=verify, so its
// download is refused with OpenSSL's own reason until pin --ftps stores the leaf's public-key pin;
// after that the parts download. Clearing both settings brings back a site that accepts any
// certificate and logs one warning per download. set refuses unreadable values before storing
// them, and pin --ftps refuses a site without TLS. count tallies overlapping matches, because it
// searches again from one past each hit: "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(CliTest, AnFtpsSiteChecksItsCertificateUntilItsKeyIsPinned) {
    if (!VsftpdServer::CanRun())
        GTEST_SKIP() << "vsftpd needs root and its \"ftp\" user";
    // StartPeers brings up `server`, the remote API peer whose port the --url below names.
    StartPeers();
    const TestCertificate certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    VsftpdServer ftps(sandbox.Path("vsftpd"), {certificate.CertFile, certificate.KeyFile, 0});
    // The parts the remote API names for its backup 1.
    std::vector<std::string> parts;
    // Three parts of one backup, each holding the text "part " plus its own name, so the download
    // can be checked by exact content; each is written into Backups() and then handed to Share.
    for (const char* suffix : {".k01", ".k02", ".kta"}) {
        parts.push_back(std::string("site-www.example.com-backup-1") + suffix);
        std::ofstream(ftps.Backups() / parts.back()) << "part " << parts.back();
        ftps.Share(ftps.Backups() / parts.back());
    }
    const CliResult added =
        Cli({"add", "--name", "alpha", "--url",
             "http://127.0.0.1:" + std::to_string(server->Port()) + XmlRpcPeer::Path(), "--user",
             XmlRpcPeer::User(), "--password", XmlRpcPeer::Password(), "--ftp-host", "127.0.0.1",
             "--ftp-port", std::to_string(ftps.Port()), "--ftp-user", "anonymous",
             "--ftp-password", "x", "--ftp-dir", "/backups", "--download-dir",
             DownloadFolder("alpha").string(), "--ftp-tls", "--no-probe"});
    ASSERT_EQ(added.ExitCode, 0) << added.Err;
    // The 1 is the new site's ID, the first one in a fresh sandbox.
    EXPECT_NE(added.Err.find("pin 1 --ftps"), std::string::npos) << added.Err;
    // A new TLS site checks the certificate without being told to.
    EXPECT_EQ(Show("alpha")["FTPSCertificateCheck"], "verify");

    // A new site verifies: the self-signed certificate is refused, and why is said.
    const std::string reason = X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    const CliResult refused = Cli({"download", "alpha", "1"});
    EXPECT_EQ(refused.ExitCode, 1);
    // The message is built from the FTP_ERROR_CERTIFICATE text and not from a literal, so it keeps
    // matching if that text changes.
    EXPECT_NE(refused.Err.find(FormatTemplate(Text("FTP_ERROR_CERTIFICATE"), {reason})),
              std::string::npos)
        << refused.Err;
    // The refusal comes before any part is written.
    EXPECT_FALSE(fs::exists(DownloadFolder("alpha") / parts[0]));

    const std::string pin = OpenSslPublicKeyPin(certificate.LeafFile);
    // Answering "n" on stdin declines with exit 1, but the prompt first shows subject, issuer,
    // fingerprint, pin and the verification verdict so the user can judge.
    const CliResult declined = Cli({"pin", "alpha", "--ftps"}, "n\n");
    EXPECT_EQ(declined.ExitCode, 1);
    for (const std::string& line : std::vector<std::string>{
             "Subject: /CN=127.0.0.1\n", "Issuer: /CN=127.0.0.1\n",
          "SHA-256 fingerprint: " + OpenSslFingerprint(certificate.LeafFile) + "\n",
          "Public key: " + pin + "\n", "Verification: refused (" + reason + ")\n",
          "Trust this public key for the FTP server of alpha? [y/N]"})
        EXPECT_NE(declined.Out.find(line), std::string::npos) << line << declined.Out;
    EXPECT_FALSE(Show("alpha").contains("FTPSPublicKeyPin"));

    // --yes answers the prompt, so no stdin is needed.
    const CliResult pinned = Cli({"pin", "alpha", "--ftps", "--yes"});
    ASSERT_EQ(pinned.ExitCode, 0) << pinned.Err;
    EXPECT_NE(pinned.Out.find("FTP server's public key pinned for alpha.\n"), std::string::npos)
        << pinned.Out;
    // The stored pin must equal the one OpenSSL computes from the leaf file.
    EXPECT_EQ(Show("alpha")["FTPSPublicKeyPin"], pin);

    const CliResult downloaded = Cli({"download", "alpha", "1"});
    ASSERT_EQ(downloaded.ExitCode, 0) << downloaded.Err << downloaded.Out;
    for (const std::string& part : parts)
        EXPECT_EQ(ReadFileText(DownloadFolder("alpha") / part), "part " + part);
    EXPECT_EQ(count(downloaded.Out, "certificate is not verified"), 0u);

    // As a site stored before these settings: no check, and one line saying so.
    ASSERT_EQ(Cli({"set", "alpha", "FTPSCertificateCheck=", "FTPSPublicKeyPin="}).ExitCode, 0);
    EXPECT_FALSE(Show("alpha").contains("FTPSCertificateCheck"));
    // Emptying the folder makes the next download fetch the parts again, not find them present.
    fs::remove_all(DownloadFolder("alpha"));
    const CliResult unchecked = Cli({"download", "alpha", "1"});
    ASSERT_EQ(unchecked.ExitCode, 0) << unchecked.Err << unchecked.Out;
    EXPECT_TRUE(fs::exists(DownloadFolder("alpha") / parts[2]));
    // Exactly one warning line per download, carrying the reason verification would give.
    EXPECT_EQ(count(unchecked.Out, "] The FTP server's certificate is not verified (the site "
                                   "accepts any certificate; verification would refuse it: " +
                                       reason + ")"),
              1u)
        << unchecked.Out;

    // Settings that would not read are refused before anything is stored.
    const CliResult badCheck = Cli({"set", "alpha", "FTPSCertificateCheck=sometimes"});
    EXPECT_EQ(badCheck.ExitCode, 2);
    EXPECT_NE(badCheck.Err.find("FTPSCertificateCheck: \"sometimes\" is not verify or accept"),
              std::string::npos)
        << badCheck.Err;
    // A pin cut to 20 characters is refused with exit 2; the pin was cleared above, so it must
    // still be absent.
    EXPECT_EQ(Cli({"set", "alpha", "FTPSPublicKeyPin=" + pin.substr(0, 20)}).ExitCode, 2);
    EXPECT_FALSE(Show("alpha").contains("FTPSPublicKeyPin"));

    // Pinning needs FTP over TLS.
    ASSERT_EQ(Cli({"set", "alpha", "FTPUseSSL=false"}).ExitCode, 0);
    // With FTPUseSSL false there is no certificate to pin, so this is a usage error (exit 2).
    const CliResult plain = Cli({"pin", "alpha", "--ftps", "--yes"});
    EXPECT_EQ(plain.ExitCode, 2);
    EXPECT_NE(plain.Err.find("does not use FTP over TLS"), std::string::npos) << plain.Err;
}

} // namespace
} // namespace tlv::test
