#pragma once

#include "sites/IndexedObjectList.h"
#include "sites/SiteObserver.h"

#include <vector>

namespace tlv {

class IUIDispatcher;

// The one collection of all sites, in ascending SiteID, and its change feed: every change to
// the list and to its sites reaches the list observers (ISiteListObserver). UI thread only.
class TKeltroSiteManager : public TIndexedObjectList {
public:
    // The process-wide manager; the first call creates it and loads every stored site.
    static TKeltroSiteManager& Instance();
    // Releases the manager and every site it holds; the next Instance() loads afresh.
    static void Release();
    // The manager when one exists, without creating it.
    static TKeltroSiteManager* Existing();

    // Replaces the sites by every stored one, in ascending SiteID, announced as a reset. Raises
    // EKTNotAllIdle, changing nothing, when a held site is neither idle nor failed.
    void Reload();

    // Appends the site, registers the list observers on it and announces it (SiteAdded).
    TKeltroSite& Add(std::unique_ptr<TKeltroSite> site) override;
    // Announces the removal (SiteAboutToBeRemoved), takes the site out of the list, announces
    // that it has gone (SiteRemoved), and only then releases it: a deleted site may wait for a
    // winding-down worker while other sites' events run, and those must meet a list in order.
    void Remove(const TKeltroSite& site) override;
    // Announced as a reset; the sites are released once the list is empty and announced so.
    void Clear() override;

    // Registers `observer` on every site; a site that has it already keeps one registration.
    // Sites added later do not have it: a front end uses AddListObserver instead.
    void AddObserverToAll(ISiteObserver& observer);

    // Registers `observer` on the list and on every site it holds now or later; once only.
    void AddListObserver(ISiteListObserver& observer);
    void RemoveListObserver(ISiteListObserver& observer);

    // Saves every site in one transaction: all of them reach the file or none does.
    void SaveAll();
    // The same for some of the sites (held by this manager): a front end that ran only these
    // saves only these.
    void SaveSites(const std::vector<TKeltroSite*>& sites);

private:
    // Puts `sites` in place of the current ones, announced as a reset.
    void resetTo(std::vector<std::unique_ptr<TKeltroSite>> sites);
    // A site that has left the list tells the list observers nothing more: what its release
    // delivers (a winding-down worker's last events) concerns a site they no longer know.
    void unobserve(TKeltroSite& site);
    // Tells every list observer, each once, even when one of them unregisters while told.
    template <typename Call> void tellListObservers(Call call);

    std::vector<ISiteListObserver*> m_listObservers;
};

// Program end, UI thread: asks every site's workers to stop without waiting for them (no event
// reaches a site from then on), lets the health-check pings still owed finish (for a bounded
// time, running `ui`'s calls), shuts `ui` down, which releases any worker blocked handing an
// event over, and joins them all. Every front end ends its engine with this, before it removes
// `ui` and before the site manager is released.
void ShutdownEngine(IUIDispatcher& ui);

} // namespace tlv
