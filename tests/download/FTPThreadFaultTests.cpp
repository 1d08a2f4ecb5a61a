// The download worker against the scripted server: exact conversations, aborts at every stage,
// and the faults real servers will not produce on demand.
#include "FtpScript.h"
#include "WorkerHarness.h"
#include "common/FtpServers.h"
#include "core/Text.h"
#include "storage/DatabaseConnection.h"

#include <fstream>

namespace tlv {
namespace {

using namespace std::chrono_literals;
using namespace test::ftpscript;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Fixture that runs each worker against a scripted FTP server. Serve replaces the server, and
// AfterLogin reads back the commands the worker sent after logging in.
class FTPThreadScripted : public test::WorkerHarness {
protected:
    // Returns the new server; it also stays in m_server, so later calls to Port, Transcript and
    // WaitForCommands use the latest script.
    test::ScriptedFtpServer& Serve(const json& steps) {
        // The old server is destroyed before the new one is built, so at most one scripted server
        // runs at a time.
        m_server.reset();
        m_server = std::make_unique<test::ScriptedFtpServer>(
            m_sandbox.Path("scripted" + std::to_string(++m_servers)), Script(steps).dump());
        return *m_server;
    }

    Lines AfterLogin() {
        // The wait is bounded by one second before the transcript is read.
        m_server->WaitForCommands(0, 1s);
        auto transcript = m_server->Transcript();
        // Drops the first five transcript entries as the login; a transcript of five or fewer
        // entries gives an empty list.
        return transcript.size() > 5 ? Lines(transcript.begin() + 5, transcript.end()) : Lines{};
    }

    std::string Listing(const std::string& name, std::size_t size) {
        // One Unix-style LIST line: Listing("a.kta", 100000) gives "-rw-r--r-- 1 u g 100000 Jan 1
        // 12:00 a.kta\r\n", from which the size can be read.
        return "-rw-r--r-- 1 u g " + std::to_string(size) + " Jan 1 12:00 " + name + "\r\n";
    }

