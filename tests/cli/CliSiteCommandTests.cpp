// tolvane-cli's commands on the site list, driven as a user drives them: add (with the
// connection probe), show, set, delete, pin, options, and what bad input gets.

#include "cli/CliFixture.h"
#include "common/TestCertificates.h"
#include "core/Text.h"
#include "model/SiteFieldTable.h"
#include "storage/SQLite.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

TEST_F(CliTest, AddRunsTheProbeOnTheTypedPortAndStoresTheEndpointItFound) {
    // StartPeers starts the peers that the test reads through server and ftp. The option puts the
    // XML-RPC endpoint at /xmlrpc/index.php, so add has to find that path from a bare root
    // address.
    StartPeers({"--path", "/xmlrpc/index.php"});
    // The address names the peer's own port and ends in "/". A probe that fell back to port 80
    // would reach nothing, and the endpoint path has to be discovered.
    const std::string address = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";
    // One add carries the API login, the FTP settings and a single download flag. Every other
    // download setting is left to add's defaults, which the Show below pins down.
    const CliResult added = Cli({"add",
                                 "--name",
                                 "alpha",
                                 "--url",
                                 address,
                                 "--user",
                                 XmlRpcPeer::User(),
                                 "--password",
                                 XmlRpcPeer::Password(),
                                 "--ftp-host",
                                 "127.0.0.1",
                                 "--ftp-port",
                                 std::to_string(ftp->Port()),
                                 "--ftp-user",
                                 kFtpUser,
                                 "--ftp-password",
                                 kFtpPassword,
                                 "--ftp-dir",
                                 "/backups",
                                 "--delete-after-download"});
    // ASSERT stops the test here on failure, so the request log and Show are never read for a site
    // that was not stored. stderr is printed to say why.
    ASSERT_EQ(added.ExitCode, 0) << added.Err;
    // On success, add prints only the new site's id on stdout. In this empty database that id is
    // 1.
    EXPECT_EQ(added.Out, "1\n");
    // Both passwords were on the command line, so the output is checked for them.
    ExpectNoSecrets(added);

    // Reached through the port typed, not the scheme's port 80: the address checks, then the
    // plug-in and the login.
    std::vector<std::string> requests;
    // Each recorded request is flattened to "METHOD path". The XML-RPC method name is appended
    // only when the request carried one. The whole sequence can then be compared as one vector,
    // order included.
    for (const RecordedRequest& r : server->Requests())
        requests.push_back(r.Method + " " + r.Path + (r.Call.empty() ? "" : " " + r.Call));
    // The order is part of the contract. The root is fetched twice, then the discovered endpoint,
    // then the API check comes before the profiles call that needs a login.
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /", "GET /", "GET /xmlrpc/index.php",
                                                  "POST /xmlrpc/index.php keltro.getAPI",
                                                  "POST /xmlrpc/index.php keltro.getProfiles"}));

    const nlohmann::json site = Show("alpha");
    EXPECT_EQ(site["SiteID"], 1);
    // URL is stored without scheme or port, as the host plus the endpoint the probe found. The
    // port has its own field, and "http" shows only as UseSSL false.
    EXPECT_EQ(site["URL"], "127.0.0.1/xmlrpc/index.php");
    EXPECT_EQ(site["Port"], server->Port());
    EXPECT_EQ(site["UseSSL"], false);
    // Profile was never typed, so add filled it in.
    EXPECT_EQ(site["Profile"], 1);
    // Stored passwords are shown as "****", never as their text.
    EXPECT_EQ(site["Password"], "****");
    EXPECT_EQ(site["FTPPassword"], "****");
    EXPECT_EQ(site["FTPPort"], ftp->Port());
    EXPECT_EQ(site["FTPInitialDirectory"], "/backups");
    // DownloadWhenDone and DownloadLogOnFailure were not typed, so these two expectations pin
    // their defaults. DeleteAfterDownload comes from the flag.
    EXPECT_EQ(site["DownloadWhenDone"], true);
    EXPECT_EQ(site["DownloadLogOnFailure"], true);
    EXPECT_EQ(site["DeleteAfterDownload"], true);
    // Without --download-dir the archives come to the folder the command ran in.
    EXPECT_EQ(fs::path(site["DownloadDirectory"].get<std::string>()), sandbox.Root());
    // A site reached over plain HTTP has no pinned certificate, so its signature stays empty.
    EXPECT_EQ(site["CertificateSignature"], "");

    // The text form pads every label to 22 characters. "URL:" is 4 characters and is followed by
    // 18 spaces, so each value starts in column 23.
    const CliResult text = Cli({"show", "1"});
    EXPECT_NE(text.Out.find("URL:                  127.0.0.1/xmlrpc/index.php\n"),
              std::string::npos)
        << text.Out;
    ExpectNoSecrets(text);
}

