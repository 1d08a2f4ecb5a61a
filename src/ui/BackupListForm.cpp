/*
 * Shows a site's backups, as listed by the server, in a read-only table and starts the download of
 * the selected one. ShowForSite stores the site id and refreshes; each time it is needed, the site
 * is looked up again by that id, so a site deleted meanwhile is noticed. Both the listing and the
 * archive request run through the single TLiveCheck m_check, each with its own copy of the
 * definition; their outcomes come back through callbacks to refreshDone and downloadDone.
 * m_check's RunningChanged drives setBusy, which disables the buttons and shows a centred overlay
 * while a request runs. m_backups holds exactly the rows the table shows.
 */
#include "ui/BackupListForm.h"

#include "sites/BackupAdministration.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "ui/LiveCheck.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <array>

namespace tlv {

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// The header's translation key and the column's least width in pixels.
struct TColumn {
    const char* HeaderKey;
    int Width;
};
// The order must match the cells array built in fillGrid.
const std::array<TColumn, 6> kColumns = {{{"BUADMIN_BGLBL_ID", 60},
                                          {"BUADMIN_BGLBL_DESCRIPTION", 120},
                                          {"BUADMIN_BGLBL_BACKUPSTART", 80},
                                          {"BUADMIN_BGLBL_TYPE", 90},
                                          {"BUADMIN_BGLBL_META", 90},
                                          {"BUADMIN_BGLBL_PROFILE", 60}}};

// The user's long time format without its time zone: the server's times carry none, and
// naming the local zone would claim one.
QString longTimeFormat(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    // Copies the format and drops each unquoted 't', Qt's time-zone letter, while keeping text in
    // single quotes; for example, "HH:mm:ss t" becomes "HH:mm:ss " and is then trimmed to
    // "HH:mm:ss".
    for (QChar c : format) {
        if (c == '\'')
            quoted = !quoted;
        if (quoted || c != 't')
            result += c;
    }
    return result.trimmed();
}

QString backupStartText(TDateTime start) {
    const TDateTime::Parts p = start.Decode();
    const QLocale locale;
    QString text = locale.toString(QDate(p.year, p.month, p.day), QLocale::ShortFormat);
    // A start at exactly midnight (00:00:00.000) shows only the date.
    if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0)
        text += ' ' + locale.toString(QTime(p.hour, p.minute, p.second, p.millisecond),
                                      longTimeFormat(locale));
    return text;
}

} // namespace

TBackupListForm::TBackupListForm(QWidget* parent)
    : QDialog(parent), m_check(new TLiveCheck(this)), BackupsGrid(new QTableWidget(this)),
      LoadingPanel(new QLabel(this)), Panel2(new QWidget(this)),
      btnDownload(new QPushButton(Panel2)), btnRefresh(new QPushButton(Panel2)) {
    setObjectName("BackupListForm");
    // These flags make it an ordinary resizable window with minimise and maximise buttons, not a
    // plain dialog.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    resize(556, 414);

    BackupsGrid->setObjectName("BackupsGrid");
    // The grid stays disabled until it has rows.
    BackupsGrid->setEnabled(false);
    BackupsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    BackupsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    BackupsGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    BackupsGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    BackupsGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    BackupsGrid->verticalHeader()->hide();
    // Rows are set to the font's height plus 6 pixels.
    BackupsGrid->verticalHeader()->setDefaultSectionSize(BackupsGrid->fontMetrics().height() + 6);
    BackupsGrid->horizontalHeader()->setHighlightSections(false);
    BackupsGrid->horizontalHeader()->setStretchLastSection(true);
    // The row and column arguments are dropped; btnDownloadClick works on the current row.
    connect(BackupsGrid, &QTableWidget::cellDoubleClicked, this,
            &TBackupListForm::btnDownloadClick);

    LoadingPanel->setObjectName("LoadingPanel");
    // The overlay is in no layout; placeLoadingPanel centres it over the grid.
    LoadingPanel->setFixedSize(200, 40);
    LoadingPanel->setAlignment(Qt::AlignCenter);
    LoadingPanel->setAutoFillBackground(true);
    LoadingPanel->setStyleSheet("background-color: #800000; color: white; font-weight: bold;");
    LoadingPanel->hide();

    Panel2->setObjectName("Panel2");
    btnDownload->setObjectName("btnDownload");
    btnRefresh->setObjectName("btnRefresh");
    for (QPushButton* button : {btnDownload, btnRefresh}) {
        button->setMinimumSize(92, 25);
        // With autoDefault off, Enter does not press these buttons.
        button->setAutoDefault(false);
    }
    connect(btnDownload, &QPushButton::clicked, this, &TBackupListForm::btnDownloadClick);
    connect(btnRefresh, &QPushButton::clicked, this, &TBackupListForm::btnRefreshClick);
    auto* buttons = new QHBoxLayout(Panel2);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(btnDownload);
    buttons->addWidget(btnRefresh);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BackupsGrid, 1);
    layout->addWidget(Panel2);
    connect(m_check, &TLiveCheck::RunningChanged, this, &TBackupListForm::setBusy);
    LocalizeForm();
}

