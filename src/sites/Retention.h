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

// What a prune did (or, dry, would do).
struct TPruneResult {
    std::vector<TLocalCopy> Kept;
    std::vector<TLocalCopy> Removed;
    // Files that were kept back although their copy went: changed since we wrote them, or not
    // removable. One line each.
    std::vector<std::string> Problems;
};

// Applies the rule to the copies Tolvane recorded for the site: the files of each copy the rule
// drops (its parts and checksum list, and only those, and only while they are still what we
// wrote) are removed and its record forgotten. Every removal goes to `log`. Dry, nothing changes.
// UI thread (or the command line's only thread).
TPruneResult PruneLocalCopies(TSQLiteDatabase& db, int32_t siteID, const TRetentionRule& rule,
                              bool dryRun, const std::function<void(const std::string&)>& log);

} // namespace tlv
