/*
 * Tests the XML-RPC caller against a local peer process it really talks to, checking the exact
 * request document and headers, how the address is written, log masking and size limits, failure
 * and redirect handling, certificate pinning and proxy use. Each test starts an XmlRpcPeer in its
 * own sandbox folder, points the fixture's caller at it with aim, calls, and then checks what the
 * peer recorded and the lines the caller logged. Within a test the caller keeps its settings
 * across calls, so a later call inherits masks, SSL and proxy fields set for an earlier one.
 */
#include "RemoteTestSupport.h"
#include "common/HttpProxy.h"
#include "common/Sandbox.h"
#include "remote/CertificatePin.h"
#include "remote/XmlRpcCall.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <set>

namespace tlv {
namespace {

using test::XmlRpcPeer;

// The fixture collects every line the caller logs into `log`, in order, so tests can compare lines
// by index.
class XmlRpcCall : public testing::Test {
protected:
    void SetUp() override {
        // The hook is set before any call, so the first logged line, the outgoing request, lands
        // at log[0].
        caller.OnLog = [this](const std::string& line) { log.push_back(line); };
    }

    // Sets only the host, path and port. UseSSL, the pin and the proxy fields stay as the test
    // left them, so those are set after aiming.
    void aim(const XmlRpcPeer& peer, const std::string& path = XmlRpcPeer::Path()) {
        caller.Host = "127.0.0.1";
        caller.Path = path;
        caller.Port = peer.Port();
    }

    // A call with no parameters; the peers in these tests answer it with the string "2.1".
    TResult getAPI() {
        TFunction function;
        function.SetMethodName("keltro.getAPI");
        return caller.Call(function);
    }

    // Substring search over all logged lines, for messages whose position in the log the test does
    // not fix.
    bool logged(const std::string& fragment) const {
        for (const auto& line : log)
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    // Peers are created under sandbox.Path(name); loops pass the case name so that each case's
    // peer gets a folder of its own.
    test::Sandbox sandbox;
    TCaller caller;
    std::vector<std::string> log;
};

// One call must reach the peer as exactly one request whose body is byte-for-byte the function's
// document. The header names are compared as a whole set, so any added or missing header fails the
// test.
TEST_F(XmlRpcCall, SendsExactlyTheDocumentAndHeaders) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    aim(peer);
    TFunction function;
    function.SetMethodName("keltro.getFilename");
    function.AddString("admin");
    function.AddString("s3cret");
    function.AddInteger(1);
    const std::string document = function.Document();

    const TResult result = caller.Call(function);
    EXPECT_EQ(result.GetString(), "site-www.example.com-20240301-101500.kta");
    // Call empties the function's method name once the reply is decoded; code that reuses a
    // TFunction must set the name again.
    EXPECT_TRUE(function.MethodName().empty()) << "cleared after a decoded reply";

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/remote/index.php");
    EXPECT_EQ(request.Version, "HTTP/1.0");
    EXPECT_EQ(request.Body, document);
    std::set<std::string> names;
    for (const auto& header : request.Headers)
        names.insert(header.first);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length",
                                            "User-Agent", "Accept-Charset"}));
    // The port appears in Host because the peer is not on port 80.
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(request.Header("Accept"), "*/*");
    EXPECT_EQ(request.Header("Content-Type"), "text/xml");
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(document.size()));
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/5.0 (Windows; U; Windows NT 6.1; en; "
                                            "rv:1.9.1.7) Gecko/20091221 Firefox/3.5.7 GTB6");
    EXPECT_EQ(request.Header("Accept-Charset"), "UTF-8,ISO-8859-1,US-ASCII");
}

// The port is left out only for plain http on port 80; https always writes it, even on 80 or 443.
TEST(XmlRpcAddress, PortIsWrittenExceptForPlainHttpOn80) {
    struct Case {
        bool ssl;
        int port;
        const char* expected;
    };
    const Case cases[] = {
        {false, 80, "http://example.com/remote/index.php"},
        {false, 443, "http://example.com:443/remote/index.php"},
        {false, 8080, "http://example.com:8080/remote/index.php"},
        {true, 443, "https://example.com:443/remote/index.php"},
        {true, 80, "https://example.com:80/remote/index.php"},
    };
    for (const auto& c : cases) {
        TCaller caller;
        caller.Host = "example.com";
        caller.Path = "/remote/index.php";
        caller.UseSSL = c.ssl;
        caller.Port = c.port;
        EXPECT_EQ(caller.Address(), c.expected);
    }
    // With path and port left unset, the address is only the scheme and the host.
    TCaller bare;
    bare.Host = "example.com";
    EXPECT_EQ(bare.Address(), "http://example.com");
}

