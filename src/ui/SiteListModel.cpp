#include "ui/SiteListModel.h"

#include "sites/SiteManager.h"
#include "sites/StatusTexts.h"
#include "ui/Localizable.h"

#include <QIcon>

#include <algorithm>
#include <array>

namespace tlv {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

} // namespace

TSiteListModel::TSiteListModel(QObject* parent) : QAbstractTableModel(parent) {
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(kRepaintIntervalMs);
    connect(&m_repaint, &QTimer::timeout, this, &TSiteListModel::flushChanges);
}

TSiteListModel::~TSiteListModel() { Detach(); }

void TSiteListModel::Attach(TKeltroSiteManager& manager) {
    Detach();
    m_manager = &manager;
    Refresh();
    manager.AddListObserver(*this);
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
    m_repaint.stop();
}

void TSiteListModel::loadIds() {
    m_siteIds.clear();
    if (!m_manager)
        return;
    for (const TKeltroSite& site : m_manager->Sites())
        m_siteIds.push_back(site.Definition().SiteID);
}

int TSiteListModel::RowOfID(int32_t siteID) const {
    const auto it = std::find(m_siteIds.begin(), m_siteIds.end(), siteID);
    return it == m_siteIds.end() ? -1 : static_cast<int>(it - m_siteIds.begin());
}

TKeltroSite* TSiteListModel::SiteOfRow(int row) const {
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
    static const std::array<const char*, 7> pictures = {
        ":/icons/status-backup-queued.svg", ":/icons/status-downloading.svg",
        ":/icons/status-download-queued.svg", ":/icons/status-idle.svg",
        ":/icons/status-finished.svg",      ":/icons/status-running.svg",
        ":/icons/status-failed.svg"};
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
    case TSiteStatus::Reserved:
        break;
    }
    return -1;
}

double TSiteListModel::ProgressOf(const TKeltroSite& site) {
    const TKeltroSiteMetadata& m = site.Metadata();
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
    return QString::asprintf("%3.0f%%", x * 100);
}

int TSiteListModel::rowCount(const QModelIndex& parent) const {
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
    }
    return {};
}

QVariant TSiteListModel::headerData(int section, Qt::Orientation orientation, int role) const {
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
    return QString();
}

void TSiteListModel::SiteChanged(TKeltroSite& site) {
    const int32_t id = site.Definition().SiteID;
    if (std::find(m_changed.begin(), m_changed.end(), id) == m_changed.end())
        m_changed.push_back(id);
    if (!m_repaint.isActive())
        m_repaint.start();
}

void TSiteListModel::flushChanges() {
    std::vector<int> rows;
    for (int32_t id : m_changed)
        if (const int row = RowOfID(id); row >= 0)
            rows.push_back(row);
    m_changed.clear();
    std::sort(rows.begin(), rows.end());
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1)
            ++last;
        emit dataChanged(index(rows[first], 0), index(rows[last], ColumnCount - 1));
        first = last + 1;
    }
}

void TSiteListModel::SiteAdded(TKeltroSite& site, int index) {
    beginInsertRows({}, index, index);
    m_siteIds.insert(m_siteIds.begin() + index, site.Definition().SiteID);
    endInsertRows();
}

void TSiteListModel::SiteAboutToBeRemoved(TKeltroSite& /*site*/, int index) {
    beginRemoveRows({}, index, index);
}

void TSiteListModel::SiteRemoved(int32_t /*siteID*/, int index) {
    m_siteIds.erase(m_siteIds.begin() + index);
    endRemoveRows();
}

void TSiteListModel::ListAboutToBeReset() { beginResetModel(); }

void TSiteListModel::ListReset() {
    loadIds();
    endResetModel();
}

} // namespace tlv
