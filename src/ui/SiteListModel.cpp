/*
 * Keeps the site grid's rows as a list of site ids and answers each cell by looking its site up in
 * the manager again, so a removed site yields empty cells rather than a dangling pointer. Feed
 * events only record ids; the single-shot repaint timer later turns them into dataChanged ranges.
 * Sites whose records may have changed get their stale marks re-read in that same flush, before
 * the repaint. SiteRecordsChanged is emitted after the repaint. Attach loads the rows before it
 * registers with the manager, and Detach unregisters and stops both timers.
 */
#include "ui/SiteListModel.h"

#include "core/Text.h"
#include "core/UnixTime.h"
#include "sites/Freshness.h"
#include "sites/SiteManager.h"
#include "sites/StatusTexts.h"
#include "storage/DatabaseConnection.h"
#include "storage/Translate.h"
#include "ui/Localizable.h"

#include <QIcon>

#include <algorithm>
#include <array>

namespace tlv {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

} // namespace

TSiteListModel::TSiteListModel(QObject* parent) : QAbstractTableModel(parent) {
    // Single-shot, so marks made within one interval share one flush and an idle model does not
    // tick.
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(kRepaintIntervalMs);
    connect(&m_repaint, &QTimer::timeout, this, &TSiteListModel::flushChanges);
    // Repeating; only Attach starts it, so a detached model never queries the database.
    m_freshness.setInterval(kFreshnessIntervalMs);
    connect(&m_freshness, &QTimer::timeout, this, &TSiteListModel::RefreshFreshness);
}

TSiteListModel::~TSiteListModel() { Detach(); }

void TSiteListModel::Attach(TKeltroSiteManager& manager) {
    // Re-attaching to another manager first unregisters from the old one and drops its pending
    // marks.
    Detach();
    m_manager = &manager;
    // Rows exist before the manager can report indexes through the feed.
    Refresh();
    manager.AddListObserver(*this);
    m_freshness.start();
}

void TSiteListModel::Refresh() {
    beginResetModel();
    loadIds();
    endResetModel();
}

void TSiteListModel::Detach() {
    // A manager released behind the model's back took the registration with it.
    if (m_manager && m_manager == TKeltroSiteManager::Existing())
        m_manager->RemoveListObserver(*this);
    m_manager = nullptr;
    m_changed.clear();
    m_recordsChanged.clear();
    m_stale.clear();
    // Stopping the timers keeps a flush or refresh from running against no manager.
    m_repaint.stop();
    m_freshness.stop();
}

void TSiteListModel::loadIds() {
    m_siteIds.clear();
    // With the set emptied, every stale site counts as flipped; the result is ignored because the
    // reset redraws everything anyway.
    m_stale.clear();
    if (!m_manager)
        return;
    std::vector<const TKeltroSiteDefinition*> definitions;
    for (const TKeltroSite& site : m_manager->Sites()) {
        m_siteIds.push_back(site.Definition().SiteID);
        definitions.push_back(&site.Definition());
    }
    applyFreshness(definitions);
}

std::vector<int32_t>
TSiteListModel::applyFreshness(const std::vector<const TKeltroSiteDefinition*>& sites) {
    std::unordered_set<int32_t> stale;
    try {
        stale = StaleSiteIDs(DatabaseConnection(), sites, UnixNow());
    } catch (const std::exception& error) {
        // The marks stay as they were; the status panel shows the reason for the selected site.
        qWarning("%s", error.what());
        // Nothing is reported as flipped, so no row is repainted and m_stale keeps its old marks.
        return {};
    }
    std::vector<int32_t> flipped;
    for (const TKeltroSiteDefinition* site : sites) {
        const int32_t id = site->SiteID;
        const bool now = stale.contains(id);
        // Only changes count: id 7 marked stale before and not stale now is erased and returned as
        // flipped.
        if (now == m_stale.contains(id))
            continue;
        if (now)
            m_stale.insert(id);
        else
            m_stale.erase(id);
        flipped.push_back(id);
    }
    return flipped;
}

void TSiteListModel::RefreshFreshness() {
    if (!m_manager)
        return;
    std::vector<const TKeltroSiteDefinition*> definitions;
    for (const TKeltroSite& site : m_manager->Sites())
        definitions.push_back(&site.Definition());
    // Flipped rows go through the repaint timer like any other change.
    for (int32_t id : applyFreshness(definitions))
        markChanged(id);
    emit FreshnessRefreshed();
}