// Both masks apply to the request and to the reply. The password is checked in its raw form and in
// its XML-escaped form, since the request document carries it escaped.
TEST_F(XmlRpcCall, LogMasksUserAndPasswordAlsoInTheirEscapedForm) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--password", "p&ss<word", "--fault",
                                           "keltro.getFilename:403:No access for admin"});
    aim(peer);
    caller.LogMaskUser = "admin";
    caller.LogMaskPassword = "p&ss<word";
    TFunction function;
    function.SetMethodName("keltro.getFilename");
    function.AddString("admin");
    function.AddString("p&ss<word");
    function.AddInteger(1);
    const TResult result = caller.Call(function);
    EXPECT_EQ(test::Describe(result), "error 403:No access for admin");

    // log[0] is the request prefixed "POST: " and log[1] the reply prefixed "GOT:  ".
    ASSERT_GE(log.size(), 2u);
    // Both string parameters, user and password, become **** while the integer is left alone.
    EXPECT_EQ(log[0], "POST: <?xml version=\"1.0\"?><methodCall>   <methodName>keltro.getFilename"
                      "</methodName>   <params>   <param><value><string>****</string></value>"
                      "   </param>   <param><value><string>****</string></value>   </param>"
                      "   <param><value><int>1</int></value>   </param>   </params></methodCall>");
    EXPECT_EQ(log[1].rfind("GOT:  <?xml", 0), 0u);
    // The user name inside the server's fault text is masked as well.
    EXPECT_NE(log[1].find("No access for ****"), std::string::npos);
    for (const auto& line : log) {
        EXPECT_EQ(line.find("admin"), std::string::npos) << line;
        EXPECT_EQ(line.find("p&amp;ss"), std::string::npos) << line;
    }

    // A server that quotes the request in its fault escapes our escaped password once more.
    log.clear();
    // This peer answers with a fault that quotes the request document, so the password reaches the
    // log escaped twice.
    XmlRpcPeer echo(sandbox.Path("echo"),
                    {"--password", "p&ss<word", "--echo-fault", "keltro.getFilename"});
    aim(echo);
    // The name and parameters are set again on the same function before this call.
    function.SetMethodName("keltro.getFilename");
    function.AddString("admin");
    function.AddString("p&ss<word");
    function.AddInteger(1);
    EXPECT_EQ(caller.Call(function).ErrorCode(), -32700);
    ASSERT_GE(log.size(), 2u);
    // The mask was applied to the twice-escaped form, with the tags around it escaped too.
    EXPECT_NE(log[1].find("&lt;string&gt;****&lt;/string&gt;"), std::string::npos) << log[1];
    for (const auto& line : log)
        for (const char* form : {"p&ss", "p&amp;ss", "ss&lt;word", "ss&amp;lt;word", "word"})
            EXPECT_EQ(line.find(form), std::string::npos) << form << " in " << line;

    // A blank user name is not a mask: it would blank out every space of the log.
    log.clear();
    // LogMaskPassword is still set from above; getAPI sends no credentials, so only the blank user
    // mask is under test.
    caller.LogMaskUser = " ";
    getAPI();
    ASSERT_FALSE(log.empty());
    // The three-space indentation survives, which shows that the blank mask was ignored.
    EXPECT_NE(log[0].find("   <methodName>"), std::string::npos);
}

// Both a bad HTTP status and a dropped connection log four lines in a fixed order: the request,
// the reason, an empty GOT line and the zero-length note. The returned error then appends the
// cause to the empty-response message.
TEST_F(XmlRpcCall, FailedExchangesEndInEmptyReplyError) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string failure; // a fragment of the log line that tells why
        std::string cause;   // what the error's message adds
    };
    const std::vector<Case> cases = {
        {"http error status",
         {"--status", "500"},
         "returned error: 500",
         "The requested URL returned error: 500"},
        {"dropped connection",
         {"--drop", "keltro.getAPI"},
         "HTTP request failed: ",
         "Empty reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlRpcPeer peer(sandbox.Path(c.name), c.options);
        aim(peer);
        log.clear();
        EXPECT_EQ(test::Describe(getAPI()),
                  "error 600:The xml-rpc server returned a empty response: " + c.cause);
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].rfind("POST: ", 0), 0u);
        EXPECT_EQ(log[1].rfind("Oops! ", 0), 0u);
        EXPECT_NE(log[1].find(c.failure), std::string::npos) << log[1];
        EXPECT_EQ(log[2], "GOT:  ");
        EXPECT_EQ(log[3], "Oops! Got zero-length XML-RPC response from the server.");
    }

    // Nobody listening.
    caller.Host = "127.0.0.1";
    // A loopback port that nobody listens on. Only logged() is used here, because this case's line
    // positions are not checked.
    caller.Port = test::FreeLoopbackPort();
    log.clear();
    EXPECT_EQ(getAPI().ErrorCode(), kXmlRpcEmptyReply);
    EXPECT_TRUE(logged("Oops! HTTP request failed: "));
}

