/*
 * Tests call TConnectorXMLRPC operations directly on the test thread against the XmlRpcPeer test
 * server. The peer either gives its usual replies or returns, for one method, a whole reply
 * document written by serve. Small helpers nest XML-RPC value fragments to build those documents.
 * Passing checks show where results land: in fields such as APIVersion, Parts, Backups and
 * Response. Failing checks show that every failure surfaces as an EKTLayerException carrying the
 * underlying message and leaves earlier results in place. The log lines of load and exchange are
 * captured through OnLog, which is set in SetUp.
 */
#include "RemoteTestSupport.h"
#include "common/HttpProxy.h"
#include "common/Sandbox.h"
#include "remote/XMLRPCConnector.h"
#include "storage/Translate.h"

#include <gtest/gtest.h>

namespace tlv {
namespace {

using test::XmlRpcPeer;

// The builders nest: str("a") gives "<value><string>a</string></value>", and structOf and arrayOf
// wrap already-built values.
std::string value(const std::string& inner) {
    return "<value>" + inner + "</value>";
}
std::string member(const std::string& name, const std::string& inner) {
    return "<member><name>" + name + "</name>" + inner + "</member>";
}
std::string str(const std::string& text) {
    return value("<string>" + text + "</string>");
}
std::string integer(int number) {
    return value("<int>" + std::to_string(number) + "</int>");
}
std::string structOf(const std::string& members) {
    return value("<struct>" + members + "</struct>");
}
std::string arrayOf(const std::string& items) {
    return value("<array><data>" + items + "</data></array>");
}

// A getBackups record with every member GetBackups reads. Only backupstart varies, and withMeta
// false leaves out meta to trigger the missing-key failure.
std::string backupRecord(const std::string& backupstart, bool withMeta = true) {
    return structOf(member("id", integer(12)) + member("description", str("Nightly")) +
                    member("backupstart", str(backupstart)) + member("status", str("complete")) +
                    member("origin", str("backend")) + member("type", str("full")) +
                    (withMeta ? member("meta", str("ok")) : "") + member("profile", integer(1)) +
                    member("archivename", str("site-12.kta")));
}

class Connector : public testing::Test {
protected:
    void SetUp() override {
        sandbox.UseDatabase();
        sandbox.InstallLanguages();
        JTranslate::Instance();
        // Set once for the fixture, so lines from both LoadSiteDefinition and each exchange are
        // collected.
        connector.OnLog = [this](const std::string& line) { log.push_back(line); };
    }

    // A server answering `method` with `reply` (a whole document); other methods as usual.
    std::unique_ptr<XmlRpcPeer> serve(const std::string& method, const std::string& reply) {
        // The counter gives each reply file and peer folder its own name, so one test can call
        // serve several times without clashes.
        const std::string file = "reply-" + std::to_string(++m_replies) + ".xml";
        sandbox.WriteFile(file, reply);
        // The peer gets "method=path" and answers that method with the file's content; other
        // methods get the usual replies.
        return std::make_unique<XmlRpcPeer>(
            sandbox.Path("peer" + std::to_string(m_replies)),
            std::vector<std::string>{"--reply", method + "=" + sandbox.Path(file).string()});
    }

    void load(const XmlRpcPeer& peer) { connector.LoadSiteDefinition(test::SiteFor(peer)); }

    test::Sandbox sandbox;
    TConnectorXMLRPC connector;
    std::vector<std::string> log;

private:
    int m_replies = 0;
};

TEST_F(Connector, LoadSiteDefinitionLogsWhatItUses) {
    TKeltroSiteDefinition site;
    site.URL = "www.example.com/remote/index.php";
    site.Port = 443;
    site.Profile = 3;
    site.Username = "admin";
    site.Password = "pw";
    connector.LoadSiteDefinition(site);
    // "Host / Port :" is followed by URL and port with no space after the colon; the profile line
    // comes last when there is no proxy and no SSL.
    EXPECT_EQ(log, (std::vector<std::string>{"Initializing XML-RPC Connector from site definition",
                                             "Host / Port :www.example.com/remote/index.php / 443",
                                             "Using profile #3"}));
    // The user name and password are kept as log masks.
    EXPECT_EQ(connector.Caller.LogMaskUser, "admin");
    EXPECT_EQ(connector.Caller.LogMaskPassword, "pw");

    log.clear();
    site.ProxyServer = "proxy.example.com";
    site.UseSSL = true;
    // Adding a proxy server and SSL without a certificate signature adds three lines: proxy,
    // HTTPS, and the warning.
    connector.LoadSiteDefinition(site);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Initializing XML-RPC Connector from site definition",
                       "Host / Port :www.example.com/remote/index.php / 443", "Using profile #3",
                       "Using HTTP proxy", "Using HTTP over SSL (HTTPS) secure protocol",
                       "WARNING! SSL certificate signature is not set; backup might fail"}));
}