TEST_F(CliTest, AFailedProbeStoresNothingAndSaysWhy) {
    // The peer answers the API check with fault -32601. A server that is live and speaks XML-RPC
    // therefore fails at the plug-in step rather than earlier.
    StartPeers({"--path", "/xmlrpc/index.php", "--fault", "keltro.getAPI:-32601:Unknown method"});
    const std::string live = "http://127.0.0.1:" + std::to_string(server->Port());
    // FreeLoopbackPort gives a port on which nothing listens, so the connection check fails.
    const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    // key is the message key whose translated text must open stderr. Input refused before any
    // network access exits with 2, and a failing probe step exits with 1.
    struct Case {
        std::string name, url, key;
        int exitCode;
    } cases[] = {
        {" ", "http://www.example.com", "ERR_NS_NONAMEGIVEN", 2},
        {"alpha", "ftp://127.0.0.1/", "ERR_NS_INVALIDPROTOCOL", 2},
        {"alpha", dead, "ERR_NS_OP_CHECKCONNECT", 1},
        {"alpha", live + "/nothing/here", "ERR_NS_OP_CHECKXMLRPC", 1},
        {"alpha", live, "ERR_NS_OP_CHECKPLUGIN", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The user is "admin", not the peer's user. No case gets as far as the login, because the
        // plug-in check comes before it.
        const CliResult result = Cli({"add", "--name", c.name, "--url", c.url, "--user", "admin",
                                      "--password", XmlRpcPeer::Password()});
        EXPECT_EQ(result.ExitCode, c.exitCode);
        EXPECT_EQ(result.Out, "");
        // rfind(prefix, 0) == 0 is a starts-with test. stderr must begin with the program prefix
        // followed by the key's text as Text() renders it.
        EXPECT_EQ(result.Err.rfind("tolvane-cli: " + Text(c.key), 0), 0u) << result.Err;
        // Exactly one newline means the whole error, probe failures included, fits on one line.
        EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
        ExpectNoSecrets(result);
    }
    // After all five refusals the site list is an empty JSON array, so no failed add left a row
    // behind.
    EXPECT_EQ(Cli({"--json", "sites"}).Out, "[]\n");
}

TEST_F(CliTest, SetChangesFieldsByNameAndDeleteRemovesTheSite) {
    StartPeers();
    AddSite("alpha");
    AddSite("beta");
    // One set call takes several FIELD=VALUE pairs. Names match in any letter case, as
    // "scheduleenabled" shows, and the frequency is given as a word.
    const CliResult set =
        Cli({"set", "alpha", "Throttling=2", "scheduleenabled=true", "ScheduleFrequency=weekly",
             "StartDate=2024-03-04", "StartTime=02:30", "Password=n3w-s3cret-pass"});
    ASSERT_EQ(set.ExitCode, 0) << set.Err;
    const nlohmann::json site = Show("alpha");
    EXPECT_EQ(site["Throttling"], 2);
    EXPECT_EQ(site["ScheduleEnabled"], true);
    EXPECT_EQ(site["ScheduleFrequency"], "weekly");
    // Dates and times are stored with both parts. StartDate gets a midnight time. StartTime keeps
    // the typed time behind the fixed date part shown here.
    EXPECT_EQ(site["StartDate"], "2024-03-04 00:00:00");
    EXPECT_EQ(site["StartTime"], "1899-12-30 02:30:00");
    EXPECT_EQ(site["Password"], "****");

    // --json is a global option and goes before the command.
    const CliResult list = Cli({"--json", "sites"});
    const nlohmann::json sites = nlohmann::json::parse(list.Out);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0]["name"], "alpha");
    EXPECT_EQ(sites[0]["status"], "Idle");
    // Alpha has never been backed up, and this is the value shown for such a site.
    EXPECT_EQ(sites[0]["lastBackup"], "2000-01-01 00:00:00");
    // Alpha's schedule is now enabled, so its column is something other than the "never" text.
    // Beta, untouched, still shows that text.
    EXPECT_NE(sites[0]["schedule"], Text("TXT_SCHEDULENEVER"));
    EXPECT_EQ(sites[1]["schedule"], Text("TXT_SCHEDULENEVER"));
    // The new password must not leak through the JSON list either, even in masked listings of
    // other fields.
    EXPECT_EQ(list.Out.find("n3w-s3cret-pass"), std::string::npos);

    // delete accepts the site's name. Only beta should remain.
    ASSERT_EQ(Cli({"delete", "alpha"}).ExitCode, 0);
    const nlohmann::json left = nlohmann::json::parse(Cli({"--json", "sites"}).Out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "beta");
}