// A reply that is not XML is logged once as the raw GOT line and once more after the invalid-reply
// note.
TEST_F(XmlRpcCall, ReplyThatIsNotXmlIsLoggedTwice) {
    sandbox.WriteFile("html.txt", "<HTML><BODY>Site offline</BODY></HTML>");
    XmlRpcPeer peer(sandbox.Path("peer"),
                    {"--reply", "keltro.getAPI=" + sandbox.Path("html.txt").string()});
    aim(peer);
    EXPECT_EQ(test::Describe(getAPI()), "error 601:Invalid payload received from xml-rpc server");
    // This takes the last three lines and expects at least three to be logged.
    const std::vector<std::string> tail(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"GOT:  <HTML><BODY>Site offline</BODY></HTML>",
                                              "Oops! Got invalid XML-RPC reponse from the server.",
                                              "GOT:  <HTML><BODY>Site offline</BODY></HTML>"}));
}

// The peer redirects /old/index.php to its default path. The second request must still be a POST
// carrying the same body.
TEST_F(XmlRpcCall, RedirectsAreFollowedAsPost) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--redirect-from", "/old/index.php"});
    aim(peer, "/old/index.php");
    EXPECT_EQ(getAPI().GetString(), "2.1");
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Path, "/remote/index.php");
    EXPECT_EQ(requests[1].Body, requests[0].Body);
}

// The credentials travel in the request body: a redirect to another server would hand them over.
TEST_F(XmlRpcCall, RedirectToAnotherAddressIsRefused) {
    // This peer listens on a different loopback address, so only the host differs. otherPort
    // differs only in its port.
    XmlRpcPeer otherHost(sandbox.Path("other-host"), {"--host", "127.0.0.2"});
    XmlRpcPeer otherPort(sandbox.Path("other-port"));
    struct Case {
        const char* name;
        std::string target;
        const XmlRpcPeer* receiver;
    };
    const std::vector<Case> cases = {
        {"another host", "http://127.0.0.2:" + std::to_string(otherHost.Port()) + "/remote/",
         &otherHost},
        {"another port", "http://127.0.0.1:" + std::to_string(otherPort.Port()) + "/remote/",
         &otherPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlRpcPeer peer(sandbox.Path(c.name), {"--redirect-to", c.target});
        aim(peer);
        caller.LogMaskPassword = "s3cret";
        TFunction function;
        function.SetMethodName("keltro.getFilename");
        function.AddString("admin");
        function.AddString("s3cret");
        function.AddInteger(1);
        const TResult result = caller.Call(function);
        EXPECT_EQ(result.ErrorCode(), kXmlRpcEmptyReply);
        EXPECT_EQ(result.GetErrorString(),
                  "The xml-rpc server returned a empty response: The server redirected the "
                  "request to another address, " +
                      c.target + "; correct the site's address if the service has moved there");
        // Only the redirecting peer was contacted; the redirect target recorded nothing.
        EXPECT_EQ(peer.Requests().size(), 1u);
        EXPECT_TRUE(c.receiver->Requests().empty()) << "the credentials went to " << c.target;
    }
}

// The peer redirects its own path to itself. Eleven requests are the first one plus the ten
// redirects followed before the caller gives up.
TEST_F(XmlRpcCall, RedirectsEndAfterTen) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--redirect-from", XmlRpcPeer::Path()});
    aim(peer);
    EXPECT_EQ(test::Describe(getAPI()), "error 600:The xml-rpc server returned a empty response: "
                                        "Maximum (10) redirects followed");
    EXPECT_EQ(peer.Requests().size(), 11u);
}

