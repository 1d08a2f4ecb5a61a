/*
 * Stores each site's local copies, run history and settings in four extra tables. Reads first
 * check that all four tables exist and return nothing or the fallback when they do not. Writes
 * create the tables first when they are missing and run inside the caller's open transaction, or
 * else in a write transaction of their own. A copy's parts sit in a second table under its CopyID,
 * and each read or removal of copies goes through both tables.
 */
#include "storage/SiteRecords.h"

namespace tlv {

namespace {

// Each statement uses IF NOT EXISTS, so running the list again over a file that has only some of
// the tables adds just the missing ones.
constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS [LocalCopies] ([CopyID] INTEGER PRIMARY KEY NOT NULL,"
    "[SiteID] INTEGER NOT NULL,[ArchiveName] TEXT NOT NULL,[Folder] TEXT NOT NULL,"
    "[CompletedAt] INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS [LocalCopiesBySite] ON [LocalCopies] ([SiteID],[CompletedAt])",
    "CREATE TABLE IF NOT EXISTS [LocalCopyParts] ([CopyID] INTEGER NOT NULL,"
    "[PartIndex] INTEGER NOT NULL,[FileName] TEXT NOT NULL,[Size] INTEGER NOT NULL,"
    "[SHA256] TEXT NOT NULL,[ServerDigest] TEXT NULL,PRIMARY KEY ([CopyID],[PartIndex]))",
    "CREATE TABLE IF NOT EXISTS [RunHistory] ([RunID] INTEGER PRIMARY KEY NOT NULL,"
    "[SiteID] INTEGER NOT NULL,[Kind] TEXT NOT NULL,[StartedAt] INTEGER NOT NULL,"
    "[EndedAt] INTEGER NOT NULL,[Outcome] TEXT NOT NULL,[Bytes] INTEGER NOT NULL DEFAULT 0,"
    "[Error] TEXT NULL)",
    "CREATE INDEX IF NOT EXISTS [RunHistoryBySite] ON [RunHistory] ([SiteID],[EndedAt])",
    "CREATE TABLE IF NOT EXISTS [SiteSettings] ([SiteID] INTEGER NOT NULL,"
    "[Key] TEXT NOT NULL COLLATE NOCASE,[Value] TEXT NOT NULL,PRIMARY KEY ([SiteID],[Key]))",
};

// Runs `body` in a transaction of its own unless the caller has one open.
template <typename F> void inTransaction(TSQLiteDatabase& db, F&& body) {
    // Inside the caller's transaction a failure goes up to the caller, who rolls the whole
    // transaction back; otherwise the write lock is taken at the start.
    if (db.TransactionOpen())
        body();
    else
        db.InWriteTransaction(body);
}

// Any text but "download" reads as a backup.
TRunKind runKindFrom(const std::string& text) {
    return text == "download" ? TRunKind::Download : TRunKind::Backup;
}

// Unknown text reads as a failure.
TRunOutcome runOutcomeFrom(const std::string& text) {
    if (text == "success")
        return TRunOutcome::Success;
    if (text == "aborted")
        return TRunOutcome::Aborted;
    return TRunOutcome::Failure;
}

TRunRecord runFrom(const TSQLiteQuery& query) {
    TRunRecord run;
    run.RunID = query.FieldAsInteger("RunID");
    run.SiteID = static_cast<int32_t>(query.FieldAsInteger("SiteID"));
    run.Kind = runKindFrom(query.FieldAsText("Kind"));
    run.StartedAt = query.FieldAsInteger("StartedAt");
    run.EndedAt = query.FieldAsInteger("EndedAt");
    run.Outcome = runOutcomeFrom(query.FieldAsText("Outcome"));
    run.Bytes = query.FieldAsInteger("Bytes");
    // A NULL Error, stored for a run without one, reads as empty text.
    run.Error = query.FieldAsText("Error");
    return run;
}

std::vector<TLocalCopy> readCopies(TSQLiteDatabase& db, int32_t siteID, bool newestOnly) {
    std::vector<TLocalCopy> copies;
    if (!SiteRecordTablesExist(db))
        return copies;
    {
        // The CopyID tiebreak puts the later-recorded of two copies with the same CompletedAt
        // first.
        auto query = db.Query(newestOnly
                                  ? "SELECT * FROM [LocalCopies] WHERE [SiteID] = ? ORDER BY "
                                    "[CompletedAt] DESC, [CopyID] DESC LIMIT 1"
                                  : "SELECT * FROM [LocalCopies] WHERE [SiteID] = ? ORDER BY "
                                    "[CompletedAt] DESC, [CopyID] DESC",
                              {SQLInt(siteID)});
        while (query.Next()) {
            TLocalCopy copy;
            copy.CopyID = query.FieldAsInteger("CopyID");
            copy.SiteID = siteID;
            copy.ArchiveName = query.FieldAsText("ArchiveName");
            copy.Folder = query.FieldAsText("Folder");
            copy.CompletedAt = query.FieldAsInteger("CompletedAt");
            copies.push_back(std::move(copy));
        }
    }
    // The block above has already ended the copies query; each copy's parts are then read with a
    // query of their own, in PartIndex order.
    for (TLocalCopy& copy : copies) {
        auto parts = db.Query(
            "SELECT * FROM [LocalCopyParts] WHERE [CopyID] = ? ORDER BY [PartIndex]",
            {SQLInt(copy.CopyID)});
        // A NULL ServerDigest reads as empty text, which is how RecordLocalCopy stores an empty
        // one.
        while (parts.Next())
            copy.Parts.push_back({parts.FieldAsText("FileName"), parts.FieldAsInteger("Size"),
                                  parts.FieldAsText("SHA256"),
                                  parts.FieldAsText("ServerDigest")});
    }
    return copies;
}

} // namespace

bool SiteRecordTablesExist(TSQLiteDatabase& db) {
    int64_t present = 0;
    {
        auto query = db.Query("SELECT COUNT(*) AS [N] FROM [sqlite_master] WHERE [type] = "
                              "'table' AND [name] IN ('LocalCopies','LocalCopyParts',"
                              "'RunHistory','SiteSettings')");
        if (query.Next())
            present = query.FieldAsInteger("N");
    }
    // Only all four tables count, so a file with some of them still gets the rest from
    // EnsureSiteRecordTables.
    return present == 4;
}

void EnsureSiteRecordTables(TSQLiteDatabase& db) {
    if (SiteRecordTablesExist(db))
        return;
    inTransaction(db, [&] {
        for (const char* statement : kTables)
            db.ExecSQL(statement);
    });
}

void DeleteSiteRecords(TSQLiteDatabase& db, int32_t siteID) {
    if (!SiteRecordTablesExist(db))
        return;
    inTransaction(db, [&] {
        // Parts go first: the subquery finds them through their LocalCopies rows, so deleting
        // those rows first would leave the parts unmatched and in place.
        db.ExecSQL("DELETE FROM [LocalCopyParts] WHERE [CopyID] IN (SELECT [CopyID] FROM "
                   "[LocalCopies] WHERE [SiteID] = ?)",
                   {SQLInt(siteID)});
        db.ExecSQL("DELETE FROM [LocalCopies] WHERE [SiteID] = ?", {SQLInt(siteID)});
        db.ExecSQL("DELETE FROM [RunHistory] WHERE [SiteID] = ?", {SQLInt(siteID)});
        db.ExecSQL("DELETE FROM [SiteSettings] WHERE [SiteID] = ?", {SQLInt(siteID)});
    });
}

// ---- Local copies ------------------------------------------------------------------------------

int64_t TLocalCopy::TotalSize() const {
    // A copy without parts totals 0.
    int64_t total = 0;
    for (const TLocalCopyPart& part : Parts)
        total += part.Size;
    return total;
}

bool TLocalCopy::CheckedAgainstServer() const {
    // A copy without parts counts as not checked.
    if (Parts.empty())
        return false;
    for (const TLocalCopyPart& part : Parts)
        if (part.ServerDigest.empty())
            return false;
    return true;
}

std::string TLocalCopy::Summary() const {
    // Three parts that all carry a server digest give "3 parts, checked against the server"; no
    // parts give "0 parts, size checked only".
    std::string text = std::to_string(Parts.size()) + (Parts.size() == 1 ? " part" : " parts");
    return text + (CheckedAgainstServer() ? ", checked against the server" : ", size checked only");
}

int64_t RecordLocalCopy(TSQLiteDatabase& db, const TLocalCopy& copy) {
    int64_t copyID = 0;
    EnsureSiteRecordTables(db);
    inTransaction(db, [&] {
        db.ExecSQL("INSERT INTO [LocalCopies] ([SiteID],[ArchiveName],[Folder],[CompletedAt]) "
                   "VALUES (?,?,?,?)",
                   {SQLInt(copy.SiteID), SQLText(copy.ArchiveName), SQLText(copy.Folder),
                    SQLInt(copy.CompletedAt)});
        // Read straight after the insert on the same connection, so it is the new copy's id.
        copyID = db.LastInsertRowID();
        // PartIndex counts from 0 in the order of Parts, and readCopies sorts by it, so the order
        // survives a round trip.
        int64_t index = 0;
        for (const TLocalCopyPart& part : copy.Parts)
            db.ExecSQL("INSERT INTO [LocalCopyParts] ([CopyID],[PartIndex],[FileName],[Size],"
                       "[SHA256],[ServerDigest]) VALUES (?,?,?,?,?,?)",
                       {SQLInt(copyID), SQLInt(index++), SQLText(part.FileName),
                        SQLInt(part.Size), SQLText(part.SHA256),
                        part.ServerDigest.empty() ? TSQLParam(nullptr)
                                                  : SQLText(part.ServerDigest)});
    });
    return copyID;
}

std::vector<TLocalCopy> LocalCopiesOfSite(TSQLiteDatabase& db, int32_t siteID) {
    return readCopies(db, siteID, false);
}

std::optional<TLocalCopy> LastLocalCopy(TSQLiteDatabase& db, int32_t siteID) {
    std::vector<TLocalCopy> copies = readCopies(db, siteID, true);
    if (copies.empty())
        return std::nullopt;
    // Moves the only element out instead of copying its parts.
    return std::move(copies.front());
}

void ForgetLocalCopy(TSQLiteDatabase& db, int64_t copyID) {
    if (!SiteRecordTablesExist(db))
        return;
    // Parts before the copy, in one transaction, so no parts are left without their copy.
    inTransaction(db, [&] {
        db.ExecSQL("DELETE FROM [LocalCopyParts] WHERE [CopyID] = ?", {SQLInt(copyID)});
        db.ExecSQL("DELETE FROM [LocalCopies] WHERE [CopyID] = ?", {SQLInt(copyID)});
    });
}

// ---- Run history -------------------------------------------------------------------------------

const char* RunKindName(TRunKind kind) {
    return kind == TRunKind::Download ? "download" : "backup";
}

const char* RunOutcomeName(TRunOutcome outcome) {
    // Failure and any value outside the enum both end at "failure".
    switch (outcome) {
    case TRunOutcome::Success:
        return "success";
    case TRunOutcome::Aborted:
        return "aborted";
    case TRunOutcome::Failure:
        break;
    }
    return "failure";
}

int64_t RecordRun(TSQLiteDatabase& db, const TRunRecord& run) {
    int64_t runID = 0;
    EnsureSiteRecordTables(db);
    inTransaction(db, [&] {
        db.ExecSQL("INSERT INTO [RunHistory] ([SiteID],[Kind],[StartedAt],[EndedAt],[Outcome],"
                   "[Bytes],[Error]) VALUES (?,?,?,?,?,?,?)",
                   {SQLInt(run.SiteID), SQLText(RunKindName(run.Kind)), SQLInt(run.StartedAt),
                    SQLInt(run.EndedAt), SQLText(RunOutcomeName(run.Outcome)), SQLInt(run.Bytes),
                    run.Error.empty() ? TSQLParam(nullptr) : SQLText(run.Error)});
        runID = db.LastInsertRowID();
        // The cutoff counts back from the new run's end, not from the clock: 400 × 86400 =
        // 34,560,000 seconds, so a run ending at 40,000,000 drops the site's runs that ended
        // before 5,440,000. The new run itself is always kept.
        db.ExecSQL("DELETE FROM [RunHistory] WHERE [SiteID] = ? AND [EndedAt] < ?",
                   {SQLInt(run.SiteID), SQLInt(run.EndedAt - kRunHistoryDays * 86400)});
    });
    return runID;
}

std::vector<TRunRecord> RunsOfSite(TSQLiteDatabase& db, int32_t siteID, size_t limit) {
    std::vector<TRunRecord> runs;
    if (!SiteRecordTablesExist(db))
        return runs;
    // The RunID tiebreak puts the later-recorded of two runs with the same EndedAt first.
    auto query = db.Query("SELECT * FROM [RunHistory] WHERE [SiteID] = ? ORDER BY [EndedAt] "
                          "DESC, [RunID] DESC LIMIT ?",
                          {SQLInt(siteID), SQLInt(limit == 0 ? -1 : static_cast<int64_t>(limit))});
    while (query.Next())
        runs.push_back(runFrom(query));
    return runs;
}

std::optional<TRunRecord> LastRunWithOutcome(TSQLiteDatabase& db, int32_t siteID,
                                             TRunOutcome outcome) {
    if (!SiteRecordTablesExist(db))
        return std::nullopt;
    // The outcome is compared in its stored text form.
    auto query = db.Query("SELECT * FROM [RunHistory] WHERE [SiteID] = ? AND [Outcome] = ? "
                          "ORDER BY [EndedAt] DESC, [RunID] DESC LIMIT 1",
                          {SQLInt(siteID), SQLText(RunOutcomeName(outcome))});
    if (!query.Next())
        return std::nullopt;
    return runFrom(query);
}

// ---- Settings of our own per site --------------------------------------------------------------

std::string ReadSiteSetting(TSQLiteDatabase& db, int32_t siteID, const std::string& key,
                            const std::string& fallback) {
    if (!SiteRecordTablesExist(db))
        return fallback;
    // The Key column is declared COLLATE NOCASE, so "Retain" and "retain" find the same row.
    auto query = db.Query("SELECT [Value] FROM [SiteSettings] WHERE [SiteID] = ? AND [Key] = ?",
                          {SQLInt(siteID), SQLText(key)});
    return query.Next() ? query.FieldAsText("Value") : fallback;
}

void WriteSiteSetting(TSQLiteDatabase& db, int32_t siteID, const std::string& key,
                      const std::string& value) {
    EnsureSiteRecordTables(db);
    // Deleting the row makes the next ReadSiteSetting return its fallback.
    if (value.empty())
        db.ExecSQL("DELETE FROM [SiteSettings] WHERE [SiteID] = ? AND [Key] = ?",
                   {SQLInt(siteID), SQLText(key)});
    else
        db.ExecSQL("INSERT OR REPLACE INTO [SiteSettings] ([SiteID],[Key],[Value]) "
                   "VALUES (?,?,?)",
                   {SQLInt(siteID), SQLText(key), SQLText(value)});
}

} // namespace tlv
