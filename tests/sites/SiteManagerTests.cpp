/*
 * Tests for the site manager, an ordered list that owns its sites. The tests cover finding sites
 * by id, removing them, reloading them from the Sites table, saving them all together, the shared
 * instance, and registering observers on sites and on the list. Tests that need storage use a
 * fixture that points the sandbox at a database in SetUp. They write rows directly, through a site
 * that no manager holds or through DatabaseConnection, and then compare what the manager holds
 * with what the table holds. The helpers build unsaved sites with a chosen id and name, and they
 * read back ids and names in list order, so a test checks the order as well as the contents.
 */
#include "common/Sandbox.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tlv {
namespace {

// Constructs the site with the manager it will belong to but does not add it. The caller hands the
// result to Add. Only the id and the name are set, so every other field keeps its default.
std::unique_ptr<TKeltroSite> makeSite(TKeltroSiteManager& manager, int32_t siteID,
                                      const std::string& name = "Site") {
    auto site = std::make_unique<TKeltroSite>(manager);
    TKeltroSiteDefinition definition;
    definition.SiteID = siteID;
    definition.SiteName = name;
    site->SetDefinition(definition);
    return site;
}

// Returns the ids in the list's own order, so a comparison checks position as well as membership.
std::vector<int32_t> idsOf(const TIndexedObjectList& list) {
    std::vector<int32_t> ids;
    for (const TKeltroSite& site : list.Sites())
        ids.push_back(site.Definition().SiteID);
    return ids;
}

std::vector<std::string> namesOf(const TIndexedObjectList& list) {
    std::vector<std::string> names;
    for (const TKeltroSite& site : list.Sites())
        names.push_back(site.Definition().SiteName);
    return names;
}

// After each Add, every id added so far must sit at its insertion index, and ids below, between
// and above the stored ones must throw.
TEST(IndexedObjectList, FindsEverySiteByIdAndRaisesForOthers) {
    TKeltroSiteManager list;
    // An empty list throws rather than returning a sentinel index.
    EXPECT_THROW(list.IndexOfID(1), EKTSiteIDNotFound);
    const std::vector<int32_t> ids = {3, 5, 8, 13, 21, 34, 55, 89};
    for (size_t count = 1; count <= ids.size(); ++count) {
        list.Add(makeSite(list, ids[count - 1]));
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(list.IndexOfID(ids[i]), static_cast<int>(i)) << "count " << count;
        for (int32_t missing : {-1, 0, 4, 14, 90})
            EXPECT_THROW(list.IndexOfID(missing), EKTSiteIDNotFound) << missing;
    }
    try {
        list.IndexOfID(6);
        FAIL() << "no error";
    } catch (const EKTSiteIDNotFound& e) {
        // The missing id is formatted into the message, so 6 gives exactly "SiteID 6 not found".
        EXPECT_STREQ(e.what(), "SiteID 6 not found");
    }
}

TEST(IndexedObjectList, RemovingReleasesOnlyThatSite) {
    TKeltroSiteManager list;
    list.Add(makeSite(list, 1, "a"));
    TKeltroSite& middle = list.Add(makeSite(list, 2, "b"));
    list.Add(makeSite(list, 3, "c"));
    list.Remove(middle);
    // Removing the middle site shifts the later one down, so id 3 moves from index 2 to index 1.
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list.IndexOfID(3), 1);

    // This site was built on the manager but never added. Removing it leaves the count at 2: it is
    // not an error and it releases nothing.
    TKeltroSite outsider(list);
    list.Remove(outsider);
    EXPECT_EQ(list.Count(), 2);
}

class SiteManagerTest : public ::testing::Test {
protected:
    void SetUp() override { m_box.UseDatabase(); }

    // Stores a site of that name directly; returns its id.
    int32_t storeSite(const std::string& name) {
        // The scratch manager never holds the site, so the fixture's manager sees this row only
        // through Reload or a direct query. The definition keeps its default SiteID, and Save
        // inserts the row and fills in the new id.
        TKeltroSiteManager scratch;
        TKeltroSite site(scratch);
        TKeltroSiteDefinition definition;
        definition.SiteName = name;
        site.SetDefinition(definition);
        site.Save();
        return site.Definition().SiteID;
    }

    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        auto query = DatabaseConnection().Query("SELECT [SiteName] FROM [Sites] ORDER BY [SiteID]");
        while (query.Next())
            names.push_back(query.FieldAsText("SiteName"));
        return names;
    }

    test::Sandbox m_box;
};