// A server that never finishes a backup answers every step: logged whole, its replies would
// make the log grow without bound.
TEST_F(XmlRpcCall, LoggedReplyIsCutAt64KiB) {
    // The password straddles the cut, so a cut before masking would leave its first half.
    const std::string head = "<?xml version=\"1.0\"?>\n<methodResponse><params><param>"
                             "<value><string>";
    const size_t cutAt = TCaller::kMaxLoggedReplyBytes;
    // The x's end at byte cutAt-3, so "s3cret" spans cutAt-3 to cutAt+3 and straddles the cut.
    std::string text = head + std::string(cutAt - head.size() - 3, 'x') + "s3cret";
    // Pads the text up to 60 bytes short of 1 MiB before the closing tags are added.
    text += std::string((1 << 20) - text.size() - 60, 'y');
    const std::string reply = text + "</string></value></param></params></methodResponse>\n";
    sandbox.WriteFile("big.xml", reply);
    XmlRpcPeer peer(sandbox.Path("peer"),
                    {"--reply", "keltro.getAPI=" + sandbox.Path("big.xml").string()});
    aim(peer);
    caller.LogMaskPassword = "s3cret";
    // The reply is decoded from the whole transfer; only the logged copy is cut.
    EXPECT_EQ(getAPI().GetString().size(), text.size() - head.size()) << "decoded whole";
    ASSERT_EQ(log.size(), 2u);
    const std::string marker = " ... [cut: " + std::to_string(reply.size()) + " bytes in all]";
    // The line holds the 6-byte "GOT:  " prefix, exactly cutAt reply bytes, and the marker giving
    // the uncut reply size.
    EXPECT_EQ(log[1].size(), 6 + cutAt + marker.size());
    // Masking runs first and turns s3cret into **** starting at cutAt-3. The cut at cutAt keeps
    // three of the asterisks, so the line ends "xx***" before the marker.
    EXPECT_EQ(log[1].substr(6 + cutAt - 5), "xx***" + marker);

    // A reply within the limit is logged whole.
    log.clear();
    XmlRpcPeer small(sandbox.Path("small"));
    aim(small);
    getAPI();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].find("[cut:"), std::string::npos);
    EXPECT_NE(log[1].find("<string>2.1</string>"), std::string::npos);
}

// A reply of 2 MiB of x's against a 1 MiB limit. The transfer is aborted and ends in the
// empty-reply error, and the log states the limit in MiB.
TEST_F(XmlRpcCall, OversizedReplyIsCutOff) {
    std::string big =
        test::Response("<value><string>" + std::string(2 << 20, 'x') + "</string></value>");
    sandbox.WriteFile("big.xml", big);
    XmlRpcPeer peer(sandbox.Path("peer"),
                    {"--reply", "keltro.getAPI=" + sandbox.Path("big.xml").string()});
    aim(peer);
    caller.MaxReplyBytes = size_t{1} << 20;
    EXPECT_EQ(getAPI().ErrorCode(), kXmlRpcEmptyReply);
    EXPECT_TRUE(logged("Oops! The server's reply is larger than 1 MiB; transfer aborted."));
}

// The peer keeps silent with a 1-second inactivity limit. The 12-second bound leaves room for the
// averaging described below.
TEST_F(XmlRpcCall, SilentServerHitsTheInactivityLimit) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--slow", "keltro.getAPI:1:20"});
    aim(peer);
    caller.InactivitySeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getAPI().ErrorCode(), kXmlRpcEmptyReply);
    // The transfer speed is averaged over the last few seconds, so the request's own bytes
    // keep a silent transfer alive for a moment beyond the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_TRUE(logged("Oops! HTTP request failed: "));
}

// ---- Certificate pin --------------------------------------------------------------------

std::string signatureFromFile(const std::string& pem) {
    // An empty string results if the file cannot be opened.
    FILE* file = std::fopen(pem.c_str(), "r");
    if (!file)
        return {};
    // Only the first certificate in the PEM file is read.
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const std::string text = CertificateSignatureText(certificate);
    X509_free(certificate);
    return text;
}

TEST(CertificateSignature, MatchesWhatOpenSslPrints) {
    const auto& certificate = test::SelfSignedCertificate();
    const std::string expected = test::OpenSslSignatureText(certificate.LeafFile);
    // The text is the signature's bytes in two hex digits each, with one separator between them:
    // 256×2+255 = 767 = 256×3−1 characters.
    ASSERT_EQ(expected.size(), 256u * 3 - 1); // RSA 2048: 256 bytes
    EXPECT_EQ(signatureFromFile(certificate.LeafFile), expected);
}

