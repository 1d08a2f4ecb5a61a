// Whole runs through the real peers: the remote API test server and a real FTP server, with the
// site's definition in a real database file and the engine driven by its headless loop.

#include "common/FtpServers.h"
#include "common/TestCertificates.h"
#include "common/XmlRpcPeer.h"
#include "download/FTPThread.h"
#include "engine/EngineFixture.h"
#include "remote/BackupThread.h"
#include "sites/Queues.h"
#include "storage/DatabaseConnection.h"
#include "storage/Translate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

// The base name of the archive whose parts the test server reports, in the order BackupFilenames
// must return them: two numbered parts, then the .kta part.
const std::string kBase = "site-www.example.com-20240301-101500";
const std::vector<std::string> kParts = {kBase + ".k01", kBase + ".k02", kBase + ".kta"};

// Each test calls StartPeers before Definition or any site run, because Definition reads both
// peers' ports through the server and ftp pointers, which stay null until then.
class BackupAndDownload : public EngineTest {
protected:
    // The remote API server and the FTP server holding the archive parts it will name.
    // `ftpRate` above 0 slows the FTP server's transfers to that many bytes a second.
    void StartPeers(const std::vector<std::string>& serverOptions = {}, int ftpRate = 0,
                    size_t firstPartSize = 1007) {
        // The remote API test server gets its own sandbox folder; serverOptions go to it
        // unchanged, so each test picks how the backup behaves (step counts, errors, drops,
        // certificates).
        server = std::make_unique<XmlRpcPeer>(sandbox.Path("xmlrpc"), serverOptions);
        const fs::path root = sandbox.Path("ftproot");
        fs::create_directories(root);
        // Part i gets 1000*(i+1)+7 bytes, except the first, which takes firstPartSize; with the
        // default 1007 the first also fits the formula, giving 1007, 2007 and 3007 bytes.
        for (size_t i = 0; i < kParts.size(); ++i)
            WriteBytes(root / kParts[i], i == 0 ? firstPartSize : 1000 * (i + 1) + 7);
        // The 321-byte log the failure test expects to find downloaded as kBase + ".kta.log".
        WriteBytes(root / "keltro.log", 321);
        // The FTP account's name and password must match FTPUsername and FTPPassword in
        // Definition, or every download fails at login.
        ftp = std::make_unique<PyFtpServer>(sandbox.Path("ftp"), root, "backup", "ftp-pass",
                                            ftpRate);
    }

    // Only the byte count matters to the checks; the letters a..z repeat, and a count of 0 leaves
    // an empty file.
    static void WriteBytes(const fs::path& file, size_t count) {
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < count; ++i)
            out.put(static_cast<char>('a' + i % 26));
    }

    // Both peers are reached over loopback, and each site name gets its own download folder, so
    // sites added in one test never share files.
    TKeltroSiteDefinition Definition(const std::string& name) const {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = server->Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.Profile = 1;
        d.FTPHost = "127.0.0.1";
        d.FTPPort = ftp->Port();
        d.FTPUsername = "backup";
        d.FTPPassword = "ftp-pass";
        d.FTPInitialDirectory = "/";
        // generic_string keeps forward slashes, so the folder string is the same on every
        // platform.
        d.DownloadDirectory = sandbox.Path("downloads/" + name).generic_string();
        return d;
    }

    std::unique_ptr<XmlRpcPeer> server;
    std::unique_ptr<PyFtpServer> ftp;
};