TEST_F(Connector, OperationsSendTheirParametersAndStoreTheResults) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--parts", "3", "--backups", "2"});
    load(peer);
    connector.GetAPI();
    EXPECT_EQ(connector.APIVersion, "2.1");
    connector.GetFilename();
    EXPECT_EQ(connector.Filename, "site-www.example.com-20240301-101500.kta");
    // With -1 the peer lists the latest archive's three parts; with 0 it answers for backup 0,
    // whose last part is checked below.
    connector.GetParts(-1);
    EXPECT_EQ(connector.Parts,
              (TKeltroBackupFilenames{"site-www.example.com-20240301-101500.k01",
                                      "site-www.example.com-20240301-101500.k02",
                                      "site-www.example.com-20240301-101500.kta"}));
    connector.GetParts(0);
    EXPECT_EQ(connector.Parts.back(), "site-www.example.com-backup-0.kta");
    connector.GetProfiles();
    EXPECT_EQ(connector.Profiles,
              (TKeltroProfileArray{{1, "Default Backup Profile"}, {2, "Database only"}}));
    connector.GetBackups();
    ASSERT_EQ(connector.Backups.size(), 2u);
    const TKeltroBackupEntry& first = connector.Backups[0];
    EXPECT_EQ(first.id, 2);
    EXPECT_EQ(first.description, "Backup taken on 1 March 2024");
    // backupstart arrives as text and is stored as a TDateTime.
    EXPECT_EQ(first.backupstart, TDateTime::Encode(2024, 3, 1, 10, 0, 0));
    EXPECT_EQ(connector.Backups[1].backupstart, TDateTime::Encode(2024, 3, 2, 10, 1, 7));
    EXPECT_EQ(first.status, "complete");
    EXPECT_EQ(first.origin, "remote");
    EXPECT_EQ(first.type, "full");
    EXPECT_EQ(first.meta, "ok");
    EXPECT_EQ(first.profile, 1);
    EXPECT_EQ(first.archivename, "site-www.example.com-backup-2.kta");

    const auto requests = peer.Requests();
    // One request per call above: getAPI, getFilename, getParts(-1), getParts(0), getProfiles,
    // getBackups.
    ASSERT_EQ(requests.size(), 6u);
    // getAPI carries no credentials; getParts gets a fourth parameter only for an id >= 0.
    EXPECT_EQ(requests[0].Body.find("<param>"), std::string::npos);
    // Counts "<param>" occurrences; "<params>" does not match, because its sixth character is "s"
    // and not ">".
    auto params = [](const test::RecordedRequest& r) {
        size_t count = 0;
        for (size_t at = r.Body.find("<param>"); at != std::string::npos;
             at = r.Body.find("<param>", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(params(requests[1]), 3u);
    EXPECT_EQ(params(requests[2]), 3u);
    // Only getParts with an id of 0 or more carries a fourth parameter.
    EXPECT_EQ(params(requests[3]), 4u);
    // This matches the exact spacing of the request body, so any change to the request format
    // breaks this check.
    EXPECT_NE(requests[3].Body.find("<param><value><int>0</int></value>   </param>   </params>"),
              std::string::npos);
    EXPECT_EQ(params(requests[4]), 2u);
    EXPECT_EQ(params(requests[5]), 2u);
}

TEST_F(Connector, StepRepliesFillTheResponse) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "2"});
    load(peer);
    connector.StartBackup();
    // The start call does not switch the empty-value fix-ups on; the first continue call does, and
    // they stay on.
    EXPECT_FALSE(connector.Caller.FixEmptyValues());
    // The last three fields are empty because the reply gives them no text.
    EXPECT_EQ(connector.Response,
              (TKeltroKOVAResponse{false, "init", "Initialising the backup engine", "", "", ""}));
    connector.ContinueBackup();
    EXPECT_TRUE(connector.Caller.FixEmptyValues());
    EXPECT_EQ(connector.Response,
              (TKeltroKOVAResponse{false, "installer", "Backing up installer files",
                                   "Adding installation/index.php", "", ""}));
    connector.ContinueBackup();
    // The empty Substep now arrives as an empty string and replaces the previous text.
    EXPECT_EQ(connector.Response,
              (TKeltroKOVAResponse{true, "finale", "Backup finished", "", "", ""}));
}