// Used to show that the pin comparison is case-sensitive: the upper-cased pin is a mismatch.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The stored pin alone decides whether the server is accepted. A self-signed certificate passes
// when its pin matches, while a chain is judged only by its leaf, so the CA's pin is refused. An
// empty pin gets its own message.
TEST_F(XmlRpcCall, PinDecidesAloneOverTheLeafCertificate) {
    const auto& self = test::SelfSignedCertificate();
    const auto& chain = test::ChainCertificate();
    const std::string selfPin = test::OpenSslSignatureText(self.LeafFile);
    const std::string leafPin = test::OpenSslSignatureText(chain.LeafFile);
    const std::string caPin = test::OpenSslSignatureText(chain.CaFile);
    std::string flipped = selfPin;
    // Swapping '0' and '1' in the first digit makes the pin differ whatever that digit was.
    flipped[0] = flipped[0] == '0' ? '1' : '0';

    const char* mismatch = "Oops! The server's SSL certificate was rejected: its signature does "
                           "not match the certificate signature stored for this site.";
    const char* unset = "Oops! The server's SSL certificate was rejected: no certificate "
                        "signature is stored for this site.";
    struct Case {
        const char* name;
        const test::TestCertificate* server;
        std::string pin;
        const char* rejection; // null: accepted
    };
    const std::vector<Case> cases = {
        {"matching self-signed", &self, selfPin, nullptr},
        {"one digit differs", &self, flipped, mismatch},
        {"upper case", &self, upper(selfPin), mismatch},
        {"empty pin", &self, "", unset},
        {"leaf of a chain", &chain, leafPin, nullptr},
        {"CA of the chain", &chain, caPin, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlRpcPeer peer(sandbox.Path(c.name),
                        {"--cert", c.server->CertFile, "--key", c.server->KeyFile});
        aim(peer);
        caller.UseSSL = true;
        caller.CertificateSignature = c.pin;
        log.clear();
        const TResult result = getAPI();
        if (!c.rejection) {
            EXPECT_EQ(test::Describe(result), "string:\"2.1\"");
        } else {
            EXPECT_EQ(result.ErrorCode(), kXmlRpcEmptyReply);
            ASSERT_GE(log.size(), 2u);
            // The rejection reason is the line right after the request line.
            EXPECT_EQ(log[1], c.rejection);
            // The certificate is refused before any request body is sent.
            EXPECT_TRUE(peer.Requests().empty()) << "nothing may be sent to a rejected server";
        }
    }
}

// ---- HTTP proxy -------------------------------------------------------------------------

TEST_F(XmlRpcCall, ProxyWithBasicAuthentication) {
    // The proxy demands these credentials. The first call, made without basic authentication, gets
    // 407 and never reaches the peer.
    test::HttpProxy proxy(sandbox.Path("proxy"), "proxyuser", "proxy-pass");
    XmlRpcPeer peer(sandbox.Path("peer"));
    aim(peer);
    caller.ProxyServer = "127.0.0.1";
    caller.ProxyPort = proxy.Port();
    caller.ProxyUsername = "proxyuser";
    caller.ProxyPassword = "proxy-pass";

    // Credentials are only sent with basic authentication switched on.
    EXPECT_EQ(getAPI().ErrorCode(), kXmlRpcEmptyReply);
    EXPECT_TRUE(logged("returned error: 407"));
    EXPECT_TRUE(peer.Requests().empty());

    caller.BasicAuthentication = true;
    EXPECT_EQ(getAPI().GetString(), "2.1");
    // Plain HTTP goes through the proxy as a POST to the full URL.
    EXPECT_NE(proxy.Log().find("POST http://127.0.0.1:" + std::to_string(peer.Port()) +
                               "/remote/index.php"),
              std::string::npos);
    ASSERT_EQ(peer.Requests().size(), 1u);
    // The Proxy-Authorization header is meant for the proxy only and must be absent from what the
    // peer receives.
    EXPECT_EQ(peer.Requests()[0].Header("Proxy-Authorization"), "")
        << "the proxy's credentials must not reach the site";
}

// HTTPS goes through the proxy as a CONNECT tunnel to host:port, and the pin is still checked on
// the certificate that arrives through the tunnel.
TEST_F(XmlRpcCall, HttpsThroughTheProxyTunnel) {
    const auto& certificate = test::SelfSignedCertificate();
    test::HttpProxy proxy(sandbox.Path("proxy"), "proxyuser", "secret");
    XmlRpcPeer peer(sandbox.Path("peer"),
                    {"--cert", certificate.CertFile, "--key", certificate.KeyFile});
    aim(peer);
    caller.UseSSL = true;
    caller.CertificateSignature = test::OpenSslSignatureText(certificate.LeafFile);
    caller.ProxyServer = "127.0.0.1";
    caller.ProxyPort = proxy.Port();
    caller.ProxyUsername = "proxyuser";
    caller.ProxyPassword = "secret";
    caller.BasicAuthentication = true;
    EXPECT_EQ(getAPI().GetString(), "2.1");
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(peer.Port())),
              std::string::npos);
}

} // namespace
} // namespace tlv