// `set` takes every field by its name, in any letter case, and `show` gives each back from the
// database as stored, in the definition's order, passwords masked.
TEST_F(CliTest, SetAndShowReachEveryFieldByName) {
    // The peers are started only so that AddSite can create a site. Everything afterwards works on
    // the database alone.
    StartPeers();
    AddSite("alpha");
    // name is spelled as a user might type it, in mixed case. shown is the JSON that show must
    // return for it. It is null for the folder field, whose expected value is built from the
    // sandbox instead.
    struct Case {
        const char* name; // as typed
        const char* value;
        nlohmann::json shown;
    };
    // The values probe the edges that are accepted. Port 65535 is the top of the port range,
    // FPType 9 the top of its 0-to-9 range, and FPPort 0 is accepted although Port 0 is not.
    // "Monthly" comes back in lower case.
    const Case cases[] = {
        {"SiteName", "Renamed", "Renamed"},
        {"url", "www.example.org/xmlrpc.php", "www.example.org/xmlrpc.php"},
        {"Port", "65535", 65535},
        {"UseSSL", "true", true},
        {"USERNAME", "operator", "operator"},
        {"Password", "n3w-api-s3cret", "****"},
        {"Profile", "7", 7},
        {"CertificateSignature", "0a:1b:2c", "0a:1b:2c"},
        {"FTPHost", "ftp.example.org", "ftp.example.org"},
        {"FTPUsername", "ftp-operator", "ftp-operator"},
        {"FTPPassword", "n3w-ftp-s3cret", "****"},
        {"FTPPort", "2121", 2121},
        {"FTPInitialDirectory", "/archives", "/archives"},
        {"DownloadWhenDone", "false", false},
        {"DownloadLogOnFailure", "false", false},
        {"DownloadDirectory", "sub/dir", nullptr}, // below the folder the command ran in
        {"BasicAuthentication", "true", true},
        {"ProxyPassword", "n3w-proxy-s3cret", "****"},
        {"ProxyPort", "3128", 3128},
        {"ProxyServer", "proxy.example.org", "proxy.example.org"},
        {"ProxyUsername", "proxy-operator", "proxy-operator"},
        {"fptype", "9", 9},
        {"FPHost", "ftpproxy.example.org", "ftpproxy.example.org"},
        {"FPUserName", "fp-operator", "fp-operator"},
        {"FPPassword", "n3w-fp-s3cret", "****"},
        {"FPPort", "0", 0},
        {"ScheduleEnabled", "true", true},
        {"ScheduleFrequency", "Monthly", "monthly"},
        {"StartDate", "2024-03-04", "2024-03-04 00:00:00"},
        {"StartTime", "14:05", "1899-12-30 14:05:00"},
        {"LastBackup", "2021-11-25 21:07:03", "2021-11-25 21:07:03"},
        {"FTPActiveMode", "true", true},
        {"FTPKeepAlive", "true", true},
        {"Throttling", "1800", 1800},
        {"DownloadLeadTime", "3600", 3600},
        {"DeleteAfterDownload", "true", true},
        {"FTPUseSSL", "true", true},
    };
    // All pairs go into one set call. Since a single bad pair makes set refuse everything, one
    // refusal here would hide which field failed; the printed stderr tells it.
    std::vector<std::string> args = {"set", "alpha"};
    for (const Case& c : cases)
        args.push_back(std::string(c.name) + "=" + c.value);
    const CliResult set = Cli(args);
    ASSERT_EQ(set.ExitCode, 0) << set.Err;

    // The fields, then the one setting every new site gets.
    const nlohmann::json site = Show("1");
    // show returns every table field plus FTPSCertificateCheck, a setting kept outside the table.
    // With 37 cases matching the size check below, the table has 38 fields and the JSON holds 39
    // keys.
    ASSERT_EQ(site.size(), kSiteFields.size() + 1);
    EXPECT_EQ(site["FTPSCertificateCheck"], "verify");
    EXPECT_EQ(site["SiteID"], 1);
    for (const Case& c : cases) {
        // SiteFieldByName resolves a typed name in any case to its table entry. The entry's Name
        // is the spelling used as the JSON key, so "fptype" is looked up as "FPType".
        const TSiteField* field = SiteFieldByName(c.name);
        ASSERT_NE(field, nullptr) << c.name;
        const std::string name(field->Name);
        // A folder field is stored as an absolute path below the folder the command ran in. It is
        // compared as fs::path, so "sub/dir" must equal sandbox.Path("sub/dir").
        if (field->Folder)
            EXPECT_EQ(fs::path(site[name].get<std::string>()), sandbox.Path(c.value));
        else
            EXPECT_EQ(site[name], c.shown) << name;
    }
    // This keeps the cases in step with the table. A field added to kSiteFields makes this fail
    // until it gets a case of its own.
    EXPECT_EQ(std::size(cases), kSiteFields.size() - 1) << "every field but SiteID";

    const CliResult text = Cli({"show", "1"});
    ASSERT_EQ(text.ExitCode, 0) << text.Err;
    std::vector<std::string> names;
    // The label is the text before the first ':' only. Values such as StartTime contain colons of
    // their own, but the later ones are never reached.
    for (const std::string& line : Split(text.Out, '\n'))
        if (!line.empty())
            names.push_back(line.substr(0, line.find(':')));
    std::vector<std::string> expected;
    for (const TSiteField& field : kSiteFields)
        expected.emplace_back(field.Name);
    // The extra setting is listed after all the table fields.
    expected.emplace_back("FTPSCertificateCheck");
    EXPECT_EQ(names, expected);
    // "fptype" was typed in lower case but is shown with the table's spelling.
    EXPECT_NE(text.Out.find("\nFPType:               9\n"), std::string::npos) << text.Out;
    // Partial strings are enough for the proxy and FTP-proxy passwords. Any trace of them in the
    // text output fails the test.
    for (const char* secret : {"n3w-api-s3cret", "n3w-ftp-s3cret", "n3w-proxy", "n3w-fp"})
        EXPECT_EQ(text.Out.find(secret), std::string::npos) << secret;
}

