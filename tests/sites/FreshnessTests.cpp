// Freshness at a given moment: the site's threshold (own setting, option, 7), its newest copy,
// and the whole-list query the main window uses, which must agree with the per-site answer.

#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "model/SiteDefinition.h"
#include "sites/Freshness.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"

#include <gtest/gtest.h>
#include <optional>

namespace tlv::test {
namespace {

// A fixed "now", so copy ages are exact whole numbers of seconds.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// Each test gets a database from the sandbox. The destructor releases the options registry, since
// the tests write options through TOptionsRegistry::Instance().
class Freshness : public ::testing::Test {
protected:
    Freshness() { sandbox.UseDatabase(); }
    ~Freshness() override { TOptionsRegistry::Release(); }

    TSQLiteDatabase& db() { return DatabaseConnection(); }

    // Only the ID, name and DownloadWhenDone are set. DownloadWhenDone decides whether a site that
    // never had a copy counts as stale.
    TKeltroSiteDefinition Site(int32_t id, bool downloads) {
        TKeltroSiteDefinition site;
        site.SiteID = id;
        site.SiteName = "site " + std::to_string(id);
        site.DownloadWhenDone = downloads;
        return site;
    }

    // Records a one-part copy completed at `completedAt`; no files are written, only the record.
    void PlantCopy(int32_t siteID, int64_t completedAt) {
        TLocalCopy copy;
        copy.SiteID = siteID;
        copy.ArchiveName = "site.k01";
        copy.Folder = "/backups";
        copy.CompletedAt = completedAt;
        copy.Parts = {{"site.k01", 100, std::string(64, 'a'), "SHA-256"}};
        RecordLocalCopy(db(), copy);
    }

    Sandbox sandbox;
};

TEST_F(Freshness, ByAgeThresholdAndWhetherTheSiteDownloads) {
    struct Case {
        const char* name;
        std::optional<int64_t> copyAge; // none: never had a copy
        bool downloads;
        std::string own;    // the site's setting; empty: none
        std::string option; // empty: not set
        bool stale;
        int days;
    };
    const Case cases[] = {
        {"six days, default threshold", 6 * kDay, true, "", "", false, 7},
        {"exactly the threshold is not older", 7 * kDay, true, "", "", false, 7},
        {"a second past the threshold", 7 * kDay + 1, true, "", "", true, 7},
        {"never copied, downloads", std::nullopt, true, "", "", true, 7},
        {"never copied, never downloads", std::nullopt, false, "", "", false, 7},
        {"the option shortens it", 4 * kDay, true, "", "3", true, 3},
        {"the site's own setting over the option", 10 * kDay, true, "30", "3", false, 30},
        {"a blank option is no option", 8 * kDay, true, "", " ", true, 7},
        {"a copy from a clock ahead counts as new", -kDay, true, "", "", false, 7},
    };
    // Each case uses a new site ID, so copies and settings from earlier cases do not mix. The
    // option is rewritten every case, with an empty text meaning unset.
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        TOptionsRegistry::Instance().WriteOption(kStaleAfterDaysSetting, c.option);
        WriteSiteSetting(db(), id, kStaleAfterDaysSetting, c.own);
        if (c.copyAge) {
            // An older copy five days earlier must be ignored, because age is measured from the
            // newest copy.
            PlantCopy(id, kNow - *c.copyAge - 5 * kDay); // an older copy does not count
            PlantCopy(id, kNow - *c.copyAge);
        }
        const TKeltroSiteDefinition site = Site(id, c.downloads);
        const TSiteFreshness f = SiteFreshness(db(), site, kNow);
        EXPECT_EQ(f.Stale, c.stale);
        EXPECT_EQ(f.StaleAfterDays, c.days);
        EXPECT_EQ(f.LastCopy.has_value(), c.copyAge.has_value());
        // A copy dated a day in the future gives an age of 0, not a negative one.
        EXPECT_EQ(f.AgeSeconds, c.copyAge ? std::max<int64_t>(0, *c.copyAge) : 0);

        const TKeltroSiteDefinition* list[] = {&site};
        // The whole-list query must agree with the per-site answer for the same site.
        EXPECT_EQ(StaleSiteIDs(db(), list, kNow).contains(id), c.stale);
    }
}

// "0" and "3651" fall outside the accepted 1 to 3650, and the other forms are not plain decimal.
// Each is tried as the site's setting and as the option, with the other cleared.
// SiteStaleAfterDays and SiteFreshness throw, while StaleSiteIDs reports the site as stale instead
// of throwing.
TEST_F(Freshness, BadThresholdsRaiseNamingTheSettingAndCountAsStale) {
    const TKeltroSiteDefinition site = Site(1, true);
    PlantCopy(1, kNow - kDay); // fresh by any good threshold
    const TKeltroSiteDefinition* list[] = {&site};
    for (const std::string bad : {"0", "3651", "-1", "abc", "7.5", "0x7", "7 days"}) {
        for (const bool own : {true, false}) {
            SCOPED_TRACE(bad + (own ? " as the site's setting" : " as the option"));
            WriteSiteSetting(db(), 1, kStaleAfterDaysSetting, own ? bad : "");
            TOptionsRegistry::Instance().WriteOption(kStaleAfterDaysSetting, own ? "" : bad);
            try {
                SiteStaleAfterDays(db(), 1);
                ADD_FAILURE() << "accepted";
            } catch (const EConvertError& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find("StaleAfterDays"), std::string::npos) << message;
                EXPECT_NE(message.find(own ? "site setting" : "option"), std::string::npos)
                    << message;
            }
            EXPECT_THROW(SiteFreshness(db(), site, kNow), EConvertError);
            EXPECT_TRUE(StaleSiteIDs(db(), list, kNow).contains(1));
        }
    }
    // The bounds themselves are good.
    for (const auto& [text, days] : {std::pair{"1", 1}, {" 3650 ", 3650}}) {
        WriteSiteSetting(db(), 1, kStaleAfterDaysSetting, text);
        EXPECT_EQ(SiteStaleAfterDays(db(), 1), days);
    }
}