TEST_F(BackupAndDownload, OneSiteFromQueueToFilesOnDisk) {
    StartPeers();
    auto definition = Definition("alpha");
    definition.DownloadWhenDone = true;
    TKeltroSite& site = AddSite(definition);

    site.StartBackup(nullptr);
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::BackupRunning); // the queue had room
    // Waiting for the download worker to exist and to have ended, not only for IsNotBusy, makes
    // sure the files and byte counts checked below are final.
    ASSERT_TRUE(RunUntil([&] {
        return site.IsNotBusy() && site.DownloadWorker() && site.DownloadWorker()->Ended();
    }));

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    EXPECT_TRUE(site.Metadata().Response.IsFinished);
    EXPECT_EQ(site.BackupFilenames(), kParts);
    const fs::path folder = definition.DownloadDirectory;
    for (size_t i = 0; i < kParts.size(); ++i) {
        ASSERT_TRUE(fs::exists(folder / kParts[i])) << kParts[i];
        EXPECT_EQ(fs::file_size(folder / kParts[i]), 1000 * (i + 1) + 7);
        // A part still under its name with ".part" appended would mean its transfer was not
        // completed.
        EXPECT_FALSE(fs::exists(folder / (kParts[i] + ".part")));
    }
    // 3007 is the size of the .kta part alone, not the sum 1007 + 2007 + 3007 = 6021 of all three
    // parts.
    EXPECT_EQ(site.Metadata().TotalBytes, 3007);
    EXPECT_EQ(site.Metadata().DownloadedBytes, 3007);

    // The line of 80 dashes marks the start of a run; the lines after it must appear in this
    // order.
    EXPECT_TRUE(LogHasInOrder(site, {std::string(80, '-'),
                                     "Keltro Remote is starting a new backup",
                                     "Creating new backup thread",
                                     "Running backup thread",
                                     "Got backup filename: " + kBase + ".kta",
                                     "Got backup progress signal",
                                     "Got multipart backup filenames (3 items).",
                                     "Backup has finished successfully",
                                     "Enqueueing for download",
                                     "Creating new download thread",
                                     "Running download thread",
                                     "Got download progress signal: ",
                                     "Download is now complete"}));
    // The separator must be the very first line, so nothing was logged for the site before the run
    // began.
    EXPECT_EQ(LogMessages(site).front(), std::string(80, '-'));

    // Every state is told as it is entered, the queued ones included, and in order.
    auto statuses = recorder.StatusesOf(site.Definition().SiteID);
    // std::unique drops only adjacent repeats, so repeated reports of one status count once while
    // the second Idle, reached after other states, is kept.
    statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
    using S = TSiteStatus;
    // BackupQueued comes first even though the status read right after StartBackup was already
    // BackupRunning.
    EXPECT_EQ(statuses, (std::vector<S>{S::BackupQueued, S::BackupRunning, S::Idle,
                                        S::DownloadQueued, S::Downloading, S::Idle}));

    // The last backup time reached the database.
    auto row = DatabaseConnection().Query("SELECT [LastBackup] FROM [Sites] WHERE [SiteID] = ?",
                                          {SQLInt(site.Definition().SiteID)});
    // The row is read from the real database file, not from the site object in memory.
    ASSERT_TRUE(row.Next());
    // The stored text must match the in-memory time in its US general string form.
    EXPECT_EQ(row.FieldAsText("LastBackup"), site.Definition().LastBackup.ToUSGeneralString());
    // A time later than the default date shows that LastBackup was actually set by the run.
    EXPECT_GT(site.Definition().LastBackup, TKeltroSiteDefinition::DefaultSiteDate());
}

// A backup the server never finishes ends Failed after "MaxBackupRunTime"; a value that does not
// read leaves the default in force and says so.
TEST_F(BackupAndDownload, ABackupThatNeverFinishesStopsAtTheMaximumRunTime) {
    // With a million steps the server never finishes within the test, so only the time limit or an
    // abort can end the run.
    StartPeers({"--steps", "1000000"});
    struct Case {
        const char* value;
        bool stops;
    } cases[] = {{"2", true}, {"abc", false}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetOption("MaxBackupRunTime", c.value);
        // Each case adds a new site under its own name, so one case's log and status never leak
        // into the next.
        TKeltroSite& site = AddSite(Definition(std::string("site-") + c.value));
        const auto started = std::chrono::steady_clock::now();
        site.StartBackup(nullptr);
        // The stopping case may take up to 30 seconds; the others are only watched for 4 seconds,
        // which must pass without the site going idle.
        const bool ended = RunUntil([&] { return site.IsNotBusy(); },
                                    c.stops ? std::chrono::seconds(30) : std::chrono::seconds(4));
        EXPECT_EQ(ended, c.stops) << site.Metadata().LastError;
        if (c.stops) {
            EXPECT_EQ(site.Metadata().Status, TSiteStatus::Failed);
            EXPECT_FALSE(site.Metadata().LastError.empty());
            // At least two seconds must have passed, so the run stopped at the limit and not early
            // for some other reason.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        } else {
            EXPECT_EQ(site.Metadata().Status, TSiteStatus::BackupRunning);
            // Aborting and settling keeps the still-running backup from carrying over into the
            // next case.
            site.AbortBackup();
            ASSERT_TRUE(RunUntilSettled(site));
        }
        const auto log = LogMessages(site);
        const bool complained =
            std::find(log.begin(), log.end(),
                      "The option MaxBackupRunTime is not a number of seconds (\"abc\"); using "
                      "43200") != log.end();
        // Only "abc" must draw the complaint; "0" reads as a number and is not reported.
        EXPECT_EQ(complained, std::string(c.value) == "abc");
    }
}

