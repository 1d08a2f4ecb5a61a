// The connection probe's network checks against the remote API test server, and their stop
// against a server that leaves them waiting.

#include "common/FtpServers.h"
#include "common/HttpProxy.h"
#include "common/Sandbox.h"
#include "common/StopChecks.h"
#include "common/TestCertificates.h"
#include "common/XmlRpcPeer.h"
#include "remote/ConnectionProbe.h"

#include <gtest/gtest.h>

namespace tlv::test {
namespace {

// Fixture for the probe tests: each test gets its own sandbox, on which the constructor calls
// UseDatabase before any test body runs, and helpers that split what the remote API test server
// recorded into XML-RPC method names and plain GET paths.
class ConnectionProbeTest : public ::testing::Test {
protected:
    ConnectionProbeTest() { sandbox.UseDatabase(); }

    // Builds a probe for site "alpha" with the test server's own user and password; tests then
    // change single fields (name, password, proxy settings) so that one particular check fails or
    // takes another path.
    TConnectionProbe Probe(const std::string& address) const {
        TConnectionProbe probe;
        probe.SiteName = "alpha";
        probe.Address = address;
        probe.Username = XmlRpcPeer::User();
        probe.Password = XmlRpcPeer::Password();
        return probe;
    }

    // The XML-RPC methods called, without the plain GETs.
    static std::vector<std::string> Calls(const XmlRpcPeer& server) {
        // Entries of the server's call list that are empty are dropped, so only the method names
        // remain, in the order they arrived.
        std::vector<std::string> calls;
        for (const std::string& call : server.Calls())
            if (!call.empty())
                calls.push_back(call);
        return calls;
    }

    // Paths of the GET requests in the order the server received them; they show which candidate
    // addresses discovery tried.
    static std::vector<std::string> GetPaths(const XmlRpcPeer& server) {
        std::vector<std::string> paths;
        for (const RecordedRequest& request : server.Requests())
            if (request.Method == "GET")
                paths.push_back(request.Path);
        return paths;
    }

