#include "sites/SiteManager.h"

#include "storage/DatabaseConnection.h"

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
        manager->Reload();
        g_manager = std::move(manager);
    }
    return *g_manager;
}

TKeltroSiteManager* TKeltroSiteManager::Existing() { return g_manager.get(); }

void TKeltroSiteManager::Release() {
    if (!g_manager)
        return;
    // Program end does not wait for workers: they are asked to stop and collected later by
    // JoinAbandonedWorkers, and none of their events reaches a released site.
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
    Clear();
    for (auto& site : loaded)
        Add(std::move(site));
}

void TKeltroSiteManager::AddObserverToAll(ISiteObserver& observer) {
    for (TKeltroSite& site : Sites())
        site.AddObserver(observer);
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

} // namespace tlv
