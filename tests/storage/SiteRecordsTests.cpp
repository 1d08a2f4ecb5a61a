// Our own records per site (local copies, runs, settings) in a real database file: what is
// written reads back in the promised order, old runs go, a file never written to stays as other
// versions of the program know it, and a site's removal takes exactly its rows.

#include "common/Sandbox.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tlv {
namespace {

// Each test gets a fresh file in its own sandbox, given its schema by CreateSchema before the
// connection opens it; a later test shows that schema holds only Options and Sites.
class SiteRecords : public ::testing::Test {
protected:
    SiteRecords() {
        CreateSchema(file);
        db = std::make_unique<TSQLiteDatabase>(file);
    }

    // Lists the table names in sqlite_master, so a test can see which tables the record functions
    // have created.
    std::set<std::string> tables() {
        std::set<std::string> names;
        auto query = db->Query("SELECT [name] FROM [sqlite_master] WHERE [type] = 'table'");
        while (query.Next())
            names.insert(query.FieldAsText("name"));
        return names;
    }

    // The folder comes from the site ID, for example site 7 gives "/backups/7", so read-back can
    // compare it without the caller passing one.
    static TLocalCopy copyOf(int32_t siteID, const std::string& archive, int64_t completedAt,
                             std::vector<TLocalCopyPart> parts) {
        TLocalCopy copy;
        copy.SiteID = siteID;
        copy.ArchiveName = archive;
        copy.Folder = "/backups/" + std::to_string(siteID);
        copy.CompletedAt = completedAt;
        copy.Parts = std::move(parts);
        return copy;
    }

    // StartedAt is always 60 seconds before EndedAt: an end of 1000 gives a start of 940, which a
    // later check relies on as t0 + 10 - 60.
    static TRunRecord runOf(int32_t siteID, TRunKind kind, int64_t endedAt, TRunOutcome outcome,
                            int64_t bytes = 0, const std::string& error = {}) {
        TRunRecord run;
        run.SiteID = siteID;
        run.Kind = kind;
        run.StartedAt = endedAt - 60;
        run.EndedAt = endedAt;
        run.Outcome = outcome;
        run.Bytes = bytes;
        run.Error = error;
        return run;
    }

    test::Sandbox sandbox;
    // Relies on sandbox being declared above it, since members are initialised in declaration
    // order and Path needs a constructed sandbox.
    std::string file = sandbox.Path("records.sqlite").string();
    std::unique_ptr<TSQLiteDatabase> db;
};

// Seconds in a day, used to turn kRunHistoryDays into an end-time offset.
constexpr int64_t kDay = 86400;
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST_F(SiteRecords, CopiesReadBackNewestFirstWithTheirPartsInOrder) {
    const TLocalCopy older = copyOf(
        7, "old.k01", 1000, {{"old.k01", 10, kHashA, "SHA-256"}, {"old.kta", 5, kHashB, ""}});
    const TLocalCopy newer = copyOf(7, "new.kta", 2000, {{"new.kta", 1 << 30, kHashB, "MD5"}});
    const int64_t olderID = RecordLocalCopy(*db, older);
    const int64_t newerID = RecordLocalCopy(*db, newer);
    // Site 8's copy has the latest CompletedAt (3000), so its absence from site 7's list shows the
    // read filters by site before ordering.
    RecordLocalCopy(*db, copyOf(8, "other.kta", 3000, {{"other.kta", 1, kHashA, ""}}));
    EXPECT_NE(olderID, 0);
    EXPECT_NE(olderID, newerID);

    // Newest first by CompletedAt: 2000 comes before 1000.
    const std::vector<TLocalCopy> copies = LocalCopiesOfSite(*db, 7);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].CopyID, newerID);
    EXPECT_EQ(copies[1].CopyID, olderID);
    for (const auto& [read, written] : {std::pair{copies[0], newer}, std::pair{copies[1], older}}) {
        EXPECT_EQ(read.SiteID, 7);
        EXPECT_EQ(read.ArchiveName, written.ArchiveName);
        EXPECT_EQ(read.Folder, written.Folder);
        EXPECT_EQ(read.CompletedAt, written.CompletedAt);
        EXPECT_EQ(read.Parts, written.Parts); // sizes beyond 32 bits, no server digest as ""
    }
    ASSERT_TRUE(LastLocalCopy(*db, 7));
    EXPECT_EQ(LastLocalCopy(*db, 7)->CopyID, newerID);
    // Site 9 has no copies, so the result tests false.
    EXPECT_FALSE(LastLocalCopy(*db, 9));

    // Forgetting the newer copy must make the older one last again and remove the forgotten copy's
    // part rows, counted by CopyID below.
    ForgetLocalCopy(*db, newerID);
    ASSERT_EQ(LocalCopiesOfSite(*db, 7).size(), 1u);
    EXPECT_EQ(LastLocalCopy(*db, 7)->Parts, older.Parts);
    auto parts = db->Query("SELECT COUNT(*) AS [N] FROM [LocalCopyParts] WHERE [CopyID] = ?",
                           {SQLInt(newerID)});
    ASSERT_TRUE(parts.Next());
    EXPECT_EQ(parts.FieldAsInteger("N"), 0);
}

