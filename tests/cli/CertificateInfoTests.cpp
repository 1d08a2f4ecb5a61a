// The certificate values shown before a certificate is trusted, against the openssl tool's own
// reading of the same files, and the certificate request (fetch, then the user's decision)
// against a real TLS server and one that never completes its handshake.

#include "common/FtpServers.h"
#include "common/HttpProxy.h"
#include "common/Sandbox.h"
#include "common/StopChecks.h"
#include "common/TestCertificates.h"
#include "common/XmlRpcPeer.h"
#include "core/Text.h"
#include "remote/CertificateInfo.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tlv::test {
namespace {

std::string toolOutput(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string text;
    char buffer[4096];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        text.append(buffer, n);
    return std::string(Trim(text));
}

// "name=value" of one openssl x509 query, the value alone.
std::string toolValue(const std::string& pem, const std::string& query) {
    const std::string line = toolOutput("openssl x509 -in '" + pem + "' -noout " + query);
    return line.substr(line.find('=') + 1);
}

// "59EB41C7" (or "81:49:...") as lowercase pairs joined by ":".
std::string pairs(const std::string& hex) {
    std::string digits;
    for (char c : hex)
        if (c != ':')
            digits += c;
    std::string text;
    for (size_t i = 0; i < digits.size(); i += 2)
        text += (i ? ":" : "") + ToLowerAscii(digits.substr(i, 2));
    return text;
}

TCertificateInfo readPem(const std::string& pem) {
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(pem.c_str(), "r"), &fclose);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    return ReadCertificateInfo(certificate.get());
}

TEST(CertificateInfo, ValuesMatchTheOpensslToolsReading) {
    Sandbox sandbox;
    const TestCertificate selfSigned = MakeSelfSignedCertificate(sandbox.Path("self"));
    const TestCertificate chain = MakeCertificateChain(sandbox.Path("chain"));
    for (const std::string& pem : {selfSigned.LeafFile, chain.LeafFile}) {
        SCOPED_TRACE(pem);
        const TCertificateInfo info = readPem(pem);
        EXPECT_EQ(info.Signature, OpenSslSignatureText(pem));
        EXPECT_EQ(info.Fingerprint, pairs(toolValue(pem, "-fingerprint -md5")));
        EXPECT_EQ(info.Fingerprint.size(), 16u * 3 - 1);
        EXPECT_EQ(info.Subject, toolValue(pem, "-subject -nameopt compat"));
        EXPECT_EQ(info.Issuer, toolValue(pem, "-issuer -nameopt compat"));
        EXPECT_EQ(info.SerialNumber, pairs(toolValue(pem, "-serial")));
    }
    const TCertificateInfo leaf = readPem(chain.LeafFile);
    EXPECT_EQ(leaf.Subject, "/CN=127.0.0.1");
    EXPECT_EQ(leaf.Issuer, "/CN=Tolvane Test CA");
    EXPECT_EQ(leaf.SerialNumber, "02");
}

// A site of the test server at `path` over HTTPS.
TKeltroSiteDefinition siteAt(int port, const std::string& path = XmlRpcPeer::Path()) {
    TKeltroSiteDefinition d;
    d.URL = "127.0.0.1" + path;
    d.Port = port;
    d.UseSSL = true;
    return d;
}

class CertificateRequestTest : public ::testing::Test {
protected:
    CertificateRequestTest() { sandbox.UseDatabase(); }

    Sandbox sandbox;
};

