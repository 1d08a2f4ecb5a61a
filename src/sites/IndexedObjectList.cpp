/*
 * Owns sites in a vector, finds one by address with a linear scan or by SiteID with a halving
 * search, and takes sites out of the vector before releasing them, so a release never sees a list
 * still holding its site.
 */
#include "sites/IndexedObjectList.h"

#include <utility>

namespace tlv {

TIndexedObjectList::~TIndexedObjectList() {
    Clear();
}

TKeltroSite& TIndexedObjectList::Add(std::unique_ptr<TKeltroSite> site) {
    m_items.push_back(std::move(site));
    return *m_items.back();
}

void TIndexedObjectList::Remove(const TKeltroSite& site) {
    const int index = IndexOf(site);
    if (index < 0)
        return;
    // The site leaves the list before it is released, so whatever its release runs sees a
    // list that no longer holds it.
    takeAt(index).reset();
}

void TIndexedObjectList::Clear() {
    // Swapping in an empty vector first means every release runs against an already empty list;
    // releaseAll then pops from the back, releasing last to first.
    std::vector<std::unique_ptr<TKeltroSite>> released = replaceAll({});
    releaseAll(released);
}

std::unique_ptr<TKeltroSite> TIndexedObjectList::takeAt(int index) {
    std::unique_ptr<TKeltroSite> taken = std::move(m_items.at(static_cast<size_t>(index)));
    m_items.erase(m_items.begin() + index);
    return taken;
}

std::vector<std::unique_ptr<TKeltroSite>> TIndexedObjectList::replaceAll(
    std::vector<std::unique_ptr<TKeltroSite>> sites) {
    m_items.swap(sites);
    return sites;
}

void TIndexedObjectList::releaseAll(std::vector<std::unique_ptr<TKeltroSite>>& sites) {
    while (!sites.empty())
        sites.pop_back();
}

int TIndexedObjectList::IndexOf(const TKeltroSite& site) const {
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].get() == &site)
            return static_cast<int>(i);
    return -1;
}

int TIndexedObjectList::IndexOfID(int32_t siteID) const {
    int found = -1;
    int low = 0;
    int high = Count() - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int32_t id = m_items[static_cast<size_t>(middle)]->Definition().SiteID;
        if (id < siteID) {
            low = middle + 1;
        } else {
            // On a match the search keeps halving leftwards, so the lowest position with that id
            // wins: for ids 3,5,5,8, searching 5 finds position 1.
            high = middle - 1;
            if (id == siteID)
                found = middle;
        }
    }
    if (found < 0)
        throw EKTSiteIDNotFound(siteID);
    return found;
}

} // namespace tlv
