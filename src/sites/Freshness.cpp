/*
 * Works out how many days a site's newest local copy may age before the site counts as stale, from
 * the site's own setting or else the option or else the default, and judges freshness for one site
 * or for a list. The list version reads every site's newest copy and every own setting in two
 * queries up front, then resolves each site from those maps, turning an unreadable threshold into
 * a stale mark rather than an error.
 */
#include "sites/Freshness.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "model/SiteDefinition.h"
#include "storage/Options.h"
#include "storage/SQLite.h"

#include <algorithm>
#include <unordered_map>

namespace tlv {

namespace {

constexpr int kMaxStaleAfterDays = 3650;
constexpr int64_t kSecondsPerDay = 86400;

// Plain decimal digits only: "0x7", "7.5" or "-1" are no number of days a user meant.
int readDays(std::string_view text, const std::string& where) {
    const std::string_view trimmed = Trim(text);
    const bool digits =
        !trimmed.empty() && trimmed.size() <= 4 &&
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most four digits, so stoi cannot overflow; empty or longer text becomes 0, and "0" or
    // "0000" pass the digit check, so all of these fail the range check below.
    const int days = digits ? std::stoi(std::string(trimmed)) : 0;
    // The message quotes the untrimmed text as it was stored.
    if (days < 1 || days > kMaxStaleAfterDays)
        throw EConvertError(where + " is \"" + std::string(text) +
                            "\": expected a whole number of days from 1 to " +
                            std::to_string(kMaxStaleAfterDays));
    return days;
}

// The option's threshold; a blank option counts as unset, as an emptied site setting does.
int optionStaleAfterDays() {
    const std::string text = TOptionsRegistry::Instance().ReadOption(kStaleAfterDaysSetting, "");
    if (Trim(text).empty())
        return kDefaultStaleAfterDays;
    return readDays(text, std::string("The option ") + kStaleAfterDaysSetting);
}

int siteDays(const std::string& text, int32_t siteID) {
    return readDays(text, std::string("The site setting ") + kStaleAfterDaysSetting + " of site " +
                              std::to_string(siteID));
}

bool isStale(int64_t completedAt, int days, int64_t now) {
    // The product is computed in int64_t through kSecondsPerDay. Strictly greater: with 7 days, a
    // copy 604800 s old is fresh and one 604801 s old is stale; a copy stamped in the future is
    // never stale.
    return now - completedAt > days * kSecondsPerDay;
}

} // namespace

int SiteStaleAfterDays(TSQLiteDatabase& db, int32_t siteID) {
    const std::string own = ReadSiteSetting(db, siteID, kStaleAfterDaysSetting);
    // Only an empty value falls back to the option; a value of spaces goes to readDays and raises.
    if (!own.empty())
        return siteDays(own, siteID);
    return optionStaleAfterDays();
}

TSiteFreshness SiteFreshness(TSQLiteDatabase& db, const TKeltroSiteDefinition& site, int64_t now) {
    TSiteFreshness freshness;
    freshness.StaleAfterDays = SiteStaleAfterDays(db, site.SiteID);
    freshness.LastCopy = LastLocalCopy(db, site.SiteID);
    if (freshness.LastCopy) {
        // A copy stamped ahead of this clock (a clock set back since) is as fresh as can be.
        freshness.AgeSeconds = std::max<int64_t>(0, now - freshness.LastCopy->CompletedAt);
        freshness.Stale = isStale(freshness.LastCopy->CompletedAt, freshness.StaleAfterDays, now);
    } else {
        // AgeSeconds stays 0 when there is no copy.
        freshness.Stale = site.DownloadWhenDone;
    }
    return freshness;
}

std::unordered_set<int32_t> StaleSiteIDs(TSQLiteDatabase& db,
                                         std::span<const TKeltroSiteDefinition* const> sites,
                                         int64_t now) {
    std::unordered_map<int32_t, int64_t> newest;
    std::unordered_map<int32_t, std::string> ownDays;
    // Without the record tables both maps stay empty, so every site relies on the option and is
    // judged as having no copy.
    if (SiteRecordTablesExist(db)) {
        {
            auto query = db.Query("SELECT [SiteID], MAX([CompletedAt]) AS [Newest] FROM "
                                  "[LocalCopies] GROUP BY [SiteID]");
            // One row per site, holding its newest CompletedAt.
            while (query.Next())
                newest[static_cast<int32_t>(query.FieldAsInteger("SiteID"))] =
                    query.FieldAsInteger("Newest");
        }
        // The key column compares without letter case, as ReadSiteSetting's lookup does.
        auto query = db.Query("SELECT [SiteID], [Value] FROM [SiteSettings] WHERE [Key] = ?",
                              {SQLText(kStaleAfterDaysSetting)});
        // Should several rows match one site, the last one read wins.
        while (query.Next())
            ownDays[static_cast<int32_t>(query.FieldAsInteger("SiteID"))] =
                query.FieldAsText("Value");
    }
    std::optional<int> optionDays;
    // Only a conversion error is absorbed; any other failure of the option read leaves the call.
    try {
        optionDays = optionStaleAfterDays();
    } catch (const EConvertError&) {
        // Left empty: every site that relies on the option counts as stale below.
    }

    std::unordered_set<int32_t> stale;
    for (const TKeltroSiteDefinition* site : sites) {
        std::optional<int> days = optionDays;
        // Unlike SiteStaleAfterDays, an own row is used even when its value is empty, which fails
        // readDays and marks the site stale.
        if (auto own = ownDays.find(site->SiteID); own != ownDays.end()) {
            try {
                days = siteDays(own->second, site->SiteID);
            } catch (const EConvertError&) {
                // Reset rather than falling back to the option: a bad own setting makes the site
                // stale even when the option reads.
                days.reset();
            }
        }
        const auto copy = newest.find(site->SiteID);
        // An unreadable threshold wins over everything; then a site without copies is stale only
        // if it downloads its backups; otherwise the newest copy's age decides.
        const bool siteStale = !days                  ? true
                               : copy == newest.end() ? site->DownloadWhenDone
                                                      : isStale(copy->second, *days, now);
        if (siteStale)
            stale.insert(site->SiteID);
    }
    return stale;
}

} // namespace tlv
