// The FTP server's certificate over implicit TLS: judged by the trust store and the host name,
// or by a pinned public key, or accepted unchecked by sites stored before such checks. Against
// vsftpd presenting certificates of a test CA of ours and a self-signed one.
#include "WorkerHarness.h"
#include "common/FtpServers.h"
#include "common/TestCertificates.h"
#include "core/Text.h"
#include "download/FtpClient.h"
#include "download/FtpsCertificate.h"

#include <fstream>
#include <openssl/x509_vfy.h>
#include <random>

namespace tlv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The text OpenSSL gives for a verification error code; expected refusal reasons are built from
// it.
std::string verifyText(long error) {
    return X509_verify_cert_error_string(error);
}

// Counts the lines that start with the prefix; the cast turns count_if's signed result into size_t
// for comparison with unsigned literals.
std::size_t countStartingWith(const Lines& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(FtpsTrustSettings, PinsAndChecksReadOnlyInTheirStoredForms) {
    const std::string pin = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const std::string other = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // stored is the normalised form to be saved, or nullopt when the text must be rejected.
    const struct {
        std::string text;
        std::optional<std::string> stored;
    } pins[] = {
        {pin, pin},
        {"  " + pin + " ", pin},
        {pin + " ; " + other, pin + ";" + other},
        {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", std::nullopt}, // no "sha256//"
        {"SHA256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", std::nullopt},
        {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF=", std::nullopt}, // 31 bytes
        // Decodes to the same bytes, but is not how a key's digest is written: it would never
        // match and must not be stored as if it could.
        {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=", std::nullopt},
        {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hS!FU=", std::nullopt},
        {pin + ";", std::nullopt},
        {"sha1//2jmj7l5rSw0yVb/vlWAYkK/YBwk=", std::nullopt},
    };
    // The rows show that normalising trims spaces around the text and around each pin and joins
    // several pins with a bare semicolon, while it rejects a missing or upper-case prefix, a
    // digest of the wrong length, another way of writing the same bytes, a character outside
    // base64, an empty pin after a trailing semicolon, and other hash names.
    for (const auto& c : pins)
        EXPECT_EQ(NormaliseFtpsPublicKeyPin(c.text), c.stored) << c.text;

    // Parsing trims and ignores case, and an empty or unknown word gives nullopt rather than a
    // default.
    EXPECT_EQ(ParseFtpsCertificateCheck(" Verify "), TFtpsCertificateCheck::Verify);
    EXPECT_EQ(ParseFtpsCertificateCheck("ACCEPT"), TFtpsCertificateCheck::Accept);
    EXPECT_EQ(ParseFtpsCertificateCheck("yes"), std::nullopt);
    EXPECT_EQ(ParseFtpsCertificateCheck(""), std::nullopt);
}

// Three vsftpd servers: a leaf of our CA made out to 127.0.0.1 and localhost, a leaf of our CA
// made out to another name, and a self-signed certificate.
class FtpsServers : public test::WorkerHarness {
protected:
    void SetUp() override {
        // Skipped, not failed, where vsftpd cannot run here.
        if (!test::VsftpdServer::CanRun())
            GTEST_SKIP() << "vsftpd needs root and its \"ftp\" user";
        // Each certificate gets its own sandbox directory; the other-name leaf comes from the same
        // CA, so only its names can fail verification.
        m_ca = test::MakeTestCa(m_sandbox.Path("ca"));
        m_local = test::MakeSignedCertificate(m_sandbox.Path("local"), m_ca, "127.0.0.1",
                                              "IP:127.0.0.1,DNS:localhost");
        m_other = test::MakeSignedCertificate(m_sandbox.Path("other"), m_ca, "other.example",
                                              "DNS:other.example");
        m_selfSigned = test::MakeSelfSignedCertificate(m_sandbox.Path("self"));
    }

    // Each call starts one more vsftpd that lives in m_servers until the fixture ends, so several
    // servers can run at once on their own ports, each sharing the same site.kta from its backups
    // directory.
    test::VsftpdServer& Serve(const test::TestCertificate& certificate,
                              const std::string& name, int bytesPerSecond = 0) {
        m_servers.push_back(std::make_unique<test::VsftpdServer>(
            m_sandbox.Path("vsftpd-" + name),
            test::VsftpdOptions{certificate.CertFile, certificate.KeyFile, bytesPerSecond}));
        test::VsftpdServer& server = *m_servers.back();
        // The file is fully written and closed by the temporary stream before Share is called.
        const fs::path file = server.Backups() / "site.kta";
        std::ofstream(file, std::ios::binary) << Content();
        server.Share(file);
        return server;
    }

    // Built once from the fixed seed 7, so every server and every comparison use the same 600000
    // bytes; the cast keeps the low byte of each 32-bit draw.
    static const std::string& Content() {
        static const std::string bytes = [] {
            std::mt19937 random(7);
            std::string b(600'000, '\0');
            for (auto& c : b)
                c = static_cast<char>(random());
            return b;
        }();
        return bytes;
    }

    // Verify mode with our test CA's certificate as the trust anchor, plus an optional pin list.
    TFtpsTrust Verify(std::string pin = {}) const {
        return {TFtpsCertificateCheck::Verify, std::move(pin), m_ca.CertFile};
    }

    // Implicit TLS from the first byte, with trust deciding how the server's certificate is
    // judged.
    static TFtpSettings Settings(const std::string& host, int port, const TFtpsTrust& trust) {
        TFtpSettings s;
        s.Host = host;
        s.Port = static_cast<uint16_t>(port);
        s.Username = "anonymous";
        s.Password = "tolvane@example.com";
        s.ImplicitTLS = true;
        s.Ftps = trust;
        return s;
    }

    // The worker-side form of the same connection: anonymous login with FTPUseSSL set.
    TKeltroSiteDefinition TlsDefinition(int port) const {
        TKeltroSiteDefinition d = Definition(port);
        d.FTPUsername = "anonymous";
        d.FTPPassword = "tolvane@example.com";
        d.FTPUseSSL = true;
        return d;
    }

    test::TestCa m_ca;
    test::TestCertificate m_local, m_other, m_selfSigned;
    // unique_ptr keeps each server at a fixed address while the vector grows, so references
    // returned by Serve stay valid.
    std::vector<std::unique_ptr<test::VsftpdServer>> m_servers;
};

TEST_F(FtpsServers, TheTrustStoreTheHostNameOrAPinnedKeyDecide) {
    const int local = Serve(m_local, "local").Port();
    const int other = Serve(m_other, "other").Port();
    const int self = Serve(m_selfSigned, "self").Port();
    const std::string selfPin = test::OpenSslPublicKeyPin(m_selfSigned.LeafFile);
    const std::string localPin = test::OpenSslPublicKeyPin(m_local.LeafFile);
    // No CA file, so only the system's store decides and our test CA is unknown to it.
    const TFtpsTrust systemStore{TFtpsCertificateCheck::Verify, {}, {}};
    // Added to a verification reason when pins are set and none matches.
    const std::string notPinned = "; its public key is not the pinned one";

    // verified is the trust store and host name result alone; accepted is the final verdict after
    // pins or Accept mode; reason is the expected refusal text.
    const struct {
        const char* what;
        std::string host;
        int port;
        TFtpsTrust trust;
        const test::TestCertificate* presented;
        bool verified;
        bool accepted;
        std::string reason; // of a refusal
    } cases[] = {
        {"our CA's leaf by address", "127.0.0.1", local, Verify(), &m_local, true, true, {}},
        {"our CA's leaf by name", "localhost", local, Verify(), &m_local, true, true, {}},
        {"our CA unknown to the system's store", "127.0.0.1", local, systemStore, &m_local, false,
         false, verifyText(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)},
        {"another name's leaf by name", "localhost", other, Verify(), &m_other, false, false,
         verifyText(X509_V_ERR_HOSTNAME_MISMATCH)},
        {"another name's leaf by address", "127.0.0.1", other, Verify(), &m_other, false, false,
         verifyText(X509_V_ERR_IP_ADDRESS_MISMATCH)},
        {"self-signed", "127.0.0.1", self, Verify(), &m_selfSigned, false, false,
         verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
        {"self-signed, its key pinned", "127.0.0.1", self, Verify(selfPin), &m_selfSigned, false,
         true, {}},
        {"self-signed, its key among two pinned", "127.0.0.1", self,
         Verify(localPin + ";" + selfPin), &m_selfSigned, false, true, {}},
        {"self-signed, another key pinned", "127.0.0.1", self, Verify(localPin), &m_selfSigned,
         false, false, verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) + notPinned},
        {"a pin passes another name's leaf too", "127.0.0.1", other,
         Verify(test::OpenSslPublicKeyPin(m_other.LeafFile)), &m_other, false, true, {}},
        {"self-signed, accepted unchecked", "127.0.0.1", self,
         TFtpsTrust{TFtpsCertificateCheck::Accept, {}, m_ca.CertFile}, &m_selfSigned, false, true,
         {}},
    };
    // The rows show a matching pin accepts what verification rejects, even a leaf made out to
    // another name; a wrong pin appends notPinned to the reason; and Accept passes anything while
    // Verified still reports false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TFtpSettings settings = Settings(c.host, c.port, c.trust);
        const std::string fingerprint = test::OpenSslFingerprint(c.presented->LeafFile);
        const std::string pin = test::OpenSslPublicKeyPin(c.presented->LeafFile);

        // Fetched without a login, with the verdict a session would meet.
        const TFtpsCertificateFetch fetched = FetchFtpsCertificate(settings);
        // Failure explains why no certificate came back.
        ASSERT_TRUE(fetched.Certificate) << fetched.Failure;
        const TFtpsCertificate& certificate = *fetched.Certificate;
        EXPECT_EQ(certificate.Fingerprint, fingerprint);
        EXPECT_EQ(certificate.PublicKeyPin, pin);
        // VerifyError is printed only to explain a mismatch.
        EXPECT_EQ(certificate.Verified, c.verified) << certificate.VerifyError;
        // The offline verdict must agree with what Connect does below for the same row.
        EXPECT_EQ(FtpsCertificateAccepted(certificate, c.trust), c.accepted);
        EXPECT_FALSE(certificate.NotBefore.empty());
        EXPECT_TRUE(certificate.NotAfter.ends_with(" UTC")) << certificate.NotAfter;

        FtpClient client(settings);
        // Accepted rows must log in and list the share; refused rows must make Connect throw
        // EFtpsCertificateRefused.
        if (c.accepted) {
            // The data connection's certificate passes the same check (over a resumed session).
            EXPECT_NO_THROW({
                client.Connect();
                client.ChangeDir("/backups");
                EXPECT_EQ(client.List().size(), 1u);
            });
            // Quit with a one-second limit before the next row.
            client.Quit(1s);
            continue;
        }
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const EFtpsCertificateRefused& refusal) {
            EXPECT_EQ(refusal.Reason(), c.reason);
            EXPECT_EQ(refusal.Certificate().Fingerprint, fingerprint);
            EXPECT_EQ(refusal.Certificate().Subject, certificate.Subject);
            const std::string message = refusal.what();
            // The message puts the reason in parentheses, then subject and issuer; fingerprint and
            // pin must appear later in it.
            EXPECT_TRUE(message.starts_with("The FTP server's certificate is not trusted (" +
                                            c.reason + "): subject " + certificate.Subject +
                                            ", issuer " + certificate.Issuer))
                << message;
            EXPECT_NE(message.find("SHA-256 fingerprint " + fingerprint), std::string::npos);
            EXPECT_NE(message.find("public key " + pin), std::string::npos);
        }
        // After a refusal the client is disconnected but still holds the certificate it was shown.
        EXPECT_FALSE(client.Connected());
        ASSERT_TRUE(client.ServerCertificate());
        EXPECT_EQ(client.ServerCertificate()->Fingerprint, fingerprint);
    }

    // Nobody listening: a failure to show, no certificate.
    const TFtpsCertificateFetch nobody =
        FetchFtpsCertificate(Settings("127.0.0.1", test::FreeLoopbackPort(), Verify()));
    // With nothing listening on a free loopback port, the fetch gives no certificate and a
    // non-empty Failure instead of throwing.
    EXPECT_FALSE(nobody.Certificate);
    EXPECT_FALSE(nobody.Failure.empty());
}

TEST_F(FtpsServers, AWorkerDownloadsFromAVerifiedServerAndRefusesAnUntrustedOne) {
    const int local = Serve(m_local, "local").Port();
    Events verified;
    auto worker = Make({"site.kta"}, verified);
    worker->LoadSiteDefinition(TlsDefinition(local), Verify());
    Run(*worker);
    EXPECT_TRUE(verified.failures.empty()) << ::testing::PrintToString(verified.log);
    EXPECT_EQ(verified.complete, 1);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == Content());
    // The log states the strict mode once the check passed, and no unverified notice appears.
    EXPECT_TRUE(Contains(verified.log, "The FTP server's certificate must pass the trust store "
                                       "and host name check"));
    EXPECT_EQ(countStartingWith(verified.log, "The FTP server's certificate is not verified"), 0u);
    // Removed so the absence check at the end concerns the second run alone.
    fs::remove(Downloads() / "site.kta");

    const int self = Serve(m_selfSigned, "self").Port();
    Events refused;
    worker = Make({"site.kta"}, refused);
    // Short retry waits keep the run quick if the worker were to retry.
    worker->SetRetryWaits({10ms, 10ms});
    worker->LoadSiteDefinition(TlsDefinition(self), Verify());
    Run(*worker);
    const std::string reason = verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    ASSERT_EQ(refused.failures.size(), 1u);
    // The one failure is the translated certificate message filled in with OpenSSL's reason.
    EXPECT_EQ(refused.failures[0], FormatTemplate(Translate("FTP_ERROR_CERTIFICATE"), {reason}));
    EXPECT_EQ(refused.complete, 0);
    // The worker keeps the refused certificate, and its pin must be the self-signed leaf's.
    ASSERT_TRUE(worker->RefusedCertificate());
    EXPECT_EQ(worker->RefusedCertificate()->PublicKeyPin,
              test::OpenSslPublicKeyPin(m_selfSigned.LeafFile));
    EXPECT_EQ(countStartingWith(refused.log, "FTP connection error: The FTP server's certificate "
                                             "is not trusted (" + reason + ")"),
              1u);
    // No reconnect: the certificate refusal ends the site at once instead of being retried.
    EXPECT_EQ(countStartingWith(refused.log, "Reconnecting"), 0u);
    // No partial file is left in downloads.
    EXPECT_FALSE(fs::exists(Downloads() / "site.kta"));
}

// A site stored before certificates were checked: its downloads go on as before, and each run
// says once that the certificate went unchecked, also when the run had to connect again.
TEST_F(FtpsServers, ASiteWithoutTheSettingAcceptsAndSaysSoOncePerRun) {
    // Slow enough that the transfer is under way when its session is killed.
    test::VsftpdServer& server = Serve(m_selfSigned, "self", 300'000);
    Events events;
    auto worker = Make({"site.kta"}, events);
    worker->SetRetryWaits({10ms, 10ms});
    bool dropped = false;
    // The first progress report strictly between zero and the full size kills the server's
    // sessions; the flag stops it happening twice, so exactly one reconnect follows.
    m_onProgress = [&](int64_t done) {
        if (!dropped && done > 0 && done < static_cast<int64_t>(Content().size())) {
            dropped = true;
            server.DropSessions();
        }
    };
    // No trust argument is passed, so the site carries no check setting.
    worker->LoadSiteDefinition(TlsDefinition(server.Port()));
    Run(*worker);

    EXPECT_TRUE(dropped);
    EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
    EXPECT_EQ(events.complete, 1);
    EXPECT_TRUE(m_sandbox.ReadFile("downloads/site.kta") == Content());
    EXPECT_EQ(countStartingWith(events.log, "Reconnecting to FTP server"), 1u)
        << ::testing::PrintToString(events.log);
    // The strict-mode notice must not appear for such a site.
    EXPECT_EQ(countStartingWith(events.log, "The FTP server's certificate must pass"), 0u);
    const Lines unverified = [&] {
        Lines lines;
        for (const std::string& line : events.log)
            if (line.starts_with("The FTP server's certificate is not verified"))
                lines.push_back(line);
        return lines;
    }();
    ASSERT_EQ(unverified.size(), 1u) << ::testing::PrintToString(events.log);
    // The notice carries the reason verification would give, then subject, issuer, fingerprint and
    // pin in the same order as a refusal message.
    EXPECT_EQ(unverified[0],
              "The FTP server's certificate is not verified (the site accepts any certificate; "
              "verification would refuse it: " +
                  verifyText(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) +
                  "): subject /CN=127.0.0.1, issuer /CN=127.0.0.1, SHA-256 fingerprint " +
                  test::OpenSslFingerprint(m_selfSigned.LeafFile) + ", public key " +
                  test::OpenSslPublicKeyPin(m_selfSigned.LeafFile));
}

} // namespace
} // namespace tlv
