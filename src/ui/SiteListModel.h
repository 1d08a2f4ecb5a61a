#pragma once

#include "sites/SiteObserver.h"

#include <QAbstractTableModel>
#include <QTimer>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tlv {

class TKeltroSiteManager;
struct TKeltroSiteDefinition;

// The site grid's rows: one per site of the manager, in its order, each holding only the site's
// id. Every cell reads its site afresh through IndexOfID, so a row never outlives its site.
// Changes arrive through the manager's change feed; a change only marks its row, and a short
// timer turns the marked rows into one dataChanged per run of neighbouring rows, so sites that
// report many times a second cost at most one repaint per interval. Which sites lack a fresh
// verified copy is read for the whole list at once (StaleSiteIDs) and kept as a set of ids, so a
// paint never asks the database; a run's end, a recorded copy or a change of an idle site
// (an edit) reads it again for just those sites, with the next repaint. UI thread only.
class TSiteListModel : public QAbstractTableModel, public ISiteListObserver {
    Q_OBJECT
public:
    enum Column { PictureColumn, NameColumn, StatusColumn, ProgressColumn, ColumnCount };
    enum Role {
        SiteIdRole = Qt::UserRole + 1,
        StatusRole,       // the TSiteStatus as an int
        PictureIndexRole, // index of the status picture, -1 for none
        ProgressRole,     // the progress bar's value from 0 to 1, -1 for no bar
        StaleRole,        // true when the site lacks a fresh verified copy (the badge)
    };

    // The shortest time between two repaints of changed rows.
    static constexpr int kRepaintIntervalMs = 50;
    // How often the stale marks are read again for the whole list: copies age without any
    // event, and another process (the command line) may record or prune copies.
    static constexpr int kFreshnessIntervalMs = 10 * 60 * 1000;

    explicit TSiteListModel(QObject* parent = nullptr);
    ~TSiteListModel() override;

    // Follows `manager` from now on, its present sites included.
    void Attach(TKeltroSiteManager& manager);
    // Stops following the manager (before it is released).
    void Detach();
    // Takes the rows afresh from the manager.
    void Refresh();

    // The row of the site with that id, or -1.
    int RowOfID(int32_t siteID) const;
    int32_t IDOfRow(int row) const { return m_siteIds.at(static_cast<size_t>(row)); }
    // The site of a row; null when the row or its site does not exist.
    TKeltroSite* SiteOfRow(int row) const;

    // The texts that depend on the language were replaced: every cell and heading is redrawn.
    void Relocalize();

    // Whether the site is marked as lacking a fresh verified copy.
    bool IsStale(int32_t siteID) const { return m_stale.contains(siteID); }
    // Reads the stale marks of every site again (a few queries whatever the number of sites) and
    // repaints the rows whose mark changed; FreshnessRefreshed follows. A database that cannot
    // be read leaves the marks as they were.
    void RefreshFreshness();

    // The status picture of a state as the grid shows it (":/icons/status-...").
    static QString StatusPicturePath(int pictureIndex);
    // The picture index for a site's state (an idle site that finished its last backup has a
    // picture of its own), -1 for none.
    static int PictureIndexOf(const TKeltroSite& site);
    // The value of the progress bar: a download's share received, a full bar for an idle site
    // whose last download left its byte counts, else -1 (no bar).
    static double ProgressOf(const TKeltroSite& site);
    // The text written on a progress bar of value x ("  0%", " 42%", "100%"); empty without a bar.
    static QString ProgressText(double x);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The change feed.
    void SiteChanged(TKeltroSite& site) override;
    void SiteAdded(TKeltroSite& site, int index) override;
    void SiteAboutToBeRemoved(TKeltroSite& site, int index) override;
    void SiteRemoved(int32_t siteID, int index) override;
    void ListAboutToBeReset() override;
    void ListReset() override;
    void RunEnded(TKeltroSite& site, const TRunRecord& run) override;
    void CopyRecorded(TKeltroSite& site, const TLocalCopy& copy) override;

signals:
    // What the site's records say may have changed: one of its runs ended, a copy was recorded,
    // or it changed while idle (an edit). Sent with the repaint that follows, after its stale
    // mark was read again; never for a progress report.
    void SiteRecordsChanged(int32_t siteID);
    // Every site's stale mark was read again (RefreshFreshness).
    void FreshnessRefreshed();

private:
    void loadIds();
    void flushChanges();
    void markChanged(int32_t siteID);
    // Reads the stale marks of these sites again; the ids of those whose mark changed.
    std::vector<int32_t> applyFreshness(const std::vector<const TKeltroSiteDefinition*>& sites);

    TKeltroSiteManager* m_manager = nullptr;
    std::vector<int32_t> m_siteIds;
    // Ids rather than rows: rows move when a site leaves before the timer fires.
    std::vector<int32_t> m_changed;
    // Sites whose records may have changed: read again with the next repaint.
    std::unordered_set<int32_t> m_recordsChanged;
    std::unordered_set<int32_t> m_stale;
    QTimer m_repaint;
    QTimer m_freshness;
};

} // namespace tlv