    std::unique_ptr<test::ScriptedFtpServer> m_server;
    int m_servers = 0;
};

// One part whose size only LIST tells, fetched slowly, then deleted.
json onePartConversation(const std::string& listing, std::size_t size) {
    // SIZE is refused, so only the LIST data tells the size; RETR sends 16384-byte chunks 5 ms
    // apart, slow enough to abort mid-transfer.
    return Concat(
        LoginSteps(),
        json::array({Step("CWD /backups", "250 OK"),
                     Step("SIZE a.kta", "550 Not in ASCII mode"),
                     Pasv(),
                     {{"cmd", "LIST"}, {"reply", "150 Listing"}, {"data", {{"text", listing}}}},
                     Step("TYPE I", "200 Type I"),
                     Pasv(),
                     Retr("a.kta", size, {{"chunk", 16384}, {"delay_ms", 5}}),
                     {{"cmd", "DELE a.kta"}, {"reply", "250 Deleted"}, {"late", true}},
                     Step("QUIT", "221 Bye")}));
}

TEST_F(FTPThreadScripted, AbortAtEachStage) {
    struct Case {
        const char* trigger; // log line prefix, or "progress" for the first progress event
        Lines commands;      // after the login
        bool failure;        // OnFailure with an empty message
    } cases[] = {
        // The client is made after this line: the run finds the flag once connected.
        {"Connecting to FTP server", {"QUIT"}, false},
        {"Changing working directory", {"CWD /backups", "QUIT"}, false},
        {"Getting file size using the SIZE command", {"CWD /backups", "SIZE a.kta", "QUIT"}, false},
        {"Getting file size using the LIST command",
         {"CWD /backups", "SIZE a.kta", "PASV", "QUIT"},
         false},
        {"Starting FTP download of a.kta",
         {"CWD /backups", "SIZE a.kta", "PASV", "LIST", "TYPE I"},
         true},
        {"progress",
         {"CWD /backups", "SIZE a.kta", "PASV", "LIST", "TYPE I", "PASV", "RETR a.kta"},
         true},
        {"Deleting backup file from server",
         {"CWD /backups", "SIZE a.kta", "PASV", "LIST", "TYPE I", "PASV", "RETR a.kta",
          "DELE a.kta", "QUIT"},
         true},
    };
    // Each case gets a fresh server, worker and events, and aborts at the first log line or
    // progress event its trigger names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        const bool duringTransfer = std::string(c.trigger) == "progress";
        // 50,000,000 bytes in 16384-byte chunks 5 ms apart are about 3052 chunks, some 15 seconds,
        // so ending within the 2 seconds checked below shows the abort did not wait for the rest.
        const std::size_t size = duringTransfer ? 50'000'000 : 100'000;
        Serve(onePartConversation(Listing("a.kta", size), size));
        auto definition = Definition(m_server->Port());
        definition.DeleteAfterDownload = true;
        Events events;
        auto worker = Make({"a.kta"}, events);
        worker->LoadSiteDefinition(definition);
        std::chrono::steady_clock::time_point abortedAt;
        // The guard aborts only once: the trigger may come again, and abortedAt must keep the
        // first time.
        auto abort = [&] {
            if (!worker->Aborted()) {
                abortedAt = std::chrono::steady_clock::now();
                worker->AbortDownload();
            }
        };
        // The match is by prefix with letter case ignored, so a trigger is the start of a log
        // line.
        m_onLog = [&](const std::string& line) {
            if (StartsWithNoCase(line, c.trigger))
                abort();
        };
        m_onProgress = [&](int64_t) {
            if (duringTransfer)
                abort();
        };
        Run(*worker);
        EXPECT_TRUE(worker->Aborted());
        if (duringTransfer) { // at once, not after the 50 MB trickled in
            EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 2s);
            EXPECT_EQ(events.log.back(), "Download aborted by user request");
        }
        EXPECT_TRUE(Contains(events.log, "Aborting backup"));
        EXPECT_EQ(events.complete, 0);
        // A failing case reports exactly one failure with an empty message; the others report
        // none.
        EXPECT_EQ(events.failures, c.failure ? Lines{""} : Lines{});
        // An empty command list would mean the server recorded nothing, not even the login.
        if (c.commands.empty()) {
            EXPECT_TRUE(m_server->Transcript().empty());
        } else {
            EXPECT_EQ(AfterLogin(), c.commands);
        }
        // Only a part that arrived whole bears its name.
        EXPECT_EQ(fs::exists(Downloads() / "a.kta"), Contains(c.commands, "DELE a.kta"));
        EXPECT_FALSE(fs::exists(Downloads() / "a.kta.part"));
        // Cleared before the next case, so no handler still refers to this iteration's worker and
        // locals.
        m_onLog = nullptr;
        m_onProgress = nullptr;
    }
}

TEST_F(FTPThreadScripted, AbortDuringLeadTimeEndsAtOnceWithoutConnecting) {
    Serve(LoginSteps());
    auto definition = Definition(m_server->Port());
    // With 30 seconds of lead time, ending within 500 ms below shows the abort cut the wait short.
    definition.DownloadLeadTime = 30;
    Events events;
    auto worker = Make({"a.kta"}, events);
    worker->LoadSiteDefinition(definition);
    std::chrono::steady_clock::time_point abortedAt;
    m_onLog = [&](const std::string& line) {
        if (line == "Applying lead time before downloading, 30 seconds") {
            abortedAt = std::chrono::steady_clock::now();
            worker->AbortDownload();
        }
    };
    Run(*worker);
    EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 500ms);
    EXPECT_EQ(events.log.back(), "Aborting backup");
    EXPECT_TRUE(events.failures.empty());
    EXPECT_EQ(events.complete, 0);
    // An empty transcript shows that no connection was made at all.
    EXPECT_TRUE(m_server->Transcript().empty());
}