// Another process holds the database beyond the busy time-out while a backup is aborted: the run
// stops all the same, and the time of the abort reaches the file with the next save.
TEST_F(BackupAndDownload, AnAbortWhileTheDatabaseIsLockedStillStopsTheRun) {
    // Fifty steps keep the backup going long enough to abort it mid-run.
    StartPeers({"--steps", "50"});
    auto definition = Definition("alpha");
    definition.Throttling = 1;
    TKeltroSite& site = AddSite(definition);
    site.StartBackup(nullptr);
    // Waiting for the first progress signal makes sure the backup worker is running before the
    // abort.
    ASSERT_TRUE(
        RunUntil([&] { return bool(LogHasInOrder(site, {"Got backup progress signal"})); }));
    {
        // A second connection on the same file takes an exclusive lock, so the abort's database
        // write meets a locked file; leaving the block closes that connection.
        TSQLiteDatabase other(DatabaseConnection().Path());
        other.ExecSQL("BEGIN EXCLUSIVE TRANSACTION");
        site.AbortBackup();
        other.ExecSQL("COMMIT");
    }
    // The site must be Idle and its worker terminated right away, even though the write failed.
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle);
    ASSERT_NE(site.BackupWorker(), nullptr);
    EXPECT_TRUE(site.BackupWorker()->Terminated());
    // The failed write must be logged after the abort line, not instead of it.
    EXPECT_TRUE(LogHasInOrder(site, {"ABORTING BACKUP", "Error executing SQL"}));
    ASSERT_TRUE(RunUntilSettled(site));

    // With the lock gone, this save must carry the abort's LastBackup into the file.
    site.Save();
    auto row = DatabaseConnection().Query("SELECT [LastBackup] FROM [Sites] WHERE [SiteID] = ?",
                                          {SQLInt(site.Definition().SiteID)});
    ASSERT_TRUE(row.Next());
    EXPECT_EQ(row.FieldAsText("LastBackup"), site.Definition().LastBackup.ToUSGeneralString());
    EXPECT_GT(site.Definition().LastBackup, TKeltroSiteDefinition::DefaultSiteDate());
}

TEST_F(BackupAndDownload, DownloadQueueOfOneRunsOneDownloadAtATime) {
    // One step per backup keeps each of the three backups short, so their downloads soon compete
    // for the single download slot.
    StartPeers({"--steps", "1"});
    SetOption("DownloadQueueSize", "1");
    std::vector<TKeltroSite*> sites;
    for (const char* name : {"one", "two", "three"}) {
        auto definition = Definition(name);
        definition.DownloadWhenDone = true;
        sites.push_back(&AddSite(definition));
    }
    for (TKeltroSite* site : sites)
        site->StartBackup(nullptr);
    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(sites.begin(), sites.end(), [](TKeltroSite* s) {
            return s->IsNotBusy() && s->DownloadWorker() && s->DownloadWorker()->Ended();
        });
    }));
    for (TKeltroSite* site : sites) {
        EXPECT_EQ(site->Metadata().Status, TSiteStatus::Idle) << site->Metadata().LastError;
        EXPECT_TRUE(fs::exists(fs::path(site->Definition().DownloadDirectory) / kParts[2]));
    }
    // MaxAtOnce must see exactly one Downloading site at any moment, though all three downloaded
    // their files.
    EXPECT_EQ(recorder.MaxAtOnce(TSiteStatus::Downloading), 1);
    // Backups are not held to one at a time: up to two may be running at once.
    EXPECT_LE(recorder.MaxAtOnce(TSiteStatus::BackupRunning), 2);
}

TEST_F(BackupAndDownload, ErrorMemberFailsTheRunAndFetchesTheServerLog) {
    StartPeers({"--error-at", "2:Not enough disk space on the server"});
    auto definition = Definition("broken");
    definition.DownloadWhenDone = true;
    definition.DownloadLogOnFailure = true;
    TKeltroSite& site = AddSite(definition);

    site.StartBackup(nullptr);
    ASSERT_TRUE(RunUntil([&] {
        return site.IsNotBusy() && site.DownloadWorker() && site.DownloadWorker()->Ended();
    }));

    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Failed);
    // LastError is the translated ERR_XMLRPCLAYER prefix followed by the server's own message.
    EXPECT_EQ(site.Metadata().LastError,
              Translate("ERR_XMLRPCLAYER") + "Not enough disk space on the server");
    EXPECT_TRUE(LogHasInOrder(site, {"Backup error: " + site.Metadata().LastError,
                                     "Enqueueing the backup log for download",
                                     "Creating new download thread", "Download is now complete"}));
    // The server log is saved as the .kta name with ".log" appended, and must keep the 321 bytes
    // written by StartPeers.
    const fs::path log = fs::path(definition.DownloadDirectory) / (kBase + ".kta.log");
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), 321u);
    // LastBackup is set even when the backup failed.
    EXPECT_GT(site.Definition().LastBackup, TKeltroSiteDefinition::DefaultSiteDate());
}

