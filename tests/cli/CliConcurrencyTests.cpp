// tolvane-cli beside other processes on the same database: a second tolvane-cli editing while a
// backup runs, a second driver, and another connection holding the database locked.

#include "cli/CliFixture.h"
#include "storage/DriverLock.h"
#include "storage/SQLite.h"

#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tlv::test {
namespace {

using namespace std::chrono_literals;

// True once the peer has recorded `method` at least `times` times. It is polled inside WaitFor, so
// each poll reads the server's calls afresh; with times 2 it waits until both sites' backups have
// reached that call.
bool called(const XmlRpcPeer& server, const std::string& method, size_t times = 1) {
    const auto calls = server.Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), method)) >= times;
}

// Reads one column of a site's row through a connection of its own rather than through
// tolvane-cli. A missing row reads as "(no row)", so a deleted site can be checked as plain text.
std::string storedText(const std::string& database, const std::string& site,
                       const std::string& column) {
    TSQLiteDatabase db(database);
    auto row = db.Query("SELECT * FROM [Sites] WHERE [SiteName] = ?", {SQLText(site)});
    return row.Next() ? row.FieldAsText(column) : "(no row)";
}

TEST_F(CliTest, ChangesMadeWhileABackupRunsSurviveItsSave) {
    // Both backups wait in their last call, so the edits land between the backup process's load
    // and its save.
    StartPeers({"--slow", "keltro.getParts:1:4", "--slow", "keltro.getParts:2:4"});
    AddSite("alpha");
    AddSite("beta");
    auto backup = Start({"backup", "alpha", "beta"});
    // Waiting for both getParts calls means the backup process has loaded both sites and is
    // blocked in their slow replies, so the edits below land before its save.
    ASSERT_TRUE(WaitFor([&] { return called(*server, "keltro.getParts", 2); }, 60s))
        << backup->Out() << backup->Err();

    // Separate tolvane-cli processes, each writing straight to the database while the backup
    // process still holds its older copy of alpha and beta.
    ASSERT_EQ(Cli({"set", "alpha", "Password=changed-meanwhile", "ScheduleEnabled=1"}).ExitCode, 0);
    ASSERT_EQ(Cli({"delete", "beta"}).ExitCode, 0);
    const CliResult result = backup->Wait(60s);

    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    // The backup's save must not overwrite the password and schedule that another process wrote
    // meanwhile.
    EXPECT_EQ(storedText(database, "alpha", "Password"), "changed-meanwhile");
    EXPECT_EQ(Show("alpha")["ScheduleEnabled"], true);
    // The backup's own change, written beside the other process's.
    EXPECT_NE(Show("alpha")["LastBackup"], "2000-01-01 00:00:00");
    // The deleted site must stay deleted: the backup's save must not write its row back.
    EXPECT_EQ(storedText(database, "beta", "SiteName"), "(no row)");
}

TEST_F(CliTest, OnlyOneProcessDrivesBackupsAndTheOthersMayStillEdit) {
    StartPeers();
    AddSite("alpha");
    auto run = Start({"run"});
    const fs::path lockFile = TDriverLock::LockFilePath(database);
    // The lock file carries "tolvane-cli run" on a line of its own once the run process holds the
    // driver lock; waiting for it keeps the refusals below from racing the lock's creation.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileText(lockFile).find("tolvane-cli run\n") != std::string::npos; }, 30s))
        << run->Err();

    const std::string holder = "Another Tolvane process (tolvane-cli run, pid " +
                               std::to_string(run->Pid()) +
                               ") is driving backups for this database";
    // Every command that drives the engine is refused: one site's backup, all sites' backups, an
    // older backup's download, and a second scheduler.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"backup", "alpha"},
                                                 {"backup", "--all"},
                                                 {"download", "alpha", "1"},
                                                 {"run"}}) {
        SCOPED_TRACE(args.front());
        const CliResult refused = Cli(args);
        EXPECT_EQ(refused.ExitCode, 3);
        EXPECT_EQ(refused.Err.rfind("tolvane-cli: " + holder, 0), 0u) << refused.Err;
        // The refusal is exactly one line on stderr.
        EXPECT_EQ(std::count(refused.Err.begin(), refused.Err.end(), '\n'), 1) << refused.Err;
    }
    EXPECT_FALSE(fs::exists(DownloadFolder("alpha")));
    // Reading and editing go on meanwhile.
    EXPECT_EQ(Cli({"sites"}).ExitCode, 0);
    EXPECT_EQ(Cli({"set", "alpha", "Throttling=1"}).ExitCode, 0);
    EXPECT_EQ(Cli({"options", "BackupQueueSize", "3"}).ExitCode, 0);

    // SIGTERM ends the scheduler with exit 0, and that end releases the lock; the backup
    // afterwards succeeding shows the release.
    run->Signal(SIGTERM);
    ASSERT_EQ(run->Wait(30s).ExitCode, 0);
    // The lock ends with its holder.
    const CliResult after = Cli({"backup", "alpha"});
    EXPECT_EQ(after.ExitCode, 0) << after.Err;
}