TEST_F(SiteRecords, RunsReadBackNewestFirstAndGoAfterFourHundredDays) {
    const int64_t t0 = 1'800'000'000;
    RecordRun(*db, runOf(3, TRunKind::Backup, t0, TRunOutcome::Success));
    RecordRun(*db, runOf(3, TRunKind::Download, t0 + 10, TRunOutcome::Failure, 1234, "426 lost"));
    RecordRun(*db, runOf(4, TRunKind::Backup, t0, TRunOutcome::Success));
    RecordRun(*db, runOf(3, TRunKind::Download, t0 + 20, TRunOutcome::Aborted));

    // Site 3's ends are t0, t0 + 10 and t0 + 20, so newest first gives Aborted, the failed
    // download, then the backup.
    std::vector<TRunRecord> runs = RunsOfSite(*db, 3);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].Outcome, TRunOutcome::Aborted);
    EXPECT_EQ(runs[1].Kind, TRunKind::Download);
    EXPECT_EQ(runs[1].Outcome, TRunOutcome::Failure);
    EXPECT_EQ(runs[1].Bytes, 1234);
    EXPECT_EQ(runs[1].Error, "426 lost");
    EXPECT_EQ(runs[1].StartedAt, t0 + 10 - 60);
    EXPECT_EQ(runs[2].Kind, TRunKind::Backup);
    EXPECT_EQ(runs[2].Error, "");
    // The third argument caps the count: 2 of site 3's 3 runs.
    EXPECT_EQ(RunsOfSite(*db, 3, 2).size(), 2u);
    ASSERT_TRUE(LastRunWithOutcome(*db, 3, TRunOutcome::Success));
    EXPECT_EQ(LastRunWithOutcome(*db, 3, TRunOutcome::Success)->EndedAt, t0);
    // Site 4's only run succeeded, so there is no Failure to find.
    EXPECT_FALSE(LastRunWithOutcome(*db, 4, TRunOutcome::Failure));

    // A run exactly 400 days younger keeps the oldest; one a second later drops it, and only
    // this site's.
    RecordRun(*db, runOf(3, TRunKind::Backup, t0 + kRunHistoryDays * kDay, TRunOutcome::Success));
    EXPECT_EQ(RunsOfSite(*db, 3).back().EndedAt, t0);
    RecordRun(*db,
              runOf(3, TRunKind::Backup, t0 + kRunHistoryDays * kDay + 1, TRunOutcome::Success));
    // With kRunHistoryDays at 400 the offset is 34,560,000 seconds; a run at t0 + 34,560,001
    // pushes t0 past the limit, leaving t0 + 10, t0 + 20 and the two new runs.
    runs = RunsOfSite(*db, 3);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs.back().EndedAt, t0 + 10);
    // Site 4's run at the same t0 is untouched, so pruning stays within the recording site.
    EXPECT_EQ(RunsOfSite(*db, 4).size(), 1u);
}