TEST_F(CliTest, BadInputGetsOneLineAndItsExitStatusAndLeavesTheDatabaseAlone) {
    StartPeers();
    AddSite("alpha");
    // The database file is snapshotted byte for byte. A refused command that wrote anything, even
    // an unchanged value, would make the final comparison fail.
    const std::string before = ReadFileText(database);
    // Each case is a refused command with its exit status and the start of its message. The cases
    // include a valid pair before a bad one (Throttling=2 then Port=eighty), bounds whose
    // neighbours pass in the field test (Throttling 1801 versus 1800), URL ports checked even with
    // --no-probe, and four usage errors where the message may be empty.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string error; // the start of stderr's first line after "tolvane-cli: "
        bool usage;        // followed by the short usage text
    } cases[] = {
        {{"show", "nope"}, 2, "unknown site: nope", false},
        {{"set", "alpha", "Bogus=1"}, 2, "unknown field: Bogus", false},
        {{"set", "alpha", "Throttling=2", "Port=eighty"}, 2, "invalid value for Port", false},
        {{"set", "alpha", "Port=0"}, 2, "invalid value for Port", false},
        {{"set", "alpha", "ProxyPort=65536"}, 2, "invalid value for ProxyPort", false},
        {{"set", "alpha", "Throttling=1801"}, 2, "invalid value for Throttling", false},
        {{"set", "alpha", "DownloadLeadTime=-1"}, 2, "invalid value for DownloadLeadTime", false},
        {{"set", "alpha", "FPType=10"}, 2, "invalid value for FPType: \"10\" (0 to 9)", false},
        {{"set", "alpha", "ScheduleFrequency=4"}, 2, "invalid value for ScheduleFrequency", false},
        {{"set", "alpha", "SiteID=7"}, 2, "SiteID cannot be changed", false},
        {{"set", "alpha", "Throttling"}, 2, "expected FIELD=VALUE", false},
        {{"set", "alpha", "StartDate=31.12.2024"}, 2, "invalid value for StartDate", false},
        // What `add` refuses, `set` refuses too, and the other way round.
        {{"set", "alpha", "SiteName= "}, 2, Text("ERR_NS_NONAMEGIVEN"), false},
        {{"set", "alpha", "URL="}, 2, "the site needs a URL", false},
        {{"set", "alpha", "FTPHost=ftp://h"}, 2, Text("ERR_NS_DONTUSEFTPPROTOCOL"), false},
        {{"add", "--name", "x", "--url", "http://h:99999/", "--user", "u", "--password", "p",
          "--no-probe"},
         2,
         "invalid value for Port: \"99999\"",
         false},
        {{"add", "--name", "x", "--url", "http://h:abc/", "--user", "u", "--password", "p"},
         2,
         "invalid value for Port: \"abc\"",
         false},
        {{"add", "--name", "x", "--url", "http://h/", "--user", "u", "--password", "p",
          "--ftp-host", "ftp://h", "--no-probe"},
         2,
         Text("ERR_NS_DONTUSEFTPPROTOCOL"),
         false},
        {{"delete", "2"}, 2, "unknown site: 2", false},
        {{"pin", "alpha"}, 2, "site \"alpha\" does not use HTTPS", false},
        {{"download", "nope", "1"}, 2, "unknown site: nope", false},
        {{"options", "Bogus"}, 2, "unknown option: Bogus", false},
        {{"options", "BackupQueueSize", "many"}, 2, "invalid value for BackupQueueSize", false},
        {{"options", "Language", "klingon"}, 2, "no language file \"klingon.ini\"", false},
        {{"backup"}, 2, "backup needs SITE... or --all", true},
        {{"add", "--name", "x", "--user", "u", "--password", "p"}, 2, "--url is required", true},
        {{"download", "alpha", "first"}, 2, "", true},
        {{"frobnicate"}, 2, "", true},
        {{}, 2, "", true},
    };
    for (const Case& c : cases) {
        // Failures are labelled with the command word, or with "(none)" for the empty argument
        // list.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const CliResult result = Cli(c.args);
        EXPECT_EQ(result.ExitCode, c.exitCode) << result.Err;
        EXPECT_EQ(result.Out, "");
        // Only stderr's first line is matched against the message, since a usage case prints its
        // usage text after it. An empty error matches any first line that starts with the prefix.
        const std::string firstLine = result.Err.substr(0, result.Err.find('\n'));
        EXPECT_EQ(firstLine.rfind("tolvane-cli: " + c.error, 0), 0u) << result.Err;
        // The usage text must appear exactly when the case expects it, neither missing nor added.
        EXPECT_EQ(result.Err.find("Usage: tolvane-cli") != std::string::npos, c.usage)
            << result.Err;
        if (!c.usage) {
            // Without usage text, the error must be a single line.
            EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
        }
    }
    // The database is compared with the snapshot taken before any of the refused commands ran.
    EXPECT_EQ(ReadFileText(database), before);
}