TEST_F(FTPThreadScripted, WithoutSizeOrListingEntryTheSizeIsUnknown) {
    const std::size_t size = 300'000;
    // SIZE fails with 502 and the listing names only other.kta, so nothing tells the size of
    // a.kta.
    Serve(Concat(LoginSteps(), json::array({Step("CWD /backups", "250 OK"),
                                            Step("SIZE a.kta", "502 No SIZE"),
                                            Pasv(),
                                            {{"cmd", "LIST"},
                                             {"reply", "150 Listing"},
                                             {"data", {{"text", Listing("other.kta", 5)}}}},
                                            Step("TYPE I", "200 Type I"),
                                            Pasv(),
                                            Retr("a.kta", size),
                                            Step("QUIT", "221 Bye")})));
    Events events;
    auto worker = Make({"a.kta"}, events);
    worker->LoadSiteDefinition(Definition(m_server->Port()));
    Run(*worker);
    EXPECT_EQ(events.complete, 1);
    ASSERT_FALSE(events.progress.empty());
    // Every progress event must carry -1 as its total, while the done count still reaches 300000.
    for (const auto& [done, total] : events.progress)
        EXPECT_EQ(total, -1);
    EXPECT_EQ(events.progress.back().first, static_cast<int64_t>(size));
    EXPECT_EQ(AfterLogin(), (Lines{"CWD /backups", "SIZE a.kta", "PASV", "LIST", "TYPE I", "PASV",
                                   "RETR a.kta", "QUIT"}));
}

// A backup that names no file has nothing to download: that is a failure, not a success with
// no files.
TEST_F(FTPThreadScripted, NoFileToDownloadFailsBeforeConnecting) {
    const struct {
        Lines names;
        bool logMode;
    } cases[] = {{{}, false}, {{""}, false}, {{"", ""}, false}, {{}, true}, {{""}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names) + (c.logMode ? " log mode" : ""));
        // Nobody listens there: a connection attempt would fail differently.
        auto definition = Definition(test::FreeLoopbackPort());
        Events events;
        auto worker = Make(c.names, events, c.logMode);
        worker->LoadSiteDefinition(definition);
        Run(*worker);
        // Every case fails the same way, with one failure and no completion.
        EXPECT_EQ(events.failures, Lines{Translate("FTP_ERROR_NOFILES")});
        EXPECT_EQ(events.complete, 0);
        EXPECT_EQ(events.log.back(), "The server named no archive file to download");
        EXPECT_FALSE(Contains(events.log, "Connecting to FTP server"));
    }
    // After all cases the download folder is still empty.
    EXPECT_TRUE(fs::is_empty(Downloads()));
}