TBackupListForm::~TBackupListForm() = default;

void TBackupListForm::ShowForSite(int32_t siteID) {
    m_siteID = siteID;
    // The window is shown before the query starts, so the busy overlay is visible while the list
    // loads.
    show();
    btnRefreshClick();
}

void TBackupListForm::LocalizeForm() {
    btnDownload->setText(TranslateText("BUADMIN_BTN_DOWNLOAD"));
    btnRefresh->setText(TranslateText("BUADMIN_BTN_REFRESH"));
    LoadingPanel->setText(TranslateText("LBL_NSFFB_WORKING"));
    showCaption(site());
    // Rebuilding the grid re-translates the headers and the type and meta texts.
    if (!m_backups.empty())
        fillGrid();
}

const TKeltroSite* TBackupListForm::site() const {
    // An id of zero or below never names a site here.
    if (m_siteID <= 0)
        return nullptr;
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    try {
        return &manager.Items(manager.IndexOfID(m_siteID));
    } catch (const EKTSiteIDNotFound&) {
        return nullptr;
    }
}

void TBackupListForm::showCaption(const TKeltroSite* s) {
    const QString title = TranslateText("BUADMIN_TITLE");
    setWindowTitle(s ? title + " (" + qtext(s->Definition().SiteName) + ")" : title);
}

void TBackupListForm::siteGone() {
    QMessageBox::warning(this, windowTitle(), TranslateText("BUADMIN_ERR_SITEGONE"));
    close();
}

bool TBackupListForm::Busy() const { return m_check->Running(); }

void TBackupListForm::setBusy(bool busy) {
    btnDownload->setEnabled(!busy);
    btnRefresh->setEnabled(!busy);
    LoadingPanel->setVisible(busy);
    if (busy) {
        BackupsGrid->setEnabled(false);
        // raise puts the overlay above the grid, which would otherwise cover it.
        LoadingPanel->raise();
        placeLoadingPanel();
        setCursor(Qt::BusyCursor);
    } else {
        // After a request, the grid is enabled only when there are rows to select.
        BackupsGrid->setEnabled(!m_backups.empty());
        unsetCursor();
    }
}

void TBackupListForm::btnRefreshClick() {
    const TKeltroSite* s = site();
    if (!s) {
        siteGone();
        return;
    }
    showCaption(s);
    // The old rows go first, so a failed refresh leaves nothing to download from.
    m_backups.clear();
    BackupsGrid->clear();
    BackupsGrid->setRowCount(0);
    BackupsGrid->setColumnCount(0);
    // Every refresh asks with the site's definition as it is now, so an edited address counts.
    m_check->Start(
        [definition = s->Definition()](std::stop_token stop, const TLiveCheck::Post&) {
            return QueryBackups(definition, stop);
        },
        [this](const TBackupListOutcome& outcome) { refreshDone(outcome); });
}

void TBackupListForm::refreshDone(const TBackupListOutcome& outcome) {
    // A failure or an empty list shows a message and closes the window; only a non-empty list is
    // kept.
    if (!outcome.Success) {
        QMessageBox::critical(this, windowTitle(), qtext(outcome.ErrorMessage));
        close();
        return;
    }
    if (outcome.Backups.empty()) {
        QMessageBox::warning(this, windowTitle(), TranslateText("BUADMIN_ERR_NORECORDS"));
        close();
        return;
    }
    m_backups = outcome.Backups;
    fillGrid();
}