// With 40 sites, every third never downloads, every fourth has no copy, and copy ages run id%9
// days. Every fifth has its own setting: "2" for multiples of ten, the bad "0" otherwise.
// Everything else uses the option 5.
TEST_F(Freshness, TheWholeListAgreesWithEachSite) {
    // Sites in every state, a bad option for the ones without a setting of their own, and a site
    // of another list whose copies must not leak into these.
    TOptionsRegistry::Instance().WriteOption(kStaleAfterDaysSetting, "5");
    std::vector<TKeltroSiteDefinition> sites;
    for (int32_t id = 1; id <= 40; ++id) {
        sites.push_back(Site(id, id % 3 != 0));
        if (id % 4 != 0)
            PlantCopy(id, kNow - (id % 9) * kDay);
        if (id % 5 == 0)
            WriteSiteSetting(db(), id, kStaleAfterDaysSetting, id % 10 == 0 ? "2" : "0");
    }
    // Site 99 is not in the list; its fresh copy must not change the answer for the others.
    PlantCopy(99, kNow);
    std::vector<const TKeltroSiteDefinition*> list;
    for (const TKeltroSiteDefinition& site : sites)
        list.push_back(&site);

    const std::unordered_set<int32_t> stale = StaleSiteIDs(db(), list, kNow);
    for (const TKeltroSiteDefinition& site : sites) {
        SCOPED_TRACE(site.SiteID);
        // When SiteFreshness throws, the site is expected in the stale set, matching what
        // StaleSiteIDs does with an unreadable threshold.
        bool expected = true; // a threshold that does not read
        try {
            expected = SiteFreshness(db(), site, kNow).Stale;
        } catch (const EConvertError&) {
        }
        EXPECT_EQ(stale.contains(site.SiteID), expected);
    }
    EXPECT_FALSE(stale.contains(99));
    // These bounds ensure the mix yields both stale and fresh sites, so agreement is not met by
    // all or none.
    EXPECT_GT(stale.size(), 5u);
    EXPECT_LT(stale.size(), 35u);
}

// The database has no copy records at all. Site 1 downloads and has no copy, so it is stale.
// Asking must not create the record tables.
TEST_F(Freshness, AFileWithoutOurTablesStaysWithoutThem) {
    const TKeltroSiteDefinition site = Site(1, true);
    const TKeltroSiteDefinition* list[] = {&site};
    EXPECT_TRUE(SiteFreshness(db(), site, kNow).Stale);
    EXPECT_TRUE(StaleSiteIDs(db(), list, kNow).contains(1));
    EXPECT_FALSE(SiteRecordTablesExist(db()));
}

} // namespace
} // namespace tlv::test
