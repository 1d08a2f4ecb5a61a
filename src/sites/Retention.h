#pragma once

#include "model/RetentionRule.h"
#include "storage/SiteRecords.h"

#include <functional>
#include <string>
#include <vector>

namespace tlv {

class TSQLiteDatabase;

// The site setting that holds a site's rule, in the form ParseRetentionRule reads.
inline constexpr const char* kRetentionSetting = "Retention";

// The site's stored rule; raises EConvertError naming the setting when the stored text is bad.
TRetentionRule SiteRetentionRule(TSQLiteDatabase& db, int32_t siteID);

// What a prune did (or, dry, would do). Both lists newest first.
struct TPruneResult {
    // The copies the rule keeps, and any dropped copy a file of which could not be removed
    // (its record stays, so that the next prune tries again).
    std::vector<TLocalCopy> Kept;
    // The copies whose records went (dry: would go).
    std::vector<TLocalCopy> Removed;
    // Files that were kept back: changed since we wrote them (a part of another size, a
    // checksum list with other text, no longer a plain file), or not removable. One line each,
    // naming the file.
    std::vector<std::string> Problems;
};

// Applies the rule to the copies Tolvane recorded for the site: the files of each copy the rule
// drops (its parts and checksum list, and only those, and only while they are still what we
// wrote) are removed and its record forgotten. A file a kept copy also names (the same backup
// downloaded again into the same folder) stays; a file already gone is fine. The newest copy is
// always kept. Every removal and every problem goes to `log`. Dry, nothing changes (and nothing
// is logged). Raises the database's errors.
// UI thread (or the command line's only thread).
TPruneResult PruneLocalCopies(TSQLiteDatabase& db, int32_t siteID, const TRetentionRule& rule,
                              bool dryRun, const std::function<void(const std::string&)>& log);

} // namespace tlv