TEST_F(SiteRecords, SettingsAreReadByKeyInAnyLetterCaseAndAnEmptyValueRemovesThem) {
    WriteSiteSetting(*db, 5, "RetentionCount", "7");
    WriteSiteSetting(*db, 6, "RetentionCount", "2");
    // The key matches whatever its letter case, and the value is kept per site, so site 6's "2"
    // does not interfere; the last argument is returned only when no row is found.
    EXPECT_EQ(ReadSiteSetting(*db, 5, "retentioncount", "x"), "7");

    WriteSiteSetting(*db, 5, "RETENTIONCOUNT", "9"); // the same key, replaced
    EXPECT_EQ(ReadSiteSetting(*db, 5, "RetentionCount"), "9");
    auto rows = db->Query("SELECT COUNT(*) AS [N] FROM [SiteSettings] WHERE [SiteID] = 5");
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.FieldAsInteger("N"), 1);

    // An empty value removes the row rather than storing "", so the read falls back to "default"
    // while site 6 keeps its value.
    WriteSiteSetting(*db, 5, "RetentionCount", "");
    EXPECT_EQ(ReadSiteSetting(*db, 5, "RetentionCount", "default"), "default");
    EXPECT_EQ(ReadSiteSetting(*db, 6, "RetentionCount"), "2");
}

TEST_F(SiteRecords, AFileNeverWrittenToKeepsOnlyTheDesignedTables) {
    const std::set<std::string> designed = tables();
    EXPECT_EQ(designed, (std::set<std::string>{"Options", "Sites"}));

    // Reads on a file without the record tables give empty lists, false results or the fallback
    // instead of failing.
    EXPECT_FALSE(SiteRecordTablesExist(*db));
    EXPECT_TRUE(LocalCopiesOfSite(*db, 1).empty());
    EXPECT_FALSE(LastLocalCopy(*db, 1));
    EXPECT_TRUE(RunsOfSite(*db, 1).empty());
    EXPECT_FALSE(LastRunWithOutcome(*db, 1, TRunOutcome::Success));
    EXPECT_EQ(ReadSiteSetting(*db, 1, "Key", "fallback"), "fallback");
    // Forgetting and deleting on that file must neither fail nor create tables, which the
    // comparison below confirms.
    ForgetLocalCopy(*db, 1);
    DeleteSiteRecords(*db, 1);

    EXPECT_EQ(tables(), designed);
    // The first record makes all four tables at once.
    WriteSiteSetting(*db, 1, "Key", "value");
    EXPECT_TRUE(SiteRecordTablesExist(*db));
}

TEST_F(SiteRecords, DeletingASitesRecordsLeavesTheOtherSitesRows) {
    for (int32_t site : {1, 2}) {
        RecordLocalCopy(*db, copyOf(site, "a.kta", 100, {{"a.kta", 3, kHashA, "SHA-256"}}));
        RecordRun(*db, runOf(site, TRunKind::Backup, 100, TRunOutcome::Success));
        WriteSiteSetting(*db, site, "Key", "v" + std::to_string(site));
    }

    DeleteSiteRecords(*db, 1);

    EXPECT_TRUE(LocalCopiesOfSite(*db, 1).empty());
    EXPECT_TRUE(RunsOfSite(*db, 1).empty());
    EXPECT_EQ(ReadSiteSetting(*db, 1, "Key"), "");
    // Parts rows carry a CopyID rather than a site, so their removal with site 1 is checked by
    // counting parts whose copy no longer exists.
    auto orphans = db->Query("SELECT COUNT(*) AS [N] FROM [LocalCopyParts] WHERE [CopyID] NOT IN "
                             "(SELECT [CopyID] FROM [LocalCopies])");
    ASSERT_TRUE(orphans.Next());
    EXPECT_EQ(orphans.FieldAsInteger("N"), 0);

    // Site 2's copy, with its one part, its run and its setting, must all survive.
    ASSERT_EQ(LocalCopiesOfSite(*db, 2).size(), 1u);
    EXPECT_EQ(LocalCopiesOfSite(*db, 2)[0].Parts.size(), 1u);
    EXPECT_EQ(RunsOfSite(*db, 2).size(), 1u);
    EXPECT_EQ(ReadSiteSetting(*db, 2, "Key"), "v2");
}

} // namespace
} // namespace tlv