void TBackupListForm::fillGrid() {
    BackupsGrid->setColumnCount(static_cast<int>(kColumns.size()));
    BackupsGrid->setRowCount(static_cast<int>(m_backups.size()));
    QStringList headers;
    for (const TColumn& column : kColumns)
        headers << TranslateText(column.HeaderKey);
    BackupsGrid->setHorizontalHeaderLabels(headers);
    for (int row = 0; row < BackupsGrid->rowCount(); ++row) {
        const TKeltroBackupEntry& entry = m_backups[static_cast<size_t>(row)];
        const QString cells[] = {QString::number(entry.id),
                                 qtext(entry.description),
                                 backupStartText(entry.backupstart),
                                 qtext(TBackupAdministration::TypeText(entry.type)),
                                 qtext(TBackupAdministration::MetaText(entry.meta)),
                                 QString::number(entry.profile)};
        // Six cells per row, in the order of kColumns.
        for (int column = 0; column < BackupsGrid->columnCount(); ++column)
            BackupsGrid->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
    // The designed widths are kept as the least; a column whose texts need more gets it, so a
    // start time is never cut short.
    for (int column = 0; column < BackupsGrid->columnCount(); ++column) {
        BackupsGrid->resizeColumnToContents(column);
        // Each column is sized to fit its contents, but never below its designed width: an id
        // column that needs 40 px gets 60, while a description that needs 200 px keeps 200.
        if (BackupsGrid->columnWidth(column) < kColumns[static_cast<size_t>(column)].Width)
            BackupsGrid->setColumnWidth(column, kColumns[static_cast<size_t>(column)].Width);
    }
    // The window grows, once, so that every column shows without scrolling sideways.
    if (!m_widened) {
        m_widened = true;
        // The width needed is both frame edges, the vertical scroll bar and every column; for
        // example, 2 × 1 + 15 + 600 = 617 against a 536-pixel grid grows the window by 81.
        int columns = BackupsGrid->frameWidth() * 2 +
                      BackupsGrid->verticalScrollBar()->sizeHint().width();
        for (int column = 0; column < BackupsGrid->columnCount(); ++column)
            columns += BackupsGrid->columnWidth(column);
        const int grow = columns - BackupsGrid->width();
        if (grow > 0)
            resize(width() + grow, height());
    }
    // A row that is already current is kept, so re-filling after a language change does not move
    // the selection.
    if (BackupsGrid->currentRow() < 0)
        BackupsGrid->selectRow(0);
    BackupsGrid->setEnabled(true);
}

void TBackupListForm::btnDownloadClick() {
    const int row = BackupsGrid->currentRow();
    // Ignores a busy form and a current row that no longer matches m_backups.
    if (Busy() || row < 0 || row >= static_cast<int>(m_backups.size()))
        return;
    // The entry is copied, so the request captures it independently of later changes to m_backups.
    const TKeltroBackupEntry entry = m_backups[static_cast<size_t>(row)];
    // Only entries whose meta is "ok" can be downloaded.
    if (entry.meta != "ok") {
        QMessageBox::warning(this, windowTitle(), TranslateText("BUADMIN_ERR_INVALIDRECORD"));
        return;
    }
    const TKeltroSite* s = site();
    if (!s) {
        siteGone();
        return;
    }
    m_check->Start(
        [definition = s->Definition(), entry, apiVersion = m_apiVersion](
            std::stop_token stop, const TLiveCheck::Post&) {
            return QueryBackupArchives(definition, entry, apiVersion, stop);
        },
        [this](const TBackupArchives& archives) { downloadDone(archives); });
}

void TBackupListForm::downloadDone(const TBackupArchives& archives) {
    // The API version from each reply, successful or not, is passed to the next archive request.
    m_apiVersion = archives.APIVersion;
    if (!archives.Success) {
        QMessageBox::critical(this, windowTitle(), qtext(archives.ErrorMessage));
        return;
    }
    // The site is looked up by its id once more: it may have gone while the names were asked.
    try {
        StartBackupDownload(m_siteID, archives, this);
    } catch (const EKTSiteIDNotFound&) {
        siteGone();
    } catch (const std::exception& error) {
        QMessageBox::critical(this, windowTitle(), qtext(error.what()));
    }
}

void TBackupListForm::placeLoadingPanel() {
    const QRect grid = BackupsGrid->geometry();
    // Centres the overlay on the grid; for example, a 536 × 300 grid at (9, 9) puts the 200 × 40
    // panel at (177, 139).
    LoadingPanel->move(grid.left() + (grid.width() - LoadingPanel->width()) / 2,
                       grid.top() + (grid.height() - LoadingPanel->height()) / 2);
}

void TBackupListForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Keeps the overlay centred when the window changes size.
    placeLoadingPanel();
}

void TBackupListForm::hideEvent(QHideEvent* event) {
    // A window the desktop minimises keeps working; one that is closed, by its title bar or
    // Esc, stops its request.
    if (!event->spontaneous())
        m_check->Cancel();
    QDialog::hideEvent(event);
}

} // namespace tlv