int TSiteListModel::RowOfID(int32_t siteID) const {
    const auto it = std::find(m_siteIds.begin(), m_siteIds.end(), siteID);
    return it == m_siteIds.end() ? -1 : static_cast<int>(it - m_siteIds.begin());
}

TKeltroSite* TSiteListModel::SiteOfRow(int row) const {
    // Checked first because IDOfRow uses at(), which throws for a bad row.
    if (!m_manager || row < 0 || row >= rowCount())
        return nullptr;
    try {
        return &m_manager->Items(m_manager->IndexOfID(IDOfRow(row)));
    } catch (const EKTSiteIDNotFound&) {
        return nullptr;
    }
}

void TSiteListModel::Relocalize() {
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

QString TSiteListModel::StatusPicturePath(int pictureIndex) {
    // The order matches PictureIndexOf's numbers: 0 backup queued, 1 downloading, 2 download
    // queued, 3 idle, 4 finished, 5 running, 6 failed.
    static const std::array<const char*, 7> pictures = {
        ":/icons/status-backup-queued.svg", ":/icons/status-downloading.svg",
        ":/icons/status-download-queued.svg", ":/icons/status-idle.svg",
        ":/icons/status-finished.svg",      ":/icons/status-running.svg",
        ":/icons/status-failed.svg"};
    // -1 from PictureIndexOf ends here as an empty path, and DecorationRole then gives no icon.
    if (pictureIndex < 0 || pictureIndex >= static_cast<int>(pictures.size()))
        return {};
    return pictures[static_cast<size_t>(pictureIndex)];
}

int TSiteListModel::PictureIndexOf(const TKeltroSite& site) {
    switch (site.Metadata().Status) {
    case TSiteStatus::Idle:
        return site.Metadata().Response.IsFinished ? 4 : 3;
    case TSiteStatus::BackupRunning:
        return 5;
    case TSiteStatus::Downloading:
        return 1;
    case TSiteStatus::Failed:
        return 6;
    case TSiteStatus::BackupQueued:
        return 0;
    case TSiteStatus::DownloadQueued:
        return 2;
    // Reserved has no picture and falls through to -1.
    case TSiteStatus::Reserved:
        break;
    }
    return -1;
}

double TSiteListModel::ProgressOf(const TKeltroSite& site) {
    const TKeltroSiteMetadata& m = site.Metadata();
    // Without a positive total there is no bar, and the division below can never be by zero.
    if (m.TotalBytes <= 0)
        return -1;
    if (m.Status == TSiteStatus::Downloading)
        return static_cast<double>(m.DownloadedBytes) / static_cast<double>(m.TotalBytes);
    // The last download's counts stay until the definition is edited: the bar keeps saying
    // that the files arrived.
    if (m.Status == TSiteStatus::Idle)
        return 1;
    return -1;
}

QString TSiteListModel::ProgressText(double x) {
    if (x < 0 || x > 1)
        return {};
    // Width 3 pads on the left: 0.05 gives "  5%" and 1 gives "100%".
    return QString::asprintf("%3.0f%%", x * 100);
}

int TSiteListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no child rows.
    return parent.isValid() ? 0 : static_cast<int>(m_siteIds.size());
}

int TSiteListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TSiteListModel::data(const QModelIndex& index, int role) const {
    const TKeltroSite* site = SiteOfRow(index.row());
    if (!site)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        switch (index.column()) {
        case NameColumn:
            return text(site->Definition().SiteName);
        case PictureColumn:
            // The picture's words: its state, and the badge a stale site's picture carries.
            if (IsStale(site->Definition().SiteID))
                return text(FormatTemplate(Translate("MAIN_TXT_STALESTATUS"),
                                           {StatusText(site->Metadata().Status)}));
            return text(StatusText(site->Metadata().Status));
        case StatusColumn:
            return text(StatusText(site->Metadata().Status));
        case ProgressColumn:
            return ProgressText(ProgressOf(*site));
        }
        break;
    case Qt::DecorationRole:
        if (index.column() == PictureColumn) {
            const QString path = StatusPicturePath(PictureIndexOf(*site));
            if (!path.isEmpty())
                return QIcon(path);
        }
        break;
    case SiteIdRole:
        return site->Definition().SiteID;
    case StatusRole:
        return static_cast<int>(site->Metadata().Status);
    case PictureIndexRole:
        return PictureIndexOf(*site);
    case ProgressRole:
        return ProgressOf(*site);
    case StaleRole:
        return IsStale(site->Definition().SiteID);
    case Qt::ToolTipRole:
        // The badge's tooltip shows only on the picture and status cells of a stale site.
        if ((index.column() == PictureColumn || index.column() == StatusColumn) &&
            IsStale(site->Definition().SiteID))
            return TranslateText("MAIN_TXT_STALEBADGE");
        break;
    }
    return {};
}