    Sandbox sandbox;
};

// The typed address has an upper-case scheme and path and a trailing slash. The expected URL is
// lower-cased, has no scheme or port, and has the service path added, so Validate normalises the
// address and finds the endpoint below it. The port must be the typed one, not 80.
TEST_F(ConnectionProbeTest, ValidateFindsTheEndpointAndLogsInOnTheTypedPort) {
    // The server listens on a port of its own: checks sent to the scheme's standard port would
    // not reach it.
    XmlRpcPeer server(sandbox.Path("server"), {"--path", "/joomla/xmlrpc/index.php"});
    TConnectionProbe probe =
        Probe("HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/Joomla/");
    std::vector<std::string> operations;
    probe.OnOperation = [&](const std::string& key) { operations.push_back(key); };

    const TProbeResult result = probe.Validate();

    ASSERT_TRUE(result.Passed) << result.MessageKey << " " << result.FailureText;
    EXPECT_EQ(probe.URL, "127.0.0.1/joomla/xmlrpc/index.php");
    EXPECT_EQ(probe.Port, server.Port());
    EXPECT_FALSE(probe.UseSSL);
    EXPECT_EQ(GetPaths(server),
              (std::vector<std::string>{"/joomla", "/joomla", "/joomla/xmlrpc/index.php"}));
    EXPECT_EQ(Calls(server), (std::vector<std::string>{"keltro.getAPI", "keltro.getProfiles"}));
    // Each check reports its key as it starts and an empty key when it ends; the plug-in and login
    // checks are reported back to back, with one empty key after both.
    EXPECT_EQ(operations,
              (std::vector<std::string>{"TXT_NS_OP_CHECKCONNECT", "", "TXT_NS_OP_CHECKXMLRPC", "",
                                        "TXT_NS_OP_CHECKPLUGIN", "TXT_NS_OP_CHECKLOGIN", ""}));
}

TEST_F(ConnectionProbeTest, DiscoveryAcceptsOnlyADocumentThatBeginsWithXml) {
    // The first two candidates answer with XML that does not count: a blank line ahead of the
    // declaration, and an XHTML page. The third is the service.
    sandbox.WriteFile("blank.xml", "\n<?xml version=\"1.0\"?>\n<methodResponse/>\n");
    sandbox.WriteFile("xhtml.xml", "<?xml version=\"1.0\"?>\n<html><body>Hi</body></html>\n");
    // Each "--get path=file" makes the server answer a GET on that path with the file's contents.
    // The service itself sits at /site/xmlrpc, so the URL must end there and not at either decoy.
    XmlRpcPeer server(sandbox.Path("server"),
                      {"--path", "/site/xmlrpc", "--get",
                       "/site=" + sandbox.Path("blank.xml").string(), "--get",
                       "/site/xmlrpc/index.php=" + sandbox.Path("xhtml.xml").string()});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

    TConnectionProbe probe = Probe(base + "/site");
    // ParseAddress has to run first: CheckXMLRPC works on the parsed address and does not parse it
    // itself.
    ASSERT_TRUE(probe.ParseAddress().Passed);
    ASSERT_TRUE(probe.CheckXMLRPC().Passed);
    EXPECT_EQ(probe.URL, "127.0.0.1/site/xmlrpc");

    // An address that is the service already gets no suffix.
    TConnectionProbe direct = Probe(base + "/site/xmlrpc");
    ASSERT_TRUE(direct.ParseAddress().Passed);
    ASSERT_TRUE(direct.CheckXMLRPC().Passed);
    EXPECT_EQ(direct.URL, "127.0.0.1/site/xmlrpc");

    // No candidate answers with XML.
    TConnectionProbe nowhere = Probe(base + "/elsewhere");
    ASSERT_TRUE(nowhere.ParseAddress().Passed);
    const TProbeResult result = nowhere.CheckXMLRPC();
    EXPECT_FALSE(result.Passed);
    EXPECT_EQ(result.MessageKey, "ERR_NS_OP_CHECKXMLRPC");
    // When discovery fails, the URL stays the parsed address and no candidate suffix is left on
    // it.
    EXPECT_EQ(nowhere.URL, "127.0.0.1/elsewhere");
}

// Each case breaks exactly one step, and Validate must stop at that step with its own key. The
// blank name is only spaces and must fail before any request is sent. "nothing listens" points the
// probe at a free loopback port, so the connection is refused. The plug-in case faults
// keltro.getAPI, and the wrong password fails only the login.
TEST_F(ConnectionProbeTest, EachFailureEndsTheSequenceWithItsOwnMessage) {
    struct Case {
        const char* what;
        std::vector<std::string> serverOptions;
        std::string name;
        std::string password;
        bool serverDown;
        const char* key;
    } cases[] = {
        {"blank name", {}, "  ", XmlRpcPeer::Password(), false, "ERR_NS_NONAMEGIVEN"},
        {"nothing listens", {}, "alpha", XmlRpcPeer::Password(), true, "ERR_NS_OP_CHECKCONNECT"},
        {"no plug-in",
         {"--fault", "keltro.getAPI:-32601:Unknown method"},
         "alpha",
         XmlRpcPeer::Password(),
         false,
         "ERR_NS_OP_CHECKPLUGIN"},
        {"wrong password", {}, "alpha", "wrong", false, "ERR_NS_OP_CHECKLOGIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = c.serverOptions;
        options.insert(options.end(), {"--path", "/xmlrpc/index.php"});
        // Every case starts its own server in a folder named after the case, even "nothing
        // listens", whose probe then goes to another port.
        XmlRpcPeer server(sandbox.Path(std::string("server-") + c.what), options);
        const int port = c.serverDown ? FreeLoopbackPort() : server.Port();
        TConnectionProbe probe = Probe("http://127.0.0.1:" + std::to_string(port));
        probe.SiteName = c.name;
        probe.Password = c.password;
        const TProbeResult result = probe.Validate();
        EXPECT_FALSE(result.Passed);
        EXPECT_EQ(result.MessageKey, c.key);
        // Only the connection failure carries text from the network layer; "onnect" matches both
        // "Connect" and "connect".
        if (std::string(c.key) == "ERR_NS_OP_CHECKCONNECT") {
            EXPECT_NE(result.FailureText.find("onnect"), std::string::npos) << result.FailureText;
        } else {
            EXPECT_TRUE(result.FailureText.empty());
        }
        if (std::string(c.key) == "ERR_NS_NONAMEGIVEN") {
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

// An ftp scheme is turned down while the address is parsed, so nothing reaches the server even
// though it listens on that very port.
TEST_F(ConnectionProbeTest, AnInvalidSchemeRunsNoNetworkCheck) {
    XmlRpcPeer server(sandbox.Path("server"));
    TConnectionProbe probe = Probe("ftp://127.0.0.1:" + std::to_string(server.Port()));
    const TProbeResult result = probe.Validate();
    EXPECT_EQ(result.MessageKey, "ERR_NS_INVALIDPROTOCOL");
    EXPECT_TRUE(server.Requests().empty());
}

// The server has a self-signed certificate, yet the plug-in and login calls pass. The signature
// the probe recorded must equal OpenSSL's text for the leaf certificate.
TEST_F(ConnectionProbeTest, OverHttpsTheCapturedCertificateLetsThePluginAndLoginChecksPass) {
    const TestCertificate certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    XmlRpcPeer server(sandbox.Path("server"), {"--path", "/xmlrpc/index.php", "--cert",
                                               certificate.CertFile, "--key", certificate.KeyFile});
    TConnectionProbe probe = Probe("https://127.0.0.1:" + std::to_string(server.Port()));
    const TProbeResult result = probe.Validate();
    ASSERT_TRUE(result.Passed) << result.MessageKey << " " << result.FailureText;
    EXPECT_TRUE(probe.UseSSL);
    EXPECT_EQ(probe.URL, "127.0.0.1/xmlrpc/index.php");
    EXPECT_EQ(probe.CertificateSignature, OpenSslSignatureText(certificate.LeafFile));
    EXPECT_EQ(Calls(server), (std::vector<std::string>{"keltro.getAPI", "keltro.getProfiles"}));
}

TEST_F(ConnectionProbeTest, EveryCheckGoesThroughTheProxyWithItsLogin) {
    XmlRpcPeer server(sandbox.Path("server"), {"--path", "/xmlrpc/index.php"});
    HttpProxy proxy(sandbox.Path("proxy"), "proxyuser", "proxypass");
    TConnectionProbe probe = Probe("http://127.0.0.1:" + std::to_string(server.Port()));
    probe.ProxyServer = "127.0.0.1";
    probe.ProxyPort = proxy.Port();
    probe.ProxyUsername = "proxyuser";
    probe.ProxyPassword = "proxypass";

    // The first run has no proxy login, so the proxy refuses the connect check and the server sees
    // no request. The second run sends the login and everything passes.
    probe.BasicAuthentication = false; // the proxy turns the checks down without the login
    EXPECT_EQ(probe.Validate().MessageKey, "ERR_NS_OP_CHECKCONNECT");
    EXPECT_TRUE(server.Requests().empty());

    probe.BasicAuthentication = true;
    const TProbeResult result = probe.Validate();
    ASSERT_TRUE(result.Passed) << result.MessageKey << " " << result.FailureText;
    EXPECT_EQ(Calls(server), (std::vector<std::string>{"keltro.getAPI", "keltro.getProfiles"}));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    // The proxy logs each request line in absolute form, with scheme, host and port; that is how a
    // client talks to a proxy, so finding it proves the call went through the proxy.
    EXPECT_NE(proxy.Log().find("GET " + base + "/xmlrpc/index.php"), std::string::npos)
        << proxy.Log();
}

// One check of a probe for `address`, run as a window runs it: on a copy, with a stop token.
StoppableCheck probeCheck(const std::string& address,
                          TProbeResult (TConnectionProbe::*check)(std::stop_token)) {
    // Captures the address and the member pointer by value, so every run builds a fresh probe. The
    // result is mapped to CheckEnd as cancelled, passed and message.
    return [address, check](std::stop_token stop) {
        TConnectionProbe probe;
        probe.SiteName = "alpha";
        probe.Address = address;
        probe.Username = XmlRpcPeer::User();
        probe.Password = XmlRpcPeer::Password();
        // The network checks run on the parsed address; Validate parses it itself.
        if (check != &TConnectionProbe::Validate)
            probe.ParseAddress();
        const TProbeResult result = (probe.*check)(stop);
        return CheckEnd{result.Cancelled, result.Passed, result.Message()};
    };
}

// SilentServer accepts TCP connections but never writes, so an http check waits for a reply and an
// https check waits in the TLS handshake. ExpectStoppedWhileBlocked gets silent.Accept, which
// returns true once the check's connection has been taken.
TEST_F(ConnectionProbeTest, StopEndsEachCheckWhereverItWaits) {
    // Connected, but no reply comes, nor the server's part of a TLS handshake.
    SilentServer silent;
    const std::string http = "http://127.0.0.1:" + std::to_string(silent.Port());
    const std::string https = "https://127.0.0.1:" + std::to_string(silent.Port());
    const struct {
        const char* where;
        StoppableCheck check;
    } cases[] = {
        {"Validate, CheckConnect's reply", probeCheck(http, &TConnectionProbe::Validate)},
        {"Validate, CheckConnect's TLS handshake", probeCheck(https, &TConnectionProbe::Validate)},
        {"CheckXMLRPC, a candidate's reply", probeCheck(http, &TConnectionProbe::CheckXMLRPC)},
        {"CheckXMLRPC, TLS handshake", probeCheck(https, &TConnectionProbe::CheckXMLRPC)},
        {"CheckPlugin, the call's reply", probeCheck(http, &TConnectionProbe::CheckPlugin)},
        {"CheckPlugin, TLS handshake", probeCheck(https, &TConnectionProbe::CheckPlugin)},
        {"CheckLogin, the call's reply", probeCheck(http, &TConnectionProbe::CheckLogin)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ExpectStoppedWhileBlocked(c.check, [&] { return silent.Accept(); });
    }
}

// A stop requested before the check starts must end all five checks, CheckConnect included,
// without a connection. After all of them, Accept must wait its 100 ms with nothing pending.
TEST_F(ConnectionProbeTest, StopRequestedBeforeTheCheckContactsNobody) {
    SilentServer silent;
    const std::string https = "https://127.0.0.1:" + std::to_string(silent.Port());
    for (auto check : {&TConnectionProbe::Validate, &TConnectionProbe::CheckConnect,
                       &TConnectionProbe::CheckXMLRPC, &TConnectionProbe::CheckPlugin,
                       &TConnectionProbe::CheckLogin})
        ExpectStoppedBeforehand(probeCheck(https, check));
    EXPECT_FALSE(silent.Accept(std::chrono::milliseconds(100))) << "a stopped check connected";
}

} // namespace
} // namespace tlv::test