TEST_F(Connector, StepReplyKeepsFieldsItDoesNotMention) {
    // The start reply names only domain and an Error made of blanks.
    auto peer = serve(
        "keltro.startBackup",
        test::Response(structOf(member("domain", str("PackDB")) + member("Error", str("   ")))));
    load(*peer);
    // Values set beforehand show which fields a reply leaves alone.
    connector.Response.IsFinished = true;
    connector.Response.Step = "earlier";
    connector.StartBackup(); // an Error of blanks is no failure
    EXPECT_TRUE(connector.Response.IsFinished);
    EXPECT_EQ(connector.Response.Domain, "PackDB");
    EXPECT_EQ(connector.Response.Step, "earlier");
}

TEST_F(Connector, NonArrayListsAreEmptyButPartsMustBeAnArray) {
    // A string where a list of backups belongs empties Backups rather than failing, and a struct
    // does the same for Profiles. For getParts the same kind of reply is a failure; see "parts not
    // an array" below.
    auto backups = serve("keltro.getBackups", test::Response(str("nothing here")));
    load(*backups);
    connector.Backups.resize(3);
    connector.GetBackups();
    EXPECT_TRUE(connector.Backups.empty());

    auto profiles = serve("keltro.getProfiles", test::Response(structOf(member("a", integer(1)))));
    load(*profiles);
    connector.Profiles.resize(2);
    connector.GetProfiles();
    EXPECT_TRUE(connector.Profiles.empty());
}

