#include "sites/SiteManager.h"

#include "core/Dispatcher.h"
#include "sites/HealthChecks.h"
#include "storage/DatabaseConnection.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace tlv {

namespace {
std::unique_ptr<TKeltroSiteManager> g_manager;
}

TKeltroSiteManager& TKeltroSiteManager::Instance() {
    if (!g_manager) {
        auto manager = std::make_unique<TKeltroSiteManager>();
        WatchHealthChecks(*manager);
        manager->Reload();
        g_manager = std::move(manager);
    }
    return *g_manager;
}

TKeltroSiteManager* TKeltroSiteManager::Existing() { return g_manager.get(); }

void TKeltroSiteManager::Release() {
    if (!g_manager)
        return;
    // Program end does not wait for workers: they are asked to stop and collected by
    // ShutdownEngine, and none of their events reaches a released site.
    for (TKeltroSite& site : g_manager->Sites())
        site.AbandonWorkers();
    g_manager.reset();
}

void TKeltroSiteManager::Reload() {
    for (const TKeltroSite& site : Sites())
        if (!site.IsNotBusy())
            throw EKTNotAllIdle();

    // Loaded aside and swapped in at the end, so a failing load (a database busy for longer
    // than the time-out) leaves the list as it was rather than a part of the sites.
    std::vector<std::unique_ptr<TKeltroSite>> loaded;
    {
        auto ids = DatabaseConnection().Query("SELECT [SiteID] FROM [Sites]");
        while (ids.Next()) {
            auto site = std::make_unique<TKeltroSite>(*this);
            site->LoadFromDatabase(static_cast<int32_t>(ids.FieldAsInteger("SiteID")));
            loaded.push_back(std::move(site));
        }
    }
    resetTo(std::move(loaded));
}

template <typename Call> void TKeltroSiteManager::tellListObservers(Call call) {
    const std::vector<ISiteListObserver*> observers = m_listObservers;
    for (ISiteListObserver* observer : observers)
        call(*observer);
}

TKeltroSite& TKeltroSiteManager::Add(std::unique_ptr<TKeltroSite> site) {
    TKeltroSite& added = TIndexedObjectList::Add(std::move(site));
    for (ISiteListObserver* observer : m_listObservers)
        added.AddObserver(*observer);
    const int index = Count() - 1;
    tellListObservers([&](ISiteListObserver& o) { o.SiteAdded(added, index); });
    return added;
}

void TKeltroSiteManager::Remove(const TKeltroSite& site) {
    const int index = IndexOf(site);
    if (index < 0)
        return;
    tellListObservers([&](ISiteListObserver& o) { o.SiteAboutToBeRemoved(Items(index), index); });
    std::unique_ptr<TKeltroSite> left = takeAt(index);
    unobserve(*left);
    const int32_t siteID = left->Definition().SiteID;
    tellListObservers([&](ISiteListObserver& o) { o.SiteRemoved(siteID, index); });
    // `left` goes only now, when the list and its observers agree again.
}

void TKeltroSiteManager::Clear() { resetTo({}); }

void TKeltroSiteManager::resetTo(std::vector<std::unique_ptr<TKeltroSite>> sites) {
    tellListObservers([](ISiteListObserver& o) { o.ListAboutToBeReset(); });
    std::vector<std::unique_ptr<TKeltroSite>> left = replaceAll(std::move(sites));
    for (const std::unique_ptr<TKeltroSite>& site : left)
        unobserve(*site);
    for (TKeltroSite& site : Sites())
        for (ISiteListObserver* observer : m_listObservers)
            site.AddObserver(*observer);
    tellListObservers([](ISiteListObserver& o) { o.ListReset(); });
    releaseAll(left);
}

void TKeltroSiteManager::unobserve(TKeltroSite& site) {
    for (ISiteListObserver* observer : m_listObservers)
        site.RemoveObserver(*observer);
}

void TKeltroSiteManager::AddObserverToAll(ISiteObserver& observer) {
    for (TKeltroSite& site : Sites())
        site.AddObserver(observer);
}

void TKeltroSiteManager::AddListObserver(ISiteListObserver& observer) {
    if (std::find(m_listObservers.begin(), m_listObservers.end(), &observer) !=
        m_listObservers.end())
        return;
    m_listObservers.push_back(&observer);
    AddObserverToAll(observer);
}

void TKeltroSiteManager::RemoveListObserver(ISiteListObserver& observer) {
    std::erase(m_listObservers, &observer);
    for (TKeltroSite& site : Sites())
        site.RemoveObserver(observer);
}

void TKeltroSiteManager::SaveAll() {
    std::vector<TKeltroSite*> sites;
    for (TKeltroSite& site : Sites())
        sites.push_back(&site);
    SaveSites(sites);
}

void TKeltroSiteManager::SaveSites(const std::vector<TKeltroSite*>& sites) {
    if (sites.empty())
        return;
    // The sites take over what was written only once all of it is in the file: a rolled-back
    // insert must not leave its site believing it is stored (the next Save would update a row
    // that does not exist and the site would be lost).
    std::vector<TKeltroSiteDefinition> saved;
    TSQLiteDatabase& db = DatabaseConnection();
    db.InWriteTransaction([&] {
        for (TKeltroSite* site : sites)
            saved.push_back(site->writeRow(db));
    });
    for (size_t i = 0; i < sites.size(); ++i)
        sites[i]->adoptSaved(saved[i]);
}

void ShutdownEngine(IUIDispatcher& ui) {
    if (TKeltroSiteManager* manager = TKeltroSiteManager::Existing())
        for (TKeltroSite& site : manager->Sites())
            site.AbandonWorkers();
    // The pings of runs that ended are sent (or tried out) before the program goes, and their
    // lines still reach the sites.
    FinishHealthChecks(ui);
    ui.Shutdown();
    JoinAbandonedWorkers();
}

} // namespace tlv