TEST_F(CliTest, TablesShowControlCharactersInNamesEscaped) {
    StartPeers();
    AddSite("alpha");
    // The name holds a newline, a tab, a \x01 and an escape sequence that would clear a terminal
    // if printed raw.
    ASSERT_EQ(Cli({"set", "alpha", "SiteName=two\nlines\tand\x01\x1b[2J"}).ExitCode, 0);
    const CliResult list = Cli({"sites"});
    ASSERT_EQ(list.ExitCode, 0) << list.Err;
    // Two newlines for one site show that the name's own newline did not start an extra row.
    EXPECT_EQ(std::count(list.Out.begin(), list.Out.end(), '\n'), 2) << list.Out;
    // In the table, \n and \t become backslash letters, and other control bytes become \x with two
    // upper-case hex digits (ESC becomes \x1B). The two-space column padding stays around the
    // result.
    EXPECT_NE(list.Out.find("  two\\nlines\\tand\\x01\\x1B[2J  "), std::string::npos) << list.Out;
    // JSON has escapes of its own.
    EXPECT_EQ(nlohmann::json::parse(Cli({"--json", "sites"}).Out)[0]["name"],
              "two\nlines\tand\x01\x1b[2J");
}

TEST_F(CliTest, ADatabaseThatIsNotOursIsRefusedUntouched) {
    // A text file that is not SQLite at all.
    sandbox.WriteFile("notes.txt", "not a database at all\n");
    {
        // A real SQLite database with a Sites table whose columns are not the program's. The
        // braces close it before the CLI opens it.
        TSQLiteDatabase other(sandbox.Path("other.sqlite").string(),
                              TSQLiteDatabase::OpenMode::CreateNew);
        other.ExecSQL("CREATE TABLE [Sites] ([Id] INTEGER)");
    }
    // A directory given where a database file is expected.
    fs::create_directories(sandbox.Path("folder"));
    for (const char* file : {"notes.txt", "other.sqlite", "folder"}) {
        SCOPED_TRACE(file);
        const fs::path path = sandbox.Path(file);
        const std::string before = fs::is_regular_file(path) ? ReadFileText(path) : "";
        // RunCli is called directly so that --db can point at each candidate instead of the
        // fixture's database.
        const CliResult result = RunCli(sandbox.Root(), {"--db", path.string(), "sites"});
        // Exit status 3 is used for an unusable setup, as distinct from bad input (2) or a failed
        // run (1).
        EXPECT_EQ(result.ExitCode, 3);
        EXPECT_EQ(result.Out, "");
        EXPECT_EQ(result.Err.rfind("tolvane-cli: ", 0), 0u);
        // The one-line error names the path it refused.
        EXPECT_NE(result.Err.find(path.string()), std::string::npos) << result.Err;
        EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
        // Refused regular files keep their exact contents, so nothing was converted or given the
        // schema.
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(ReadFileText(path), before);
        }
    }
    // A file that is missing is created with the schema.
    const CliResult fresh = RunCli(sandbox.Root(), {"--db", "new/tlv.sqlite", "sites"});
    EXPECT_EQ(fresh.ExitCode, 0) << fresh.Err;
    EXPECT_TRUE(fs::exists(sandbox.Path("new/tlv.sqlite")));
}