QVariant TSiteListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and other roles keep the base class's answers.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case NameColumn:
        return TranslateText("MAIN_SG_SITES");
    case StatusColumn:
        return TranslateText("MAIN_SG_STATUS");
    case ProgressColumn:
        return TranslateText("MAIN_SG_PROGRESS");
    }
    // The picture column has no heading.
    return QString();
}

void TSiteListModel::markChanged(int32_t siteID) {
    // A site that reports many times before the flush stays one entry.
    if (std::find(m_changed.begin(), m_changed.end(), siteID) == m_changed.end())
        m_changed.push_back(siteID);
    // Not restarted while running, so later marks cannot postpone the repaint beyond one interval
    // after the first.
    if (!m_repaint.isActive())
        m_repaint.start();
}

void TSiteListModel::SiteChanged(TKeltroSite& site) {
    // A busy site's changes are its progress: they leave its records alone, which change only
    // when a run ends (RunEnded). An idle site's change is an edit or a run's end, after which
    // its threshold or its downloading may differ.
    if (site.IsNotBusy())
        m_recordsChanged.insert(site.Definition().SiteID);
    markChanged(site.Definition().SiteID);
}

void TSiteListModel::RunEnded(TKeltroSite& site, const TRunRecord& /*run*/) {
    m_recordsChanged.insert(site.Definition().SiteID);
    markChanged(site.Definition().SiteID);
}

void TSiteListModel::CopyRecorded(TKeltroSite& site, const TLocalCopy& /*copy*/) {
    m_recordsChanged.insert(site.Definition().SiteID);
    markChanged(site.Definition().SiteID);
}

void TSiteListModel::flushChanges() {
    // The stale marks first, so that the repaint below shows them.
    std::vector<int32_t> recordsChanged;
    // Without a manager the pending record ids are simply dropped below.
    if (!m_recordsChanged.empty() && m_manager) {
        // One pass over the list rather than a lookup per id: an Abort all turns thousands of
        // sites idle at once.
        std::vector<const TKeltroSiteDefinition*> definitions;
        for (const TKeltroSite& site : m_manager->Sites())
            if (m_recordsChanged.contains(site.Definition().SiteID)) {
                definitions.push_back(&site.Definition());
                recordsChanged.push_back(site.Definition().SiteID);
            }
        // Its flipped ids are ignored: each of these sites was already marked through markChanged,
        // so its row repaints anyway.
        applyFreshness(definitions);
    }
    m_recordsChanged.clear();
    std::vector<int> rows;
    for (int32_t id : m_changed)
        if (const int row = RowOfID(id); row >= 0)
            rows.push_back(row);
    m_changed.clear();
    std::sort(rows.begin(), rows.end());
    // Runs of neighbouring rows: rows 2, 3, 4 and 9 give two signals, 2 to 4 and 9 to 9.
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1)
            ++last;
        emit dataChanged(index(rows[first], 0), index(rows[last], ColumnCount - 1));
        first = last + 1;
    }
    // Only sites still in the manager, and after the repaint, so listeners see the new stale mark.
    for (int32_t id : recordsChanged)
        emit SiteRecordsChanged(id);
}

void TSiteListModel::SiteAdded(TKeltroSite& site, int index) {
    beginInsertRows({}, index, index);
    m_siteIds.insert(m_siteIds.begin() + index, site.Definition().SiteID);
    // Read before endInsertRows so the new row's first paint already carries its badge.
    applyFreshness({&site.Definition()});
    endInsertRows();
}

void TSiteListModel::SiteAboutToBeRemoved(TKeltroSite& /*site*/, int index) {
    // Left open here; SiteRemoved closes it, so the feed must send the two in pairs.
    beginRemoveRows({}, index, index);
}

void TSiteListModel::SiteRemoved(int32_t siteID, int index) {
    m_siteIds.erase(m_siteIds.begin() + index);
    // The mark goes with the site so an id reused later starts unmarked.
    m_stale.erase(siteID);
    endRemoveRows();
}

void TSiteListModel::ListAboutToBeReset() { beginResetModel(); }

void TSiteListModel::ListReset() {
    // Closes the reset opened by ListAboutToBeReset with the manager's new list.
    loadIds();
    endResetModel();
}

} // namespace tlv