TEST_F(Connector, EveryFailureIsALayerExceptionWithTheUnderlyingMessage) {
    struct Case {
        const char* name;
        std::string method;
        std::string reply;
        std::function<void(TConnectorXMLRPC&)> operation;
        std::string message;
    };
    // Each case replaces one reply and names the exact text expected from what().
    const std::vector<Case> cases = {
        {"fault", "keltro.getFilename",
         "<?xml version=\"1.0\"?><methodResponse><fault>" +
             structOf(member("faultCode", integer(42)) +
                      member("faultString", str("Profile &lt;3&gt; not found"))) +
             "</fault></methodResponse>",
         [](auto& c) { c.GetFilename(); }, "Profile <3> not found"},
        {"empty reply", "keltro.getAPI", " ", [](auto& c) { c.GetAPI(); },
         "The xml-rpc server returned a empty response"},
        {"not xml", "keltro.getAPI", "Forbidden", [](auto& c) { c.GetAPI(); },
         "Invalid payload received from xml-rpc server"},
        {"version not a string", "keltro.getAPI", test::Response(integer(2)),
         [](auto& c) { c.GetAPI(); }, "TResult.GetString - Item is not a string type"},
        {"parts not an array", "keltro.getParts", test::Response(str("a.kta")),
         [](auto& c) { c.GetParts(-1); }, "TResult.GetArray - Item is not a array type"},
        {"parts item not a string", "keltro.getParts",
         test::Response(arrayOf(str("a.k01") + integer(2))), [](auto& c) { c.GetParts(-1); },
         "TArray.GetString(1) - Item is not a string type"},
        {"start reply a string", "keltro.startBackup", test::Response(str("OK")),
         [](auto& c) { c.StartBackup(); }, "TResult.GetErrorString - Item is not a error string"},
        {"step error", "keltro.continueBackup",
         test::Response(structOf(member("IsFinished", value("<boolean>0</boolean>")) +
                                 member("Error", str("Cannot write archive part")))),
         [](auto& c) { c.ContinueBackup(); }, "Cannot write archive part"},
        {"profile id a string", "keltro.getProfiles",
         test::Response(arrayOf(structOf(member("id", str("1")) + member("d", str("x"))))),
         [](auto& c) { c.GetProfiles(); }, "TStruct.GetInteger(0) - Item is not a integer"},
        {"profile with one member", "keltro.getProfiles",
         test::Response(arrayOf(structOf(member("id", integer(1))))),
         [](auto& c) { c.GetProfiles(); }, "TStruct.GetString(1) - index out of bounds"},
        {"profile not a struct", "keltro.getProfiles", test::Response(arrayOf(integer(1))),
         [](auto& c) { c.GetProfiles(); }, "item is not a struct"},
        {"backupstart without blank", "keltro.getBackups",
         test::Response(
             arrayOf(backupRecord("2024-03-01 10:00:00") + backupRecord("2024-03-01T10:00:00"))),
         [](auto& c) { c.GetBackups(); }, "'2024-03-01T10:00:00' is not a valid date and time"},
        {"backupstart out of range", "keltro.getBackups",
         test::Response(arrayOf(backupRecord("2024-02-30 10:00:00"))),
         [](auto& c) { c.GetBackups(); }, "'2024-02-30 10:00:00' is not a valid date and time"},
        {"backup record lacks meta", "keltro.getBackups",
         test::Response(arrayOf(backupRecord("2024-03-01 10:00:00", false))),
         [](auto& c) { c.GetBackups(); }, "TStruct.GetString(meta) - key not found"},
        {"integer not a number", "keltro.getBackups",
         test::Response(arrayOf(structOf(member("id", value("<int>x1</int>"))))),
         [](auto& c) { c.GetBackups(); }, "'x1' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = serve(c.method, c.reply);
        load(*peer);
        // Seeding one entry shows that no failing operation clears or replaces Backups.
        connector.Backups = {TKeltroBackupEntry{}};
        try {
            c.operation(connector);
            // Reached only if the operation did not throw.
            ADD_FAILURE() << "no failure";
        } catch (const EKTLayerException& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(connector.Backups.size(), 1u) << "a failed call replaces nothing";
    }
}

TEST_F(Connector, WrongCredentialsAreTheServersFault) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    TKeltroSiteDefinition site = test::SiteFor(peer);
    site.Password = "wrong";
    connector.LoadSiteDefinition(site);
    // The inner catch checks the message and rethrows, so EXPECT_THROW also checks the exception
    // type.
    EXPECT_THROW(
        {
            try {
                connector.GetFilename();
            } catch (const EKTLayerException& error) {
                EXPECT_STREQ(error.what(), "Authentication failed: wrong user name or password");
                throw;
            }
        },
        EKTLayerException);
}

// A failed exchange used to reach the user as a bare "empty response", whatever went wrong; the
// cause was only in the log.
TEST_F(Connector, FailedExchangeNamesItsCause) {
    const auto& certificate = test::SelfSignedCertificate();
    const std::vector<std::string> tls = {"--cert", certificate.CertFile, "--key",
                                          certificate.KeyFile};
    std::string wrongPin = test::OpenSslSignatureText(certificate.LeafFile);
    // Changing the first character of the real pin between '0' and '1' gives a pin that differs
    // only there.
    wrongPin[0] = wrongPin[0] == '0' ? '1' : '0';
    // 2 << 20 is 2 MiB of text, twice the 1 MiB limit that the oversized case sets.
    sandbox.WriteFile("big.xml", test::Response("<value><string>" + std::string(2 << 20, 'x') +
                                                "</string></value>"));
    test::HttpProxy proxy(sandbox.Path("proxy"), "proxyuser", "proxy-pass");

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(TKeltroSiteDefinition&)> site;
        std::string cause;
        // 64 MiB, so that only the oversized case runs into the limit.
        size_t maxReplyBytes = size_t{64} << 20;
    };
    auto viaProxy = [&](bool https, bool withCredentials, const std::string& password) {
        // The proxy port is copied into the returned lambda; the HTTPS variants get the right pin,
        // so only the proxy can fail.
        return [=, port = proxy.Port()](TKeltroSiteDefinition& site) {
            site.UseSSL = https;
            site.CertificateSignature =
                https ? test::OpenSslSignatureText(certificate.LeafFile) : std::string();
            site.ProxyServer = "127.0.0.1";
            site.ProxyPort = port;
            site.ProxyUsername = "proxyuser";
            site.ProxyPassword = password;
            site.BasicAuthentication = withCredentials;
        };
    };
    const std::vector<Case> cases = {
        {"pin mismatch", tls,
         [&](auto& site) {
             site.UseSSL = true;
             site.CertificateSignature = wrongPin;
         },
         "The server's certificate does not match the trusted certificate of this site"},
        {"no pin", tls, [](auto& site) { site.UseSSL = true; },
         "No trusted certificate is stored for this site"},
        {"oversized reply",
         {"--reply", "keltro.getAPI=" + sandbox.Path("big.xml").string()},
         [](auto&) {},
         "The server's reply is larger than 1 MiB",
         size_t{1} << 20},
        {"proxy wants credentials",
         {},
         viaProxy(false, false, "proxy-pass"),
         "The proxy refused the credentials (HTTP 407)"},
        {"proxy refuses the password",
         {},
         viaProxy(false, true, "wrong"),
         "The proxy refused the credentials (HTTP 401)"},
        {"proxy tunnel wants credentials", tls, viaProxy(true, false, "proxy-pass"),
         "The proxy refused the credentials (HTTP 407)"},
        {"proxy tunnel refuses the password", tls, viaProxy(true, true, "wrong"),
         "The proxy refused the credentials (HTTP 401)"},
        {"http error status",
         {"--status", "500"},
         [](auto&) {},
         "The requested URL returned error: 500"},
    };
    const std::string empty = "The xml-rpc server returned a empty response: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlRpcPeer peer(sandbox.Path(c.name), c.options);
        TKeltroSiteDefinition site = test::SiteFor(peer);
        c.site(site);
        connector.LoadSiteDefinition(site);
        // Set after LoadSiteDefinition, so every round runs with its own limit.
        connector.Caller.MaxReplyBytes = c.maxReplyBytes;
        // Cleared after loading, so the four lines checked below all come from the GetAPI
        // exchange.
        log.clear();
        try {
            connector.GetAPI();
            ADD_FAILURE() << "no failure";
        } catch (const EKTLayerException& error) {
            EXPECT_EQ(error.what(), empty + c.cause);
        }
        // The log keeps its lines as they were.
        ASSERT_EQ(log.size(), 4u);
        // The reply logs as empty however the exchange failed; the cause appears only in the
        // exception text.
        EXPECT_EQ(log[2], "GOT:  ");
        EXPECT_EQ(log[3], "Oops! Got zero-length XML-RPC response from the server.");
    }

    // Nobody listening: curl's own words.
    TKeltroSiteDefinition site;
    site.URL = "127.0.0.1/remote/index.php";
    // A loopback port with nothing listening, so the connection is refused and curl's message is
    // passed on after the prefix.
    site.Port = test::FreeLoopbackPort();
    connector.LoadSiteDefinition(site);
    try {
        connector.GetAPI();
        ADD_FAILURE() << "no failure";
    } catch (const EKTLayerException& error) {
        EXPECT_EQ(
            std::string(error.what())
                .rfind(empty + "Failed to connect to 127.0.0.1 port " + std::to_string(site.Port),
                       0),
            0u)
            << error.what();
    }
}

TEST_F(Connector, SetLayerErrorPrefixesTheTranslatedText) {
    connector.SetLayerError("Cannot connect");
    EXPECT_EQ(connector.Response.Error, Translate("ERR_XMLRPCLAYER") + "Cannot connect");
    // Without this check a missing translation would echo the key back, and the check above would
    // still hold.
    EXPECT_NE(Translate("ERR_XMLRPCLAYER"), "ERR_XMLRPCLAYER");
}

} // namespace
} // namespace tlv