TEST_F(CertificateRequestTest, FetchReturnsTheServersOwnCertificateAndTheUserIsAskedOnce) {
    const TestCertificate chain = MakeCertificateChain(sandbox.Path("certs"));
    // The old address redirects to the endpoint: a second handshake with the same server.
    XmlRpcPeer server(sandbox.Path("server"), {"--cert", chain.CertFile, "--key", chain.KeyFile,
                                               "--redirect-from", "/old"});
    for (const std::string& path : {XmlRpcPeer::Path(), std::string("/old")}) {
        SCOPED_TRACE(path);
        const TCertificateFetch fetched = FetchCertificates(siteAt(server.Port(), path));
        EXPECT_FALSE(fetched.Cancelled);
        EXPECT_EQ(fetched.Failure, "");
        // The leaf's values; the CA of the chain is not the one a pin compares.
        ASSERT_EQ(fetched.Certificates.size(), 1u);
        EXPECT_EQ(fetched.Certificates[0].Subject, "/CN=127.0.0.1");
        EXPECT_EQ(fetched.Certificates[0].Signature, OpenSslSignatureText(chain.LeafFile));

        std::vector<TCertificateInfo> asked;
        const TCertificateDecision decision =
            DecideCertificates(fetched, [&](const TCertificateInfo& info) {
                asked.push_back(info);
                return true;
            });
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(decision.CertificateSignature, asked[0].Signature);
        EXPECT_EQ(decision.Failure, "");
    }
    // The requests went to the site's own port and address, and followed the redirect.
    std::vector<std::string> paths;
    for (const RecordedRequest& request : server.Requests())
        paths.push_back(request.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{XmlRpcPeer::Path(), "/old", XmlRpcPeer::Path()}));
}

TEST_F(CertificateRequestTest, GoesThroughTheSitesProxy) {
    const TestCertificate certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    XmlRpcPeer server(sandbox.Path("server"),
                      {"--cert", certificate.CertFile, "--key", certificate.KeyFile});
    HttpProxy proxy(sandbox.Path("proxy"));
    TKeltroSiteDefinition site = siteAt(server.Port());
    site.ProxyServer = "127.0.0.1";
    site.ProxyPort = proxy.Port();
    const TCertificateFetch fetched = FetchCertificates(site);
    ASSERT_EQ(fetched.Certificates.size(), 1u);
    EXPECT_EQ(fetched.Certificates[0].Signature, OpenSslSignatureText(certificate.LeafFile));
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(server.Port())),
              std::string::npos)
        << proxy.Log();
}

TEST_F(CertificateRequestTest, TheDecisionKeepsWhatTheHandshakesWouldHaveKept) {
    const TestCertificate certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    const std::string signature = OpenSslSignatureText(certificate.LeafFile);
    const std::vector<std::string> tls = {"--cert", certificate.CertFile, "--key",
                                          certificate.KeyFile};
    XmlRpcPeer server(sandbox.Path("server"), tls);
    auto withStatus = tls;
    withStatus.insert(withStatus.end(), {"--status", "500"});
    XmlRpcPeer failing(sandbox.Path("failing"), withStatus);
    const int nobody = FreeLoopbackPort();

    const struct {
        const char* what;
        int port;
        bool trust;
        std::string signature; // kept
        std::string failure;   // the start of the error box's text
        size_t asked;
    } cases[] = {
        {"turned down", server.Port(), false, "", "The server's SSL certificate was not trusted.",
         1},
        // Trusted before the request failed: the certificate is still the server's.
        {"trusted, then an HTTP error", failing.Port(), true, signature, "HTTP request failed", 1},
        {"nobody listens", nobody, true, "", "HTTP request failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t asked = 0;
        const TCertificateDecision decision =
            DecideCertificates(FetchCertificates(siteAt(c.port)), [&](const TCertificateInfo&) {
                ++asked;
                return c.trust;
            });
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(decision.CertificateSignature, c.signature);
        EXPECT_EQ(decision.Failure.rfind(c.failure, 0), 0u) << decision.Failure;
    }
    // The fetch asks nothing of the server beyond the plain GET, least of all an XML-RPC call.
    for (const RecordedRequest& request : server.Requests()) {
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.Call, "");
    }
}

TEST_F(CertificateRequestTest, StopEndsTheFetchInTheHandshakeOrBeforeIt) {
    // Connected, but the server never sends its part of the TLS handshake.
    SilentServer silent;
    const StoppableCheck fetch = [&](std::stop_token stop) {
        const TCertificateFetch fetched = FetchCertificates(siteAt(silent.Port()), stop);
        return CheckEnd{fetched.Cancelled, !fetched.Certificates.empty(), fetched.Failure};
    };
    ExpectStoppedWhileBlocked(fetch, [&] { return silent.Accept(); });
    ExpectStoppedBeforehand(fetch);
    EXPECT_FALSE(silent.Accept(std::chrono::milliseconds(100))) << "a stopped fetch connected";
}

} // namespace
} // namespace tlv::test