// logLine is the prefix of the log line that must hold LastError; the three flags pick the set-up
// of each case.
struct FailureCase {
    const char* what;
    std::vector<std::string> serverOptions;
    bool https = false;
    bool wrongPin = false;
    bool ftpUnreachable = false;
    const char* logLine;
};

TEST_F(BackupAndDownload, FailuresEndFailedWithTheReason) {
    const FailureCase cases[] = {
        {"dropped connection", {"--drop", "keltro.continueBackup:2"}, false, false, false,
         "Backup error: "},
        {"wrong pin", {}, true, true, false, "Backup error: "},
        {"unreachable FTP server", {"--steps", "1"}, false, false, true, "Download failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = c.serverOptions;
        // Left default-constructed when the case does not use HTTPS; only then are its files
        // passed to the server.
        TestCertificate certificate;
        if (c.https) {
            // Each case makes its certificate in its own folder, named after the case.
            certificate = MakeSelfSignedCertificate(sandbox.Path(std::string("certs-") + c.what));
            options.insert(options.end(), {"--cert", certificate.CertFile, "--key",
                                           certificate.KeyFile});
        }
        // StartPeers replaces the previous case's server and FTP server, since it resets both
        // pointers.
        StartPeers(options);
        auto definition = Definition(c.what);
        definition.DownloadWhenDone = true;
        if (c.https) {
            definition.UseSSL = true;
            definition.CertificateSignature =
                c.wrongPin ? "00:11:22" : OpenSslSignatureText(certificate.LeafFile);
        }
        if (c.ftpUnreachable)
            definition.FTPPort = FreeLoopbackPort();
        TKeltroSite& site = AddSite(definition);
        site.StartBackup(nullptr);
        ASSERT_TRUE(RunUntilSettled(site));
        // A condition that never holds just runs the loop for 50 ms, letting late reports land
        // before the checks.
        RunUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(site.Metadata().Status, TSiteStatus::Failed);
        EXPECT_FALSE(site.Metadata().LastError.empty());
        // The log line is the case's prefix with LastError appended.
        EXPECT_TRUE(LogHasInOrder(site, {c.logLine + site.Metadata().LastError}));
    }
}

TEST_F(BackupAndDownload, AbortDuringATransfer) {
    // At 64 KiB a second, the 1 MiB first part takes about 16 seconds, which leaves ample time to
    // abort mid-transfer.
    StartPeers({"--steps", "1"}, /*ftpRate=*/64 * 1024, /*firstPartSize=*/1024 * 1024);
    auto definition = Definition("aborted");
    definition.DownloadWhenDone = true;
    TKeltroSite& site = AddSite(definition);
    site.StartBackup(nullptr);
    ASSERT_TRUE(RunUntil([&] {
        return site.Metadata().Status == TSiteStatus::Downloading &&
               site.Metadata().DownloadedBytes > 0;
    }));
    // LastBackup is taken once the download is under way, so the backup has already ended and
    // recorded it.
    const TDateTime backupEnded = site.Definition().LastBackup;

    site.AbortDownload();
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle); // at once
    // Aborting the download must not move LastBackup back.
    EXPECT_GE(site.Definition().LastBackup, backupEnded);
    ASSERT_TRUE(RunUntilSettled(site));

    // The worker later reports Failed, but with an empty LastError; that is why the last log line
    // is "Download failed: " with nothing after it.
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Failed);
    EXPECT_EQ(site.Metadata().LastError, "");
    EXPECT_TRUE(LogHasInOrder(site, {"ABORTING DOWNLOAD", "Aborting backup",
                                     "Download aborted by user request", "Download failed: "}));
    EXPECT_EQ(LogMessages(site).back(), "Download failed: ");
    // Nothing under the final name looks like a complete archive.
    EXPECT_FALSE(fs::exists(fs::path(definition.DownloadDirectory) / kParts[0]));
}

TEST_F(BackupAndDownload, HttpsWithTheRightPinSucceeds) {
    const auto certificate = MakeSelfSignedCertificate(sandbox.Path("certs"));
    StartPeers({"--cert", certificate.CertFile, "--key", certificate.KeyFile, "--steps", "2"});
    auto definition = Definition("secure");
    definition.UseSSL = true;
    // The pin is the real certificate's signature text, unlike the wrong-pin failure case.
    definition.CertificateSignature = OpenSslSignatureText(certificate.LeafFile);
    TKeltroSite& site = AddSite(definition);
    site.StartBackup(nullptr);
    ASSERT_TRUE(RunUntilSettled(site));
    EXPECT_EQ(site.Metadata().Status, TSiteStatus::Idle) << site.Metadata().LastError;
    EXPECT_TRUE(LogHasInOrder(site, {"Backup has finished successfully"}));
}

} // namespace
} // namespace tlv::test