// Nothing at all of a file whose size nobody told is a broken transfer, not an empty part; a
// file the server says is empty is one.
TEST_F(FTPThreadScripted, ZeroBytesMakeAPartOnlyWhenTheSizeSaysSo) {
    // Shared start of the first two cases: SIZE refused and an empty LIST, so the size is still
    // unknown at RETR.
    const json unknownSize =
        json::array({Step("SIZE a.kta", "502 No SIZE"),
                     Pasv(),
                     {{"cmd", "LIST"}, {"reply", "150 Listing"}, {"data", {{"text", ""}}}},
                     Step("TYPE I", "200 Type I"),
                     Pasv()});
    // The two failing cases end with ABOR, then QUIT.
    const json failedEnd = json::array({Step("ABOR", "225 No transfer"), Step("QUIT", "221 Bye")});
    const struct {
        const char* what;
        json steps; // after CWD
        bool kept;
    } cases[] = {
        {"226 without a data connection",
         Concat(Concat(unknownSize, json::array({Step("RETR a.kta", "226 Nothing to send")})),
                failedEnd),
         false},
        {"no bytes on the data connection",
         Concat(Concat(unknownSize, json::array({Retr("a.kta", 0)})), failedEnd), false},
        {"SIZE says 0",
         json::array({Step("SIZE a.kta", "213 0"), Step("TYPE I", "200 Type I"), Pasv(),
                      Retr("a.kta", 0), Step("QUIT", "221 Bye")}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file an earlier case kept, so the existence check below is about this case
        // alone.
        fs::remove(Downloads() / "a.kta");
        Serve(Concat(Concat(LoginSteps(), json::array({Step("CWD /backups", "250 OK")})), c.steps));
        Events events;
        auto worker = Make({"a.kta"}, events);
        worker->LoadSiteDefinition(Definition(m_server->Port()));
        Run(*worker);
        // Only "SIZE says 0" keeps a.kta, as an empty file; the cases with unknown size leave
        // neither the file nor its .part.
        EXPECT_EQ(fs::exists(Downloads() / "a.kta"), c.kept);
        EXPECT_FALSE(fs::exists(Downloads() / "a.kta.part"));
        EXPECT_EQ(events.complete, c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_TRUE(events.failures.empty());
            continue;
        }
        EXPECT_EQ(events.failures, Lines{Translate("FTP_ERROR_TRANSPORT")});
        // The expected log line names the full download path with forward slashes.
        const std::string reason =
            "Download failed: The server sent no data and told no size for " +
            (Downloads() / "a.kta").generic_string() +
            "; an empty file is not kept as a backup part";
        EXPECT_TRUE(Contains(events.log, reason)) << ::testing::PrintToString(events.log);
    }
}

TEST_F(FTPThreadScripted, FailuresOfEachStage) {
    struct Case {
        const char* what;
        json steps; // after the login
        std::string logLine;
        std::string failureKey;
        Lines commands;
    } cases[] = {
        // (Keep-alive is on: every download sends one NOOP at its first chunk.)
        {"directory",
         json::array({Step("CWD /backups", "550 No such folder"), Step("QUIT", "221 Bye")}),
         "Could not change into directory: No such folder",
         "FTP_ERROR_CANTCHANGEDIR",
         {"CWD /backups", "QUIT"}},
        {"size: connection dropped",
         json::array({Step("CWD /backups", "250 OK"),
                      {{"cmd", "SIZE a.kta"}, {"reply", nullptr}, {"close", true}}}),
         "Could not get file size: Connection closed by the server",
         "FTP_ERROR_TRANSPORT",
         {"CWD /backups", "SIZE a.kta"}},
        {"listing",
         json::array({Step("CWD /backups", "250 OK"), Step("SIZE a.kta", "550 No"),
                      Step("PASV", "425 No passive mode today"), Step("QUIT", "221 Bye")}),
         "LIST failed: No passive mode today",
         "FTP_ERROR_TRANSPORT",
         {"CWD /backups", "SIZE a.kta", "PASV", "QUIT"}},
        {"download: keep-alive refused",
         json::array({Step("CWD /backups", "250 OK"),
                      Step("SIZE a.kta", "213 400000"),
                      Step("TYPE I", "200 Type I"),
                      Pasv(),
                      Retr("a.kta", 400'000, {{"hold_until", "NOOP"}, {"chunk", 50000}}),
                      Step("NOOP", "500 Not now"),
                      {{"cmd", "ABOR"}, {"reply", "225 No transfer"}, {"late", true}},
                      Step("QUIT", "221 Bye")}),
         "Download failed: Not now",
         "FTP_ERROR_TRANSPORT",
         {"CWD /backups", "SIZE a.kta", "TYPE I", "PASV", "RETR a.kta", "NOOP", "ABOR", "QUIT"}},
        {"download: fewer bytes than announced",
         json::array({Step("CWD /backups", "250 OK"),
                      Step("SIZE a.kta", "213 1000"),
                      Step("TYPE I", "200 Type I"),
                      Pasv(),
                      Retr("a.kta", 900),
                      {{"cmd", "NOOP"}, {"reply", "200 OK"}, {"late", true}},
                      Step("ABOR", "225 No transfer"),
                      Step("QUIT", "221 Bye")}),
         "Download failed: Incomplete download: the server announced 1000 bytes, 900 arrived",
         "FTP_ERROR_TRANSPORT",
         {"CWD /backups", "SIZE a.kta", "TYPE I", "PASV", "RETR a.kta", "NOOP", "ABOR", "QUIT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Serve(Concat(LoginSteps(), c.steps));
        // An older complete download of the same name must survive a failed one.
        m_sandbox.WriteFile("downloads/a.kta", "older complete archive");
        auto definition = Definition(m_server->Port());
        // With keep-alive on, a download sends the NOOP that the download transcripts list after
        // RETR.
        definition.FTPKeepAlive = true;
        Events events;
        auto worker = Make({"a.kta"}, events);
        worker->LoadSiteDefinition(definition);
        Run(*worker);
        EXPECT_TRUE(Contains(events.log, c.logLine)) << ::testing::PrintToString(events.log);
        EXPECT_EQ(events.failures, Lines{Translate(c.failureKey)});
        EXPECT_EQ(events.complete, 0);
        // Each transcript shows how far the conversation went and that it ended as scripted.
        EXPECT_EQ(AfterLogin(), c.commands);
        // The older file keeps its bytes in every case, so no failed download replaced it.
        EXPECT_EQ(m_sandbox.ReadFile("downloads/a.kta"), "older complete archive");
        EXPECT_FALSE(fs::exists(Downloads() / "a.kta.part"));
    }
}

// A refused deletion leaves nothing to abort: no ABOR (which this server, like many, would not
// expect), the other parts go on, and the part left on the server is a warning of the run.
TEST_F(FTPThreadScripted, AFailedDeletionDoesNotStopTheOtherParts) {
    // The DELE of a.kta is refused with 550, after which a.k01 and a.k02 (20 and 30 bytes) are
    // fetched and deleted.
    Serve(Concat(
        LoginSteps(),
        json::array({Step("CWD /backups", "250 OK"), Step("SIZE a.kta", "213 10"),
                     Step("TYPE I", "200 Type I"), Pasv(), Retr("a.kta", 10),
                     Step("DELE a.kta", "550 Permission denied"), Step("SIZE a.k01", "213 20"),
                     Pasv(), Retr("a.k01", 20), Step("DELE a.k01", "250 Deleted"),
                     Step("SIZE a.k02", "213 30"), Pasv(), Retr("a.k02", 30),
                     Step("DELE a.k02", "250 Deleted"), Step("QUIT", "221 Bye")})));
    auto definition = Definition(m_server->Port());
    definition.DeleteAfterDownload = true;
    Events events;
    auto worker = Make({"a.kta", "a.k01", "a.k02"}, events);
    Lines warningsAtCompletion;
    // Replaces the harness's completion handler, still counting the completion, to read Warnings
    // when OnComplete fires; this shows the warning is there by then.
    worker->OnComplete = [&](int32_t) {
        ++events.complete;
        warningsAtCompletion = worker->Warnings();
    };
    worker->LoadSiteDefinition(definition);
    Run(*worker);
    const std::string warning =
        FormatTemplate(Translate("FTP_WARNING_NOTDELETED"), {"a.kta", "550 Permission denied"});
    EXPECT_EQ(warning,
              "The file \"a.kta\" could not be deleted on the server: 550 Permission denied");
    EXPECT_EQ(warningsAtCompletion, Lines{warning});
    EXPECT_EQ(worker->Warnings(), Lines{warning});
    EXPECT_TRUE(Contains(events.log, "Backup deletion failed: Permission denied"));
    EXPECT_TRUE(Contains(events.log, warning));
    EXPECT_TRUE(events.failures.empty()) << ::testing::PrintToString(events.log);
    EXPECT_EQ(events.complete, 1);
    // Each part holds PatternBytes of its own size, so all three arrived whole.
    for (const auto& [name, size] : {std::pair{"a.kta", 10}, {"a.k01", 20}, {"a.k02", 30}})
        EXPECT_EQ(m_sandbox.ReadFile(std::string("downloads/") + name), test::PatternBytes(size));
    // No ABOR follows the refused DELE; the next part's SIZE comes right after it.
    EXPECT_EQ(AfterLogin(), (Lines{"CWD /backups", "SIZE a.kta", "TYPE I", "PASV", "RETR a.kta",
                                   "DELE a.kta", "SIZE a.k01", "PASV", "RETR a.k01", "DELE a.k01",
                                   "SIZE a.k02", "PASV", "RETR a.k02", "DELE a.k02", "QUIT"}));
}

TEST_F(FTPThreadScripted, UnsafePartNamesAreRefusedBeforeConnecting) {
    // Names with a path part, the two dot entries, an empty name, names starting with a dot and
    // one holding a CR LF; each comes after a valid name, so the whole list is checked before any
    // connection.
    for (const std::string name : {"../evil.kta", "sub/a.kta", "sub\\a.kta", ".", "..", "",
                                   ".bashrc", ".kta", "a.kta\r\nDELE index.php"}) {
        SCOPED_TRACE(name);
        // Nobody listens there: a connection attempt would fail differently.
        auto definition = Definition(test::FreeLoopbackPort());
        Events events;
        auto worker = Make({"good.kta", name}, events);
        worker->LoadSiteDefinition(definition);
        Run(*worker);
        EXPECT_EQ(events.failures, Lines{Translate("FTP_ERROR_UNSAFENAME")});
        EXPECT_EQ(events.log.back(),
                  "Refusing to download a file with an unsafe name: \"" + name + "\"");
        EXPECT_FALSE(Contains(events.log, "Connecting to FTP server"));
    }
    // Nothing was written one folder above the sandbox.
    EXPECT_FALSE(fs::exists(m_sandbox.Path("evil.kta")));
}

// Server-named files must not replace the database, the settings or the program's own files:
// neither through a download folder that is the data or program folder (however it is spelt)
// nor through a name. (A sub-folder of the program folder, as portable installations use, stays
// allowed: every other test downloads into one.)
TEST_F(FTPThreadScripted, DownloadsNeverReplaceTheProgramsFiles) {
    // Opening and releasing a connection creates the database file at data/tlv.sqlite, whose bytes
    // are kept for the final comparison.
    m_sandbox.UseDatabase("data/tlv.sqlite");
    DatabaseConnection();
    ReleaseDatabaseConnection();
    JTranslate::Instance();
    const std::string database = m_sandbox.ReadFile("data/tlv.sqlite");
    // A non-empty database makes the final byte comparison meaningful.
    ASSERT_FALSE(database.empty());
    m_sandbox.WriteFile("tolvane", "the program");
    m_sandbox.WriteFile("tolvane.ini", "[Global]\n");
    // A link to the data folder: that spelling reaches it only by resolving the link.
    fs::create_directory_symlink(m_sandbox.Path("data"), m_sandbox.Path("data-link"));
    // Links named as a part's temporary file and as a checksum list, both leading to the database.
    fs::create_symlink(m_sandbox.Path("data/tlv.sqlite"), Downloads() / "a.kta.part");
    fs::create_symlink(m_sandbox.Path("data/tlv.sqlite"), Downloads() / "m.kta.sha256");

    const auto folderRefused = [](const std::string& folder) {
        return FormatTemplate(Translate("FTP_ERROR_PROTECTEDFOLDER"), {folder});
    };
    const auto fileRefused = [](const std::string& name) {
        return FormatTemplate(Translate("FTP_ERROR_PROTECTEDFILE"), {name});
    };
    const std::string root = m_sandbox.Root().generic_string();
    // Cases cover the data folder written plainly, through "..", through the link with a trailing
    // slash, and the sandbox root, plus file names under languages, where the log-mode name
    // "english" becomes english.log.
    const struct {
        std::string folder;
        Lines names;
        bool logMode;
        std::string failure;
    } cases[] = {
        {root + "/data", {"tlv.sqlite"}, false, folderRefused(root + "/data")},
        {root + "/downloads/../data", {"x.kta"}, false, folderRefused(root + "/downloads/../data")},
        {root + "/data-link/", {"tlv.sqlite"}, false, folderRefused(root + "/data-link/")},
        {root, {"tolvane.ini"}, false, folderRefused(root)},
        {root + "/languages", {"english.ini"}, false, fileRefused("english.ini")},
        {root + "/languages", {"english"}, true, fileRefused("english.log")},
        // A planted link would lead the part's bytes into the database.
        {Downloads().generic_string(), {"ok.kta", "a.kta"}, false, fileRefused("a.kta")},
        // The checksum list lands beside the parts, under the first part's name.
        {Downloads().generic_string(), {"m.kta", "m.k01"}, false, fileRefused("m.kta.sha256")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.names.back());
        auto definition = Definition(test::FreeLoopbackPort()); // nobody listens there
        definition.DownloadDirectory = c.folder;
        Events events;
        auto worker = Make(c.names, events, c.logMode);
        worker->LoadSiteDefinition(definition);
        Run(*worker);
        // Each case fails with exactly its own refusal message.
        EXPECT_EQ(events.failures, Lines{c.failure});
        EXPECT_FALSE(Contains(events.log, "Connecting to FTP server"));
        // The last log line of every case starts with "Refusing to download".
        EXPECT_TRUE(StartsWithNoCase(events.log.back(), "Refusing to download"))
            << events.log.back();
    }
    // After all cases the database, the program file and the settings file keep their bytes, and
    // no x.kta reached data/.
    EXPECT_EQ(m_sandbox.ReadFile("data/tlv.sqlite"), database);
    EXPECT_EQ(m_sandbox.ReadFile("tolvane"), "the program");
    EXPECT_EQ(m_sandbox.ReadFile("tolvane.ini"), "[Global]\n");
    EXPECT_FALSE(fs::exists(m_sandbox.Path("data/x.kta")));
    // The planted .part link is still a link, so it was neither written through nor replaced.
    EXPECT_TRUE(fs::is_symlink(Downloads() / "a.kta.part"));
}

TEST_F(FTPThreadScripted, CreatesAMissingDownloadFolderOrFailsWithTheReason) {
    Serve(Concat(LoginSteps(),
                 json::array({Step("CWD /backups", "250 OK"), Step("SIZE a.kta", "213 10"),
                              Step("TYPE I", "200 Type I"), Pasv(), Retr("a.kta", 10),
                              Step("QUIT", "221 Bye")})));
    auto definition = Definition(m_server->Port());
    // Neither level exists yet; the worker must create both before the download.
    definition.DownloadDirectory = m_sandbox.Path("new/deeper").string();
    Events events;
    auto worker = Make({"a.kta"}, events);
    worker->LoadSiteDefinition(definition);
    Run(*worker);
    EXPECT_TRUE(
        Contains(events.log, "Creating the download folder " + definition.DownloadDirectory));
    EXPECT_EQ(events.complete, 1);
    EXPECT_EQ(m_sandbox.ReadFile("new/deeper/a.kta"), test::PatternBytes(10));

    m_sandbox.WriteFile("plain-file", "x");
    // A plain file in the path makes creation fail with not_a_directory; the system message for
    // that error appears in both the failure and the log.
    definition.DownloadDirectory = m_sandbox.Path("plain-file/sub").string();
    Events failed;
    auto blocked = Make({"a.kta"}, failed);
    blocked->LoadSiteDefinition(definition);
    Run(*blocked);
    ASSERT_EQ(failed.failures.size(), 1u);
    const std::string reason = std::make_error_code(std::errc::not_a_directory).message();
    EXPECT_EQ(failed.failures[0],
              FormatTemplate(Translate("FTP_ERROR_CANTCREATEFOLDER"), {reason}));
    EXPECT_EQ(failed.log.back(), "Could not create the download folder: " + reason);
}

} // namespace
} // namespace tlv