// Another process holds the database locked while the backup's end is recorded.
TEST_F(CliTest, ABackupEndingWhileTheDatabaseIsLockedWaitsAndThenFailsWithTheReason) {
    struct Case {
        const char* name;
        std::chrono::seconds hold; // from the last call's arrival; its reply comes after 3 s
        bool beyondTimeOut;
    } cases[] = {{"released in time", 6s, false}, {"held beyond the time-out", 0s, true}};
    StartPeers({"--slow", "keltro.getParts:1:3", "--slow", "keltro.getParts:2:3"});
    AddSite("alpha");
    // The server's call record grows across the cases, so the first case waits for one getParts
    // call and the second for two.
    size_t run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        auto backup = Start({"backup", "alpha"});
        ASSERT_TRUE(WaitFor([&] { return called(*server, "keltro.getParts", run); }, 60s))
            << backup->Out() << backup->Err();
        // An exclusive transaction on another connection blocks every write of the backup process
        // until the COMMIT below.
        TSQLiteDatabase other(database);
        other.ExecSQL("BEGIN EXCLUSIVE TRANSACTION");
        if (c.beyondTimeOut)
            // Released once the site failed, so that the command's final save goes through.
            EXPECT_TRUE(backup->WaitForOut("] Backup error: ", 60s)) << backup->Out();
        else
            std::this_thread::sleep_for(c.hold);
        other.ExecSQL("COMMIT");
        const CliResult result = backup->Wait(60s);

        if (c.beyondTimeOut) {
            EXPECT_EQ(result.ExitCode, 1) << result.Err;
            // The failed write is the UPDATE that records LastBackup, and the error carries the
            // site's name in front.
            EXPECT_EQ(result.Err.rfind("tolvane-cli: alpha: Error executing SQL \"UPDATE [Sites] "
                                       "SET [LastBackup]",
                                       0),
                      0u)
                << result.Err;
            EXPECT_NE(result.Err.find("database is locked"), std::string::npos) << result.Err;
            // A site whose end could not be recorded never goes on to its download.
            EXPECT_EQ(result.Out.find("] Enqueueing for download"), std::string::npos);
        } else {
            EXPECT_EQ(result.ExitCode, 0) << result.Err;
            EXPECT_NE(result.Out.find("] Download is now complete"), std::string::npos);
        }
    }
}

TEST_F(CliTest, RunRidesOutADatabaseLockedForLongerThanTheTimeOut) {
    StartPeers({"--steps", "1"});
    auto run = Start({"run"});
    // The scheduler has taken the driver lock before the database is locked away from it.
    ASSERT_TRUE(WaitFor([&] {
        return ReadFileText(TDriverLock::LockFilePath(database)).find("run") != std::string::npos;
    }));
    {
        TSQLiteDatabase other(database);
        other.ExecSQL("BEGIN EXCLUSIVE TRANSACTION");
        // 14 s is longer than the process waits for a locked database before giving up.
        std::this_thread::sleep_for(14s);
        other.ExecSQL("COMMIT");
    }
    // Still running, said so once, and takes in a site added afterwards.
    ASSERT_TRUE(
        WaitFor([&] { return run->Err().find("available again") != std::string::npos; }, 30s))
        << run->Err();
    AddSite("alpha");
    ASSERT_EQ(Cli({"set", "alpha", "ScheduleEnabled=1", "StartTime=02:00"}).ExitCode, 0);
    EXPECT_TRUE(run->WaitForOut("alpha: ", 60s)) << run->Err();
    EXPECT_TRUE(run->WaitForOut("] Download is now complete", 60s)) << run->Out() << run->Err();
    run->Signal(SIGTERM);
    const CliResult result = run->Wait(30s);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    const std::string busy = "tolvane-cli: the database is busy; trying again: ";
    // The busy notice comes first on stderr, and searching again from offset 1 finds no second
    // copy, so it was said exactly once.
    EXPECT_EQ(result.Err.find(busy), 0u) << result.Err;
    EXPECT_EQ(result.Err.find(busy, 1), std::string::npos) << result.Err;
}

} // namespace
} // namespace tlv::test
