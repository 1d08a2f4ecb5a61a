#pragma once

#include "storage/SQLite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tlv {

// Tables of our own beside the designed Sites and Options tables, which other versions of the
// program read and which therefore never change. Every row is keyed by the site's id; a site
// without rows behaves as before these tables existed.

// The tables are made by the first write of a record, so a file no record was ever written to
// keeps exactly the designed tables; reads of a file without them find nothing.
void EnsureSiteRecordTables(TSQLiteDatabase& db);
bool SiteRecordTablesExist(TSQLiteDatabase& db);

// Removes every row of ours that belongs to the site (its copies, runs and settings); the files
// of its copies stay on disk.
void DeleteSiteRecords(TSQLiteDatabase& db, int32_t siteID);

// ---- Local copies ------------------------------------------------------------------------------

// One part of a local copy as it arrived: name in the copy's folder, size, SHA-256 of its bytes
// and the name of the server digest it matched ("SHA-256", "SHA-1", "MD5", "CRC-32"), or empty
// when the server offered none and only its size was checked.
struct TLocalCopyPart {
    std::string FileName;
    int64_t Size = 0;
    std::string SHA256;
    std::string ServerDigest;

    bool operator==(const TLocalCopyPart&) const = default;
};

// A backup's archive downloaded whole into a local folder: what Tolvane wrote and can check,
// prune and report on later.
struct TLocalCopy {
    int64_t CopyID = 0; // 0 until recorded
    int32_t SiteID = 0;
    std::string ArchiveName; // the first part's name; the checksum list is ArchiveName + ".sha256"
    std::string Folder;
    int64_t CompletedAt = 0; // seconds since 1970 UTC
    std::vector<TLocalCopyPart> Parts;

    int64_t TotalSize() const;
    // Every part matched a digest the server computed (not just its size).
    bool CheckedAgainstServer() const;
    // "3 parts, checked against the server" / "1 part, size checked only"
    std::string Summary() const;
};

// Stores the copy with its parts in one transaction (joining one that is open) and returns its
// CopyID.
int64_t RecordLocalCopy(TSQLiteDatabase& db, const TLocalCopy& copy);
// The site's recorded copies, newest first.
std::vector<TLocalCopy> LocalCopiesOfSite(TSQLiteDatabase& db, int32_t siteID);
// The newest recorded copy of the site, if any.
std::optional<TLocalCopy> LastLocalCopy(TSQLiteDatabase& db, int32_t siteID);
// Removes the record of one copy (not its files).
void ForgetLocalCopy(TSQLiteDatabase& db, int64_t copyID);

// ---- Run history -------------------------------------------------------------------------------

enum class TRunKind { Backup, Download };
enum class TRunOutcome { Success, Failure, Aborted };

// "backup"/"download" and "success"/"failure"/"aborted": the stored and printed forms.
const char* RunKindName(TRunKind kind);
const char* RunOutcomeName(TRunOutcome outcome);

struct TRunRecord {
    int64_t RunID = 0; // 0 until recorded
    int32_t SiteID = 0;
    TRunKind Kind = TRunKind::Backup;
    int64_t StartedAt = 0; // seconds since 1970 UTC
    int64_t EndedAt = 0;
    TRunOutcome Outcome = TRunOutcome::Success;
    int64_t Bytes = 0;
    std::string Error;
};

// How long run records are kept.
constexpr int64_t kRunHistoryDays = 400;

// Stores the run and drops the site's records older than kRunHistoryDays before its end.
int64_t RecordRun(TSQLiteDatabase& db, const TRunRecord& run);
// The site's runs, newest first; at most `limit` of them (0: all).
std::vector<TRunRecord> RunsOfSite(TSQLiteDatabase& db, int32_t siteID, size_t limit = 0);
// The newest run of the site with this outcome, of either kind.
std::optional<TRunRecord> LastRunWithOutcome(TSQLiteDatabase& db, int32_t siteID,
                                             TRunOutcome outcome);

// ---- Settings of our own per site --------------------------------------------------------------

// A setting of the site by key (compared without letter case); `fallback` when it has none.
std::string ReadSiteSetting(TSQLiteDatabase& db, int32_t siteID, const std::string& key,
                            const std::string& fallback = {});
// Stores the setting at once; an empty value removes it, so that the default applies again.
void WriteSiteSetting(TSQLiteDatabase& db, int32_t siteID, const std::string& key,
                      const std::string& value);

} // namespace tlv
