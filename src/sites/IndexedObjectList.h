#pragma once

#include "sites/KeltroSite.h"

#include <cstdint>
#include <memory>
#include <ranges>
#include <vector>

namespace tlv {

// Sites in ascending SiteID, found by id with a halving search. The list owns its sites: one
// that leaves it is released. The order holds because sites are loaded in ascending id and a
// new site is stored (receiving an id above every other) before it is appended. UI thread only.
class TIndexedObjectList {
public:
    TIndexedObjectList() = default;
    // Releases the sites from the last to the first.
    virtual ~TIndexedObjectList();
    TIndexedObjectList(const TIndexedObjectList&) = delete;
    TIndexedObjectList& operator=(const TIndexedObjectList&) = delete;

    int Count() const { return static_cast<int>(m_items.size()); }
    TKeltroSite& Items(int index) const { return *m_items.at(static_cast<size_t>(index)); }

    // The sites in list order, for range-for.
    auto Sites() const {
        return m_items |
               std::views::transform(
                   [](const std::unique_ptr<TKeltroSite>& site) -> TKeltroSite& { return *site; });
    }

    // Takes the site over and appends it; returns it.
    virtual TKeltroSite& Add(std::unique_ptr<TKeltroSite> site);
    // Takes the site out of the list and releases it; nothing when the list does not hold it.
    virtual void Remove(const TKeltroSite& site);
    // Releases every site, from the last to the first.
    virtual void Clear();

    // Position of `site` in the list, or -1.
    int IndexOf(const TKeltroSite& site) const;
    // Position of the site with that id; raises EKTSiteIDNotFound when none has it.
    int IndexOfID(int32_t siteID) const;

protected:
    // The site at `index`, taken out of the list and handed to the caller to release.
    std::unique_ptr<TKeltroSite> takeAt(int index);
    // Puts `sites` in place of the list's sites and hands those to the caller to release.
    std::vector<std::unique_ptr<TKeltroSite>> replaceAll(
        std::vector<std::unique_ptr<TKeltroSite>> sites);
    // Releases sites that have left the list, from the last to the first.
    static void releaseAll(std::vector<std::unique_ptr<TKeltroSite>>& sites);

private:
    std::vector<std::unique_ptr<TKeltroSite>> m_items;
};

} // namespace tlv