TEST_F(SiteManagerTest, ReloadReplacesTheSitesByTheStoredOnesInIdOrder) {
    const int32_t a = storeSite("a");
    const int32_t b = storeSite("b");
    const int32_t c = storeSite("c");
    // Deleting b leaves a gap in the ids, so a reload must show a, c and d with nothing in b's
    // place.
    DatabaseConnection().ExecSQL("DELETE FROM [Sites] WHERE [SiteID] = ?", {SQLInt(b)});
    const int32_t d = storeSite("d");

    TKeltroSiteManager manager;
    // This site has no row, and Reload drops it instead of merging it with the stored sites.
    manager.Add(makeSite(manager, 500, "stale"));
    manager.Reload();
    EXPECT_EQ(idsOf(manager), (std::vector<int32_t>{a, c, d}));
    EXPECT_EQ(namesOf(manager), (std::vector<std::string>{"a", "c", "d"}));
    for (const TKeltroSite& site : manager.Sites())
        EXPECT_EQ(&site.Manager(), &manager);
    EXPECT_EQ(manager.IndexOfID(d), 2);
}

TEST_F(SiteManagerTest, ReloadRefusesWhileASiteIsBusy) {
    storeSite("stored");
    TKeltroSiteManager manager;
    manager.Add(makeSite(manager, 1, "idle"));
    TKeltroSite& other = manager.Add(makeSite(manager, 2, "other"));
    const TKeltroSite* first = &manager.Items(0);

    // Each busy status on the second site alone must make Reload throw. Afterwards the same two
    // objects must still sit at the same addresses, so the list was not cleared or rebuilt before
    // the refusal.
    for (TSiteStatus status :
         {TSiteStatus::BackupQueued, TSiteStatus::BackupRunning, TSiteStatus::Reserved,
          TSiteStatus::Downloading, TSiteStatus::DownloadQueued}) {
        other.SetStatus(status);
        try {
            manager.Reload();
            ADD_FAILURE() << "no error for status " << static_cast<int>(status);
        } catch (const EKTNotAllIdle& e) {
            EXPECT_STREQ(e.what(), "Not all sites are idle");
        }
        ASSERT_EQ(manager.Count(), 2);
        EXPECT_EQ(&manager.Items(0), first);
        EXPECT_EQ(&manager.Items(1), &other);
    }

    // Failed does not count as busy, so the reload goes ahead and replaces both sites with the
    // single stored one.
    other.SetStatus(TSiteStatus::Failed);
    manager.Reload();
    EXPECT_EQ(namesOf(manager), (std::vector<std::string>{"stored"}));
}

TEST_F(SiteManagerTest, SaveAllStoresNewAndChangedSites) {
    const int32_t stored = storeSite("before");
    TKeltroSiteManager manager;
    manager.Reload();
    TKeltroSiteDefinition changed = manager.Items(0).Definition();
    changed.SiteName = "after";
    manager.Items(0).SetDefinition(changed);
    // SiteID 0 marks a site that was never saved. SaveAll inserts these and updates the reloaded
    // site, and the inserted ids grow in list order.
    manager.Add(makeSite(manager, 0, "new one"));
    manager.Add(makeSite(manager, 0, "new two"));

    manager.SaveAll();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"after", "new one", "new two"}));
    const std::vector<int32_t> ids = idsOf(manager);
    EXPECT_EQ(ids[0], stored);
    EXPECT_GT(ids[1], ids[0]);
    EXPECT_GT(ids[2], ids[1]);
}

TEST_F(SiteManagerTest, FailedSaveAllKeepsNothingAndNewSitesStayNew) {
    storeSite("before");
    // The trigger aborts only the insert of the second new site, after the update of the stored
    // row and the first insert in the same SaveAll have already run.
    DatabaseConnection().ExecSQL(
        "CREATE TRIGGER [Refuse] BEFORE INSERT ON [Sites] WHEN NEW.[SiteName] = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    TKeltroSiteManager manager;
    manager.Reload();
    TKeltroSiteDefinition changed = manager.Items(0).Definition();
    changed.SiteName = "after";
    manager.Items(0).SetDefinition(changed);
    manager.Add(makeSite(manager, 0, "accepted"));
    manager.Add(makeSite(manager, 0, "refused"));

    EXPECT_THROW(manager.SaveAll(), ESQLiteException);
    // Neither the rename nor the first insert survives the failure, so the save is all or nothing.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"before"}));
    // Items(1) is "accepted", whose insert succeeded before the abort. Its id is back to 0, so the
    // retry inserts it again instead of updating a row that no longer exists.
    EXPECT_EQ(manager.Items(1).Definition().SiteID, 0) << "its insert was rolled back";

    DatabaseConnection().ExecSQL("DROP TRIGGER [Refuse]");
    manager.SaveAll();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"after", "accepted", "refused"}));
}