TEST_F(CliTest, PinShowsTheCertificateAndStoresItsSignatureOnlyWhenTrusted) {
    const TestCertificate certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    // This peer is started directly, not through StartPeers, so that it can be given the
    // certificate and key and serve HTTPS.
    server = std::make_unique<XmlRpcPeer>(
        sandbox.Path("xmlrpc"),
        std::vector<std::string>{"--cert", certificate.CertFile, "--key", certificate.KeyFile});
    const std::string address =
        "https://127.0.0.1:" + std::to_string(server->Port()) + XmlRpcPeer::Path();
    // --no-probe stores the site without contacting the server.
    ASSERT_EQ(Cli({"add", "--name", "secure", "--url", address, "--user", XmlRpcPeer::User(),
                   "--password", XmlRpcPeer::Password(), "--no-probe"})
                  .ExitCode,
              0);
    // The signature is computed independently from the leaf certificate file. It is the value pin
    // must print and store.
    const std::string signature = OpenSslSignatureText(certificate.LeafFile);

    // The second argument is stdin. Answering "n" declines the prompt.
    const CliResult declined = Cli({"pin", "secure"}, "n\n");
    // Declining exits with 1, and the error begins with the site's name.
    EXPECT_EQ(declined.ExitCode, 1);
    EXPECT_NE(declined.Out.find(Text("LBL_CERTIFICATESIGNATURE") + ": " + signature),
              std::string::npos)
        << declined.Out;
    // The prompt shows "[y/N]", so no answer is the same as no.
    EXPECT_NE(declined.Out.find(Text("LBL_DOYOUTRUST") + " [y/N]"), std::string::npos);
    EXPECT_EQ(declined.Err.rfind("tolvane-cli: secure: ", 0), 0u) << declined.Err;
    // A declined pin stores nothing.
    EXPECT_EQ(Show("secure")["CertificateSignature"], "");

    // Without a pin the site's calls are refused.
    EXPECT_EQ(Cli({"backups", "secure"}).ExitCode, 1);

    // --yes skips the prompt, so no stdin is given.
    const CliResult pinned = Cli({"pin", "secure", "--yes"});
    ASSERT_EQ(pinned.ExitCode, 0) << pinned.Err;
    // Subject and issuer are equal for this self-signed certificate, whose CN is 127.0.0.1.
    EXPECT_NE(pinned.Out.find(Text("LBL_SUBJECT") + ": /CN=127.0.0.1\n"), std::string::npos)
        << pinned.Out;
    EXPECT_NE(pinned.Out.find(Text("LBL_ISSUER") + ": /CN=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(pinned.Out.find(Text("LBL_MD5") + ": "), std::string::npos);
    EXPECT_NE(pinned.Out.find(Text("LBL_SERIALNUMBER") + ": "), std::string::npos);
    // The stored signature matches the one computed independently, so the stored value is the
    // certificate's signature.
    EXPECT_EQ(Show("secure")["CertificateSignature"], signature);

    // The pinned site now talks to its server.
    const CliResult listed = Cli({"--json", "backups", "secure"});
    EXPECT_EQ(listed.ExitCode, 0) << listed.Err;
    ExpectNoSecrets(listed);
}

TEST_F(CliTest, OptionsAreReadWithTheirDefaultsAndWrittenInTheirStoredForm) {
    // The default is read before anything has been written.
    EXPECT_EQ(Cli({"options", "BackupQueueSize"}).Out, "2\n");
    // Option names match in any letter case.
    ASSERT_EQ(Cli({"options", "backupqueuesize", "4"}).ExitCode, 0);
    // Boolean options are stored as numbers: "true" becomes -1 and false stays 0, as the listing
    // below shows for CloseToTray and MinimizeTray.
    ASSERT_EQ(Cli({"options", "CloseToTray", "true"}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "BackupQueueSize"}).Out, "4\n");
    // With no name given, every option is listed as KEY=VALUE in a fixed order, defaults included.
    EXPECT_EQ(Cli({"options"}).Out, "Language=english\nMinimizeTray=0\nCloseToTray=-1\n"
                                    "BackupQueueSize=4\nDownloadQueueSize=2\n"
                                    "MaxBackupRunTime=43200\nStaleAfterDays=7\n"
                                    "HealthCheckURL=\nDesktopNotifications=1\n");
    // 0 is accepted for MaxBackupRunTime and reads back as 0, while -1 is refused with exit status
    // 2.
    ASSERT_EQ(Cli({"options", "MaxBackupRunTime", "0"}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "maxbackupruntime"}).Out, "0\n");
    EXPECT_EQ(Cli({"options", "MaxBackupRunTime", "-1"}).ExitCode, 2);

    // The monitoring options: a threshold of whole days, and an address that is a secret.
    ASSERT_EQ(Cli({"options", "StaleAfterDays", "14"}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "StaleAfterDays"}).Out, "14\n");
    // StaleAfterDays must be a whole number of days. 0, a negative number, 3651 and a word are
    // each refused with the same message.
    for (const char* bad : {"0", "-3", "3651", "week"}) {
        const CliResult refused = Cli({"options", "StaleAfterDays", bad});
        EXPECT_EQ(refused.ExitCode, 2) << bad;
        EXPECT_NE(refused.Err.find("invalid value for StaleAfterDays"), std::string::npos);
    }
    // The address is stored whole, but reading it back keeps only the scheme and host and masks
    // the path.
    ASSERT_EQ(Cli({"options", "HealthCheckURL", "https://hc.example/ping/s3cr3t-uuid"}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "HealthCheckURL"}).Out, "https://hc.example/****\n");
    // The full listing masks it too.
    EXPECT_EQ(Cli({"options"}).Out.find("s3cr3t"), std::string::npos);
    // A non-HTTP scheme is refused, and the error does not echo the secret path.
    const CliResult badAddress = Cli({"options", "HealthCheckURL", "ftp://hc.example/s3cr3t"});
    EXPECT_EQ(badAddress.ExitCode, 2);
    EXPECT_NE(badAddress.Err.find("invalid value for HealthCheckURL"), std::string::npos);
    EXPECT_EQ(badAddress.Err.find("s3cr3t"), std::string::npos);
    // An empty value clears the option, which then reads back as an empty line.
    ASSERT_EQ(Cli({"options", "HealthCheckURL", ""}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "HealthCheckURL"}).Out, "\n");
}

} // namespace
} // namespace tlv::test
