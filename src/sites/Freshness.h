#pragma once

#include "storage/SiteRecords.h"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

namespace tlv {

class TSQLiteDatabase;
struct TKeltroSiteDefinition;

// The option and the site setting that hold the age, in days, after which a site without a newer
// verified copy is stale; the option is the default for sites without a setting of their own.
inline constexpr const char* kStaleAfterDaysSetting = "StaleAfterDays";
inline constexpr int kDefaultStaleAfterDays = 7;

// The site's threshold: its own setting, else the option, else 7. Raises EConvertError naming the
// setting for a value that is no whole number of days from 1 to 3650.
int SiteStaleAfterDays(TSQLiteDatabase& db, int32_t siteID);

struct TSiteFreshness {
    std::optional<TLocalCopy> LastCopy;  // newest recorded copy
    int64_t AgeSeconds = 0;              // of LastCopy at `now`; 0 without one
    int StaleAfterDays = kDefaultStaleAfterDays;
    // The newest copy is older than the threshold; or there is none although the site downloads
    // its backups (a site that never downloads has no copies to be stale about).
    bool Stale = false;
};

// The site's freshness at `now` (seconds since 1970 UTC). Raises as SiteStaleAfterDays does.
TSiteFreshness SiteFreshness(TSQLiteDatabase& db, const TKeltroSiteDefinition& site, int64_t now);

// The ids of the stale sites among `sites` at `now`, in a few queries whatever the number of
// sites (the main window marks thousands). A site whose threshold does not read counts as stale:
// its owner must look at it either way.
std::unordered_set<int32_t> StaleSiteIDs(TSQLiteDatabase& db,
                                         std::span<const TKeltroSiteDefinition* const> sites,
                                         int64_t now);

} // namespace tlv