TEST_F(SiteManagerTest, SaveAllWithoutSitesTouchesNothing) {
    TKeltroSiteManager manager;
    manager.SaveAll();
    // With no sites, SaveAll does not even open the database, so the sandbox's file is never
    // created.
    EXPECT_FALSE(std::filesystem::exists(m_box.Path("tlv-test.sqlite")));
}

TEST_F(SiteManagerTest, InstanceLoadsOnceAndReleaseStartsAfresh) {
    storeSite("a");
    // The first Instance call loads from storage. Later calls return the same object without
    // reloading, so "b" stays unseen until Release discards the instance and the next Instance
    // loads afresh.
    TKeltroSiteManager& first = TKeltroSiteManager::Instance();
    EXPECT_EQ(namesOf(first), (std::vector<std::string>{"a"}));
    EXPECT_EQ(&TKeltroSiteManager::Instance(), &first);
    storeSite("b");
    TKeltroSiteManager::Release();
    EXPECT_EQ(namesOf(TKeltroSiteManager::Instance()), (std::vector<std::string>{"a", "b"}));
}

class RecordingObserver : public ISiteObserver {
public:
    // Records the id and then runs the optional hook, so a test can act from inside a
    // notification.
    void SiteChanged(TKeltroSite& site) override {
        calls.push_back(site.Definition().SiteID);
        if (onChange)
            onChange(site);
    }
    std::vector<int32_t> calls;
    std::function<void(TKeltroSite&)> onChange;
};

TEST(SiteObservers, AddObserverToAllRegistersOnceOnEverySite) {
    TKeltroSiteManager manager;
    RecordingObserver window;
    manager.Add(makeSite(manager, 1));
    manager.AddObserverToAll(window);
    manager.Add(makeSite(manager, 2));
    // This second call reaches site 1 again and site 2 for the first time. Site 1 still reports
    // once (calls are {1, 2}), so registering twice adds nothing.
    manager.AddObserverToAll(window);
    for (TKeltroSite& site : manager.Sites())
        site.NotifyObservers();
    EXPECT_EQ(window.calls, (std::vector<int32_t>{1, 2}));
}

// Registered once on the manager, a list observer hears the sites held then and added later,
// once each however often it registers, and nothing once it has left.
TEST(SiteObservers, AListObserverFollowsPresentAndLaterSitesOnce) {
    struct ListRecorder : ISiteListObserver {
        void SiteChanged(TKeltroSite& site) override { calls.push_back(site.Definition().SiteID); }
        // A reset is recorded as -1, so it shows up in the same sequence as the site ids.
        void ListReset() override { calls.push_back(-1); }
        std::vector<int32_t> calls;
    } window;
    TKeltroSiteManager manager;
    manager.Add(makeSite(manager, 1));
    manager.AddListObserver(window);
    manager.AddListObserver(window);
    manager.Add(makeSite(manager, 2));
    for (TKeltroSite& site : manager.Sites())
        site.NotifyObservers();
    manager.Clear();
    EXPECT_EQ(window.calls, (std::vector<int32_t>{1, 2, -1}));

    // Site 3 is told before the observer leaves. Site 4 and the second Clear come after, so
    // nothing more is recorded.
    manager.Add(makeSite(manager, 3)).NotifyObservers();
    manager.RemoveListObserver(window);
    manager.Add(makeSite(manager, 4));
    for (TKeltroSite& site : manager.Sites())
        site.NotifyObservers();
    manager.Clear();
    EXPECT_EQ(window.calls, (std::vector<int32_t>{1, 2, -1, 3}));
}

TEST(SiteObservers, ObserverMayLeaveWhileBeingTold) {
    TKeltroSiteManager manager;
    TKeltroSite& site = manager.Add(makeSite(manager, 7));
    RecordingObserver queue;
    RecordingObserver window;
    // The first observer removes itself and the second during the first notification. The second
    // is still told that once, and neither hears the second notification.
    queue.onChange = [&](TKeltroSite& changed) {
        changed.RemoveObserver(queue);
        changed.RemoveObserver(window);
    };
    site.AddObserver(queue);
    site.AddObserver(window);
    site.NotifyObservers();
    EXPECT_EQ(queue.calls.size(), 1u);
    EXPECT_EQ(window.calls.size(), 1u) << "registered when the notification began";
    site.NotifyObservers();
    EXPECT_EQ(queue.calls.size(), 1u);
    EXPECT_EQ(window.calls.size(), 1u);
}

} // namespace
} // namespace tlv
