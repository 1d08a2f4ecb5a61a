/*
 * Runs the main window: a site grid over TSiteListModel and the TKeltroSiteManager singleton,
 * above a status panel, with menus, toolbar, tray menu and grid popup built from one set of named
 * actions. The constructor creates the actions first, since the menus find them by name, and the
 * grid before the menus, which attach the popup to it; FormCreate then takes the driver lock,
 * attaches the model and starts the queue timer, while the schedule timer waits for the first
 * show. Closing passes through FormCloseQuery, which hides to the tray or aborts every site and
 * polls until all are idle.
 */
#include "ui/MainForm.h"

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "schedule/EngineLoop.h"
#include "sites/Freshness.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "sites/StatusTexts.h"
#include "storage/DatabaseConnection.h"
#include "storage/DriverLock.h"
#include "storage/Options.h"
#include "storage/Paths.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/AboutBox.h"
#include "ui/AddSiteForm.h"
#include "ui/BackupListForm.h"
#include "ui/EditSiteForm.h"
#include "ui/LiveHelpForm.h"
#include "ui/OKRightDlg.h"
#include "ui/OptionsForm.h"
#include "ui/SftpHostKeyForm.h"
#include "ui/SiteGridDelegate.h"
#include "ui/SiteListModel.h"
#include "ui/SiteRecordTexts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <cmath>

// The pictures live in the ui library, a static one: its resources are registered explicitly.
static void initIconResources() { Q_INIT_RESOURCE(icons); }

namespace tlv {

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// The action pictures in the order of their indices.
const char* const kActionPictures[] = {
    "action-add-site",    "action-exit",        "action-delete-site",   "action-edit-site",
    "action-backup-all",  "action-about",       "action-backup-site",   "action-abort-all",
    "action-abort-site",  "action-open-folder", "action-view-log",      "action-help-contents",
    "action-manage-backups"};

// How often the close waits look whether every site has settled.
constexpr int kCloseWaitPollMs = 50;

// The status panel's first height: the site's name, its records and a running backup's steps.
constexpr int kStatusPanelHeight = 160;

} // namespace

// The model exists before any widget; the body builds timers, actions, grid, panel and menus in
// the order later steps depend on, and FormCreate runs last, once every widget it touches exists.
TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent), m_trayProbe(&QSystemTrayIcon::isSystemTrayAvailable),
      m_model(new TSiteListModel(this)) {
    // The static library's resources must be registered before the first ":/icons/" path below is
    // read.
    initIconResources();
    setObjectName("MainForm");
    QIcon icon(":/icons/tolvane.svg");
    // Fixed-size PNGs are added to the scalable icon, so a request for one of these sizes can use
    // the matching picture.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addFile(QString(":/icons/tolvane-%1.png").arg(size));
    setWindowIcon(icon);
    resize(534, 380);

    // Makes a stopped, named timer owned by the window and wired to a member handler; each is
    // started later, by FormCreate, FormShow, runTimer or FormCloseQuery.
    auto timer = [this](const char* name, int interval, void (TMainForm::*handler)()) {
        auto* t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(interval);
        connect(t, &QTimer::timeout, this, handler);
        return t;
    };
    // Both handlers go through runTimer, which restarts the timer only after a tick succeeds, so
    // each interval counts from the end of the previous tick.
    QueueTimer = timer("QueueTimer", 1000, &TMainForm::QueueTimerTimer);
    ScheduleTimer = timer("ScheduleTimer", 3000, &TMainForm::ScheduleTimerTimer);
    // Polled only while a close waits for running sites to settle.
    m_closeWait = timer("CloseWaitTimer", kCloseWaitPollMs, &TMainForm::closeWaitTimer);

    // Actions first: the menus, toolbar, popup and tray menu look them up by object name and would
    // get null before they exist.
    createActions();
    createGrid();
    createStatusPanel();
    createMenus();

    Splitter1 = new QSplitter(Qt::Vertical, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(SitesGrid);
    Splitter1->addWidget(StatusPanel);
    Splitter1->setStretchFactor(0, 1);
    // The grid gets the window's height less the panel's, e.g. 380 less 160 leaves 220, and takes
    // any extra height through the stretch factor above.
    Splitter1->setSizes({height() - kStatusPanelHeight, kStatusPanelHeight});
    setCentralWidget(Splitter1);

    AppTrayIcon = new QSystemTrayIcon(windowIcon(), this);
    AppTrayIcon->setObjectName("AppTrayIcon");
    auto* trayMenu = new QMenu(this);
    trayMenu->setObjectName("TrayMenu");
    // An empty name stands for a separator, as in the lists of createMenus.
    for (const char* name : {"BackupAllAction", "BackupAbortAllAction", "", "ExitAction"}) {
        if (*name)
            trayMenu->addAction(findChild<QAction*>(name));
        else
            trayMenu->addSeparator();
    }
    AppTrayIcon->setContextMenu(trayMenu);
    // Many notification areas report a single click only; either brings the window back.
    connect(AppTrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Any other activation reason, such as a context click, is left to the tray menu.
                if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                    AppTrayIconDblClick();
            });

    FormCreate();
}

// Runs while the timers and child widgets still exist, before the base destructor deletes them.
TMainForm::~TMainForm() { FormDestroy(); }

// Registers an action with its caption key and its category key, kept as a property so
// LocalizeForm can translate both later; `image` indexes kActionPictures and -1 means no picture.
// The member handler is called through a lambda, which drops the checked argument of triggered.
QAction* TMainForm::addAction(const char* name, const char* captionKey, const char* categoryKey,
                              QKeySequence shortcut, int image, void (TMainForm::*handler)()) {
    auto* action = new QAction(this);
    action->setObjectName(name);
    action->setShortcut(shortcut);
    action->setProperty("category", categoryKey);
    if (image >= 0)
        action->setIcon(QIcon(QString(":/icons/%1.svg").arg(kActionPictures[image])));
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    // m_actions keeps creation order, which is the order LocalizeForm walks.
    m_actions.push_back({action, captionKey});
    return action;
}

void TMainForm::createActions() {
    const char* file = "MAIN_ACTGROUP_FILE";
    const char* sites = "MAIN_ACTGROUP_SITES";
    const char* backup = "MAIN_ACTGROUP_BACKUP";
    const char* help = "MAIN_ACTGROUP_HELP";
    using K = QKeySequence;
    addAction("OptionsAction", "MAIN_ACTION_OPTIONS", file, K("Ctrl+O"), -1,
              &TMainForm::OptionsActionExecute);
    addAction("ExitAction", "MAIN_ACTION_EXIT", file, K("Ctrl+Q"), 1,
              &TMainForm::ExitActionExecute);
    addAction("SitesAddAction", "MAIN_ACTION_ADDSITE", sites, K("Ctrl+N"), 0,
              &TMainForm::SitesAddActionExecute);
    addAction("SitesEditAction", "MAIN_ACTION_EDITSITE", sites, K("Ctrl+E"), 3,
              &TMainForm::SitesEditActionExecute);
    addAction("SitesManageBackupsAction", "MAIN_ACTION_BACKUPMANAGE", sites, K(), 12,
              &TMainForm::SitesManageBackupsActionExecute);
    addAction("SitesViewLogAction", "MAIN_ACTION_VIEWLOG", sites, K(), 10,
              &TMainForm::SitesViewLogActionExecute);
    addAction("SitesOpenFolderAction", "MAIN_ACTION_OPENFOLDER", sites, K(), 9,
              &TMainForm::SitesOpenFolderActionExecute);
    addAction("SitesDeleteAction", "MAIN_ACTION_DELETESITE", sites, K(), 2,
              &TMainForm::SitesDeleteActionExecute);
    addAction("BackupSiteAction", "MAIN_ACTION_BACKUPSITE", backup, K("F11"), 6,
              &TMainForm::BackupSiteActionExecute);
    addAction("BackupAllAction", "MAIN_ACTION_BACKUPALL", backup, K("Shift+F11"), 4,
              &TMainForm::BackupAllActionExecute);
    addAction("BackupAbortAction", "MAIN_ACTION_ABORTSITE", backup, K("F12"), 8,
              &TMainForm::BackupAbortActionExecute);
    addAction("BackupAbortAllAction", "MAIN_ACTION_ABORTALL", backup, K("Shift+F12"), 7,
              &TMainForm::BackupAbortAllActionExecute);
    addAction("HelpContentsAction", "MAIN_ACTION_HELPINDEX", help, K("Shift+F1"), 11,
              &TMainForm::HelpContentsActionExecute);
    addAction("AboutAction", "MAIN_ACTION_ABOUT", help, K("Ctrl+Shift+F1"), 5,
              &TMainForm::AboutActionExecute);

    // F1 opens the help on the main window's own page; it belongs to no menu.
    auto* contextHelp = new QAction(this);
    contextHelp->setObjectName("ContextHelpAction");
    contextHelp->setShortcut(QKeySequence(Qt::Key_F1));
    connect(contextHelp, &QAction::triggered, this, [] { ShowHelpPage("ch03s02"); });
    // The base class's addAction, not this class's: the action joins the window so F1 works
    // wherever the focus is in it, without a menu entry.
    QWidget::addAction(contextHelp);
}

void TMainForm::createMenus() {
    auto action = [this](const char* name) { return findChild<QAction*>(name); };
    // Each list names the actions in order; an empty name is a separator.
    auto fill = [&](QWidget* target, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (*name) {
                target->addAction(action(name));
            } else {
                // A fresh separator for each use, parented to its target, so no two menus share
                // one.
                auto* separator = new QAction(target);
                separator->setSeparator(true);
                target->addAction(separator);
            }
        }
    };
    menuBar()->setObjectName("ActionsMainMenu");
    struct TMenuEntry {
        const char* Name;
        const char* CaptionKey;
        std::initializer_list<const char*> Actions;
    };
    const TMenuEntry menus[] = {
        {"FileMenu", "MAIN_ACTGROUP_FILE", {"OptionsAction", "", "ExitAction"}},
        {"SitesMenu", "MAIN_ACTGROUP_SITES",
         {"SitesAddAction", "SitesEditAction", "", "SitesManageBackupsAction",
          "SitesViewLogAction", "SitesOpenFolderAction", "", "SitesDeleteAction"}},
        {"BackupMenu", "MAIN_ACTGROUP_BACKUP",
         {"BackupSiteAction", "BackupAllAction", "", "BackupAbortAction",
          "BackupAbortAllAction"}},
        {"HelpMenu", "MAIN_ACTGROUP_HELP", {"HelpContentsAction", "", "AboutAction"}},
    };
    for (const TMenuEntry& entry : menus) {
        // Created without a title; LocalizeForm sets it from the caption key kept in m_menus, so a
        // language change retitles every menu.
        QMenu* menu = menuBar()->addMenu(QString());
        menu->setObjectName(entry.Name);
        fill(menu, entry.Actions);
        m_menus.emplace_back(menu, entry.CaptionKey);
    }

    // The toolbar's title, like the menus', is left to LocalizeForm.
    ActionsToolBar = addToolBar(QString());
    ActionsToolBar->setObjectName("ActionsToolBar");
    ActionsToolBar->setIconSize(QSize(16, 16));
    ActionsToolBar->setMovable(false);
    fill(ActionsToolBar, {"SitesAddAction", "SitesEditAction", "", "BackupSiteAction",
                          "BackupAbortAction", "", "BackupAllAction", "BackupAbortAllAction"});

    PopupForSite = new QMenu(this);
    PopupForSite->setObjectName("PopupForSite");
    fill(PopupForSite, {"SitesEditAction", "", "SitesManageBackupsAction", "SitesViewLogAction",
                        "SitesOpenFolderAction", "BackupSiteAction", "BackupAbortAction", "",
                        "SitesDeleteAction"});
    // The default entry is the same edit that a double-click on a row runs.
    PopupForSite->setDefaultAction(action("SitesEditAction"));
    SitesGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    // The point arrives in viewport coordinates, so it is mapped from the viewport, not from the
    // view.
    connect(SitesGrid, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupForSite->popup(SitesGrid->viewport()->mapToGlobal(at));
    });
}

void TMainForm::createGrid() {
    SitesGrid = new QTableView(this);
    SitesGrid->setObjectName("SitesGrid");
    SitesGrid->setModel(m_model);
    SitesGrid->setItemDelegate(new TSiteGridDelegate(SitesGrid));
    SitesGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    // A contiguous block can be selected; selectedSiteIds turns it into site ids for the row
    // actions.
    SitesGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    SitesGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SitesGrid->setShowGrid(true);
    SitesGrid->setWordWrap(false);
    SitesGrid->setTabKeyNavigation(false);
    SitesGrid->verticalHeader()->hide();
    SitesGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Row height follows the font with 18 pixels as the floor; e.g. a font 13 pixels high gives
    // 18, one 16 pixels high gives 20.
    SitesGrid->verticalHeader()->setDefaultSectionSize(
        std::max(18, SitesGrid->fontMetrics().height() + 4));
    QHeaderView* header = SitesGrid->horizontalHeader();
    header->setMinimumSectionSize(16);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    // Indexed by column number up to ColumnCount, so it must hold at least that many widths;
    // FormCreate later resets the picture and status columns.
    const int widths[] = {22, 281, 64, 64};
    for (int column = 0; column < TSiteListModel::ColumnCount; ++column)
        SitesGrid->setColumnWidth(column, widths[column]);
    // The header's own double-click (fit to contents) gives way to the grid's border rule.
    header->viewport()->setMouseTracking(true);
    // Both viewports report to this window's eventFilter: mouse moves set HoverBorder, and a
    // header double-click goes to headerDoubleClicked instead.
    header->viewport()->installEventFilter(this);
    SitesGrid->viewport()->setMouseTracking(true);
    SitesGrid->viewport()->installEventFilter(this);

    connect(SitesGrid, &QTableView::doubleClicked, this, [this] { SitesEditActionExecute(); });
    // A new current row redraws both halves of the panel; force is set because no site event named
    // this row.
    connect(SitesGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        ShowSiteStatus(nullptr, true);
        ShowSiteRecords();
    });
    // The records are read from the database: only when they may have changed, not with each
    // repaint of a running site's row.
    connect(m_model, &TSiteListModel::SiteRecordsChanged, this, [this](int32_t siteID) {
        // Only a change for the current site's id rereads its records.
        if (const TKeltroSite* site = currentSite(); site && site->Definition().SiteID == siteID)
            ShowSiteRecords();
    });
    connect(m_model, &TSiteListModel::FreshnessRefreshed, this, &TMainForm::ShowSiteRecords);
    // A site's change reaches the panel with the grid's coalesced repaint.
    connect(m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) {
                // Only a change whose row range covers the current row redraws the status.
                const int row = SitesGrid->currentIndex().row();
                if (row >= top.row() && row <= bottom.row())
                    ShowSiteStatus(nullptr, true);
            });
    // The first site added to an empty list becomes the current one.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] {
        // Only when the count becomes one, so an addition to a list that already has a current row
        // does not move it.
        if (m_model->rowCount() == 1)
            SitesGrid->selectRow(0);
    });
}

// Every label is plain, selectable text of fixed height, except ErrorLabel, which wraps and takes
// whatever height is left.
void TMainForm::createStatusPanel() {
    StatusPanel = new QWidget(this);
    StatusPanel->setObjectName("StatusPanel");
    StatusPanel->setAutoFillBackground(true);
    StatusPanel->setBackgroundRole(QPalette::Base);
    StatusPanel->setMinimumHeight(40);
    auto label = [this](const char* name, const char* description) {
        auto* l = new QLabel(StatusPanel);
        l->setObjectName(name);
        l->setAccessibleDescription(description);
        l->setTextFormat(Qt::PlainText);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setMinimumWidth(0);
        // The ignored horizontal policy lets a long text be cut off instead of widening the panel.
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        l->setFixedHeight(17);
        return l;
    };
    SiteAndStatusLabel = label("SiteAndStatusLabel", "site and status");
    QFont bold = SiteAndStatusLabel->font();
    bold.setBold(true);
    SiteAndStatusLabel->setFont(bold);
    DomainLabel = label("DomainLabel", "domain");
    DomainLabel->setFont(bold);
    QPalette navy = DomainLabel->palette();
    navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
    DomainLabel->setPalette(navy);
    StepLabel = label("StepLabel", "step");
    SubstepLabel = label("SubstepLabel", "substep");
    QPalette grey = SubstepLabel->palette();
    grey.setColor(QPalette::WindowText, QColor(128, 128, 128));
    SubstepLabel->setPalette(grey);
    ErrorLabel = label("ErrorLabel", "error");
    ErrorLabel->setWordWrap(true);
    ErrorLabel->setMinimumHeight(17);
    ErrorLabel->setMaximumHeight(QWIDGETSIZE_MAX);
    ErrorLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    ErrorLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette red = ErrorLabel->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    ErrorLabel->setPalette(red);
    ReviewKeyButton = new QPushButton(StatusPanel);
    ReviewKeyButton->setObjectName("ReviewKeyButton");
    ReviewKeyButton->hide();
    // When the host-key dialog reports true, the status is redrawn, which also decides whether
    // this button stays visible.
    connect(ReviewKeyButton, &QPushButton::clicked, this, [this] {
        if (const TKeltroSite* site = currentSite())
            if (ReviewPendingHostKey(this, site->Definition().SiteID))
                ShowSiteStatus(nullptr, true);
    });
    LastCopyLabel = label("LastCopyLabel", "last verified copy");
    StaleLabel = label("StaleLabel", "stale");
    QPalette amber = StaleLabel->palette();
    amber.setColor(QPalette::WindowText, QColor(0xa0, 0x50, 0x00));
    StaleLabel->setPalette(amber);
    StaleLabel->setFont(bold);
    LastSuccessLabel = label("LastSuccessLabel", "last successful run");
    LastFailureLabel = label("LastFailureLabel", "last failure");
    downloadProgress = new QProgressBar(StatusPanel);
    downloadProgress->setObjectName("downloadProgress");
    // The range matches the whole percent ShowSiteStatus computes.
    downloadProgress->setRange(0, 100);
    downloadProgress->setFixedHeight(17);
    downloadProgress->hide();

    auto* layout = new QGridLayout(StatusPanel);
    layout->setContentsMargins(24, 0, 10, 3);
    layout->setSpacing(0);
    int row = 0;
    layout->addWidget(SiteAndStatusLabel, row++, 0);
    // What the records say comes right under the name: an idle site has nothing else to show.
    // The stale and failure lines are hidden while they have nothing to say.
    for (QLabel* record : {LastCopyLabel, StaleLabel, LastSuccessLabel, LastFailureLabel}) {
        record->hide();
        layout->addWidget(record, row++, 0);
    }
    layout->addWidget(DomainLabel, row++, 0);
    layout->addWidget(StepLabel, row++, 0);
    // The bar lies over the substep label: a download has no substeps to show.
    layout->addWidget(SubstepLabel, row, 0);
    // Shares the substep label's cell: ShowSiteStatus clears the substep text while downloading,
    // the only time the bar shows.
    layout->addWidget(downloadProgress, row++, 0);
    layout->addWidget(ReviewKeyButton, row++, 0, Qt::AlignLeft);
    layout->addWidget(ErrorLabel, row, 0);
    // The error row takes all spare height, keeping the other rows packed at the top.
    layout->setRowStretch(row, 1);
}

// ---- Life cycle ---------------------------------------------------------------------------

void TMainForm::FormCreate() {
    // Started only by FormShow, so no schedule tick runs before the window is first shown.
    ScheduleTimer->stop();
    TSQLiteDatabase& database = DatabaseConnection();
    // Backups of one database are driven by one process at a time, the command line's included.
    m_driverLock = std::make_unique<TDriverLock>(database.Path(), "tolvane");
    // m_manager is what FormDestroy and allSitesSettled test to know whether there is anything to
    // save, shut down or wait for.
    m_manager = &TKeltroSiteManager::Instance();
    m_model->Attach(*m_manager);
    SessionEnding = false;
    ExitRequested = false;
    // Filled before LocalizeForm, whose status redraw reads the current row that this selects.
    RefreshSiteList();
    // These two widths replace those set in createGrid.
    SitesGrid->setColumnWidth(TSiteListModel::PictureColumn, 18);
    SitesGrid->setColumnWidth(TSiteListModel::StatusColumn, 150);
    LocalizeForm();
    // The queue timer runs from here on, whether the window is shown or not.
    QueueTimer->start();
}

void TMainForm::FormShow() {
    // A show during a pending close must not restart the scheduling FormCloseQuery stopped.
    if (m_closing)
        return;
    ScheduleTimer->start();
    // Queued rather than run inside the show, so that a failing check's message box does not
    // open in the middle of showing the window.
    QTimer::singleShot(0, this, &TMainForm::ScheduleTimerTimer);
}

bool TMainForm::FormCloseQuery() {
    // A session end grants the close at once, without the tray choice and without waiting for
    // sites.
    if (SessionEnding)
        return true;
    if (!ExitRequested) {
        // With CloseToTray on and a tray present, a close only hides the window; every later close
        // lands here again until Exit sets ExitRequested.
        if (trayOptionOn("CloseToTray") && TrayAvailable()) {
            hideToTray();
            return false;
        }
        // What the Exit action does: this close is the one that ends the program.
        ExitRequested = true;
    }
    // m_closing makes the abort and the timer stop happen once, though this runs again for every
    // retried close.
    if (!m_closing) {
        m_closing = true;
        // Nothing new may start while the running work winds down.
        ScheduleTimer->stop();
        BackupAbortAllActionExecute();
    }
    // Example: a site still downloading when Exit is chosen keeps the close refused;
    // closeWaitTimer looks every 50 ms and closes again once every site is no longer busy.
    if (allSitesSettled())
        return true;
    // The workers' last events arrive through the event loop, which must keep running: the
    // close is refused for now and asked for again once every site has settled.
    if (!m_closeWait->isActive())
        m_closeWait->start();
    return false;
}

void TMainForm::closeWaitTimer() {
    if (!allSitesSettled())
        return;
    m_closeWait->stop();
    close();
}

bool TMainForm::allSitesSettled() const {
    // No manager, not yet made or already released, means nothing can be running.
    if (!m_manager)
        return true;
    const auto sites = m_manager->Sites();
    return std::all_of(sites.begin(), sites.end(),
                       [](const TKeltroSite& site) { return site.IsNotBusy(); });
}

void TMainForm::FormDestroy() {
    // Timers stop first so no tick runs while the manager is being released.
    QueueTimer->stop();
    ScheduleTimer->stop();
    m_closeWait->stop();
    // When FormCreate never set the manager, there is nothing to save, detach or shut down.
    if (!m_manager)
        return;
    try {
        saveSitesAndOptions();
    } catch (const std::exception& error) {
        // The windows are going; there is nobody left to answer a message box.
        qWarning("%s", error.what());
    }
    // The model lets go of the manager before the engine stops and the manager is released.
    m_model->Detach();
    try {
        ShutdownEngine(UIDispatcher());
    } catch (const std::logic_error&) {
        // No dispatcher was installed, so no worker can have started.
    }
    // Frees the singleton; m_manager is cleared so later calls treat the manager as gone.
    TKeltroSiteManager::Release();
    m_manager = nullptr;
}

void TMainForm::saveSitesAndOptions() {
    // Sites before options: an exception from SaveAll leaves the options unsaved, and each caller
    // catches it.
    m_manager->SaveAll();
    TOptionsRegistry::Instance().Save();
}

void TMainForm::HandleSessionEnd() {
    // Set before close so FormCloseQuery grants the close at once.
    SessionEnding = true;
    // The session may end the process soon after granting: the sites are saved now, and again
    // at destruction should the process get that far.
    try {
        saveSitesAndOptions();
    } catch (const std::exception& error) {
        qWarning("%s", error.what());
    }
    close();
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Runs after the base class shows the window, on every show, including a return from the tray.
    FormShow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    // Hidden so the icon does not stay behind once the program ends.
    AppTrayIcon->hide();
    // The granted close of the main window ends the program, even with the help window still
    // open (it does nothing while no event loop runs).
    QCoreApplication::quit();
}

void TMainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Only the change into the minimised state acts; restoring does nothing here.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        ApplicationMinimized();
}

// ---- Timers -------------------------------------------------------------------------------

void TMainForm::runTimer(QTimer* timer, void (*tick)()) {
    // Stopped during the tick so a slow tick, or its message box, cannot let ticks pile up; after
    // an exception the timer stays stopped, so a failing tick shows its error once instead of
    // every interval.
    timer->stop();
    try {
        tick();
        timer->start();
    } catch (const std::exception& error) {
        showError(error);
    }
}

void TMainForm::QueueTimerTimer() { runTimer(QueueTimer, &QueueTick); }

void TMainForm::ScheduleTimerTimer() {
    // No schedule tick runs during a close, not even one FormShow queued earlier.
    if (!m_closing)
        runTimer(ScheduleTimer, &ScheduleTick);
}

// ---- Tray ---------------------------------------------------------------------------------

bool TMainForm::trayOptionOn(const char* key) {
    // Any failure to read the option counts as off, so a broken option store never sends the
    // window to the tray.
    try {
        return ReadBoolOption(key, "0");
    } catch (const std::exception&) {
        return false;
    }
}

void TMainForm::hideToTray() {
    // The icon is shown before the window hides, so the window always has a way back.
    AppTrayIcon->show();
    hide();
}

void TMainForm::ApplicationMinimized() {
    // Without a notification area the window could never be brought back: it stays an ordinary
    // minimised window.
    // Queued: a minimise that comes with a show (showMinimized) would show the window again.
    if (trayOptionOn("MinimizeTray") && TrayAvailable())
        QMetaObject::invokeMethod(this, &TMainForm::hideToTray, Qt::QueuedConnection);
}

void TMainForm::AppTrayIconDblClick() { ActivateFromOtherInstance(); }

void TMainForm::ActivateFromOtherInstance() {
    // Clears only the minimised flag, keeping a maximised state.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    AppTrayIcon->hide();
    raise();
    activateWindow();
}

void TMainForm::ShowSiteLog(int32_t siteID) {
    ActivateFromOtherInstance();
    // An id no longer in the list only brings the window up.
    const int row = m_model->RowOfID(siteID);
    if (row < 0)
        return;
    SitesGrid->selectRow(row);
    // Shows nothing while the site is busy, as SitesViewLogActionExecute refuses then.
    SitesViewLogActionExecute();
}

// ---- Texts --------------------------------------------------------------------------------

QString TMainForm::caption() const { return TranslateText("APP_TITLE_SE"); }

void TMainForm::LocalizeForm() {
    setWindowTitle(caption());
    AppTrayIcon->setToolTip(caption());
    for (const TActionEntry& entry : m_actions) {
        entry.Action->setText(TranslateText(entry.CaptionKey));
        entry.Action->setProperty(
            "categoryText", TranslateText(entry.Action->property("category").toString().toStdString()));
    }
    for (const auto& [menu, key] : m_menus)
        menu->setTitle(TranslateText(key));
    ReviewKeyButton->setText(TranslateText("SSH_BTN_REVIEWKEY"));
    // The toolbar shows pictures only: a screen reader reads the action's text instead.
    for (const TActionEntry& entry : m_actions)
        if (QWidget* button = ActionsToolBar->widgetForAction(entry.Action))
            button->setAccessibleName(entry.Action->iconText());
    // The accelerator marker of the menu title is stripped for the grid's accessible name.
    SitesGrid->setAccessibleName(TranslateText("MAIN_ACTGROUP_SITES").remove('&'));
    m_model->Relocalize();
    if (m_backupList)
        m_backupList->LocalizeForm();
    // Redrawn only when the panel already describes a site; an empty panel stays empty.
    if (!SiteAndStatusLabel->text().isEmpty()) {
        ShowSiteStatus(nullptr, true);
        ShowSiteRecords();
    }
}

void TMainForm::showError(const std::exception& error) {
    QMessageBox::critical(this, caption(), qtext(error.what()));
}

// ---- Grid and status panel ----------------------------------------------------------------

void TMainForm::RefreshSiteList() {
    // Refresh rebuilds the rows; selecting row 0 below fires currentRowChanged, which fills the
    // panel.
    m_model->Refresh();
    // A grid with rows always has a current row, the first one to begin with, so the status
    // panel describes a site from the start and the row actions have a site to act on.
    if (m_model->rowCount() > 0 && !SitesGrid->currentIndex().isValid())
        SitesGrid->selectRow(0);
}

TKeltroSite* TMainForm::currentSite() const {
    return m_model->SiteOfRow(SitesGrid->currentIndex().row());
}

// Draws the current row's site into the panel. Without force it redraws only when `site` is that
// current site; with force `site` plays no part. With no current site, a forced call clears every
// label only once the list is empty, and the host-key button is hidden either way.
void TMainForm::ShowSiteStatus(const TKeltroSite* site, bool force) {
    const TKeltroSite* s = currentSite();
    if (!s) {
        // The panel would otherwise go on describing a site that has gone.
        if (force && m_model->rowCount() == 0)
            for (QLabel* label : {SiteAndStatusLabel, DomainLabel, StepLabel, SubstepLabel,
                                  ErrorLabel, LastCopyLabel, StaleLabel, LastSuccessLabel,
                                  LastFailureLabel})
                label->clear();
        ReviewKeyButton->hide();
        return;
    }
    if (!force && s != site)
        return;
    const TKeltroSiteMetadata& m = s->Metadata();
    SiteAndStatusLabel->setText(qtext(s->Definition().SiteName + " (" + StatusText(m.Status) +
                                      " )"));
    // Step lines show for every status except Idle and Downloading; a download uses DomainLabel
    // for its kilobytes instead.
    if (m.Status != TSiteStatus::Idle && m.Status != TSiteStatus::Downloading) {
        DomainLabel->setText(qtext(DomainText(m.Response.Domain)));
        StepLabel->setText(qtext(m.Response.Step));
        SubstepLabel->setText(qtext(m.Response.Substep));
    } else {
        DomainLabel->clear();
        StepLabel->clear();
        SubstepLabel->clear();
    }
    ErrorLabel->setText(m.Status == TSiteStatus::Failed ? qtext(m.LastError) : QString());
    // Follows whether the site has a host key waiting, whatever its status.
    ReviewKeyButton->setVisible(PendingHostKey(*s).has_value());
    // Everything below concerns a download only.
    if (m.Status != TSiteStatus::Downloading) {
        downloadProgress->hide();
        return;
    }
    // An unknown total of 0 bytes hides the bar rather than divide by zero; only the kilobyte line
    // shows then.
    if (m.TotalBytes != 0) {
        // Halves to even, as the rounding of the current floating-point mode does.
        const double percent = std::nearbyint(static_cast<double>(m.DownloadedBytes) /
                                              static_cast<double>(m.TotalBytes) * 100);
        // Example: 511 of 1024 bytes gives 49.9, shown as 50; a result outside 0 to 100, such as
        // 1100 of 1000 bytes, shows 0.
        downloadProgress->setValue(percent >= 0 && percent <= 100 ? static_cast<int>(percent)
                                                                  : 0);
        downloadProgress->show();
    } else {
        downloadProgress->hide();
    }
    // Whole kilobytes of 1024 bytes, halves to even in the default rounding mode: 1536 bytes gives
    // 2, and 2560 bytes gives 2 as well.
    auto kilobytes = [](int64_t bytes) {
        return std::to_string(static_cast<int64_t>(std::nearbyint(static_cast<double>(bytes) / 1024)));
    };
    // The template receives downloaded kilobytes first, then the total.
    DomainLabel->setText(qtext(FormatTemplate(Translate("DOWNLOADED_KILOBYTES"),
                                              {kilobytes(m.DownloadedBytes), kilobytes(m.TotalBytes)})));
}

// Reads the current site's records from the database each time it runs; each label hides itself
// while its text is empty. A database failure puts its message on the first label and blanks the
// rest, while a freshness error replaces only the stale line.
void TMainForm::ShowSiteRecords() {
    auto show = [](QLabel* label, const QString& text) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    };
    const TKeltroSite* site = currentSite();
    if (!site) {
        for (QLabel* label : {LastCopyLabel, StaleLabel, LastSuccessLabel, LastFailureLabel})
            show(label, {});
        return;
    }
    const int32_t id = site->Definition().SiteID;
    try {
        TSQLiteDatabase& db = DatabaseConnection();
        show(LastCopyLabel, LastCopyText(LastLocalCopy(db, id)));
        show(LastSuccessLabel, LastSuccessText(LastRunWithOutcome(db, id, TRunOutcome::Success)));
        show(LastFailureLabel, LastFailureText(LastRunWithOutcome(db, id, TRunOutcome::Failure)));
        try {
            // Freshness is judged against the current time at each call.
            show(StaleLabel, StaleText(SiteFreshness(db, site->Definition(), UnixNow())));
        } catch (const EConvertError& error) {
            // A threshold that does not read marks the site stale (its owner must look at it):
            // here is why.
            show(StaleLabel, qtext(FormatTemplate(Translate("REC_STALE_UNREADABLE"),
                                                  {error.what()})));
        }
    } catch (const std::exception& error) {
        show(LastCopyLabel,
             qtext(FormatTemplate(Translate("REC_UNREADABLE"), {error.what()})));
        for (QLabel* label : {StaleLabel, LastSuccessLabel, LastFailureLabel})
            show(label, {});
    }
}

// Starts at 100 pixels and becomes a name's width plus 4 for any name wider than the width so far;
// e.g. names 90 and 120 pixels wide give 124. Requires m_manager to be set.
int TMainForm::NameColumnWidth() const {
    const QFontMetrics metrics = SitesGrid->fontMetrics();
    int width = 100;
    for (const TKeltroSite& site : m_manager->Sites()) {
        const int nameWidth = metrics.horizontalAdvance(qtext(site.Definition().SiteName));
        if (nameWidth > width)
            width = nameWidth + 4;
    }
    return width;
}

// A move over the grid resets HoverBorder to -1, so a header double-click after the pointer left
// the header changes nothing.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    QHeaderView* header = SitesGrid->horizontalHeader();
    if (watched == SitesGrid->viewport() && event->type() == QEvent::MouseMove) {
        HoverBorder = -1;
    } else if (watched == header->viewport() && event->type() == QEvent::MouseMove) {
        const int x = static_cast<QMouseEvent*>(event)->position().toPoint().x();
        auto right = [header](int column) {
            return header->sectionViewportPosition(column) + header->sectionSize(column);
        };
        auto left = [header](int column) { return header->sectionViewportPosition(column); };
        // A border is caught within 5 pixels on either side; e.g. with column 0 ending and column
        // 1 starting at 22, x from 18 to 26 picks border 0. The last border reaches only 2 pixels
        // past its edge.
        if (x > right(0) - 5 && x < left(1) + 5)
            HoverBorder = 0;
        else if (x > right(1) - 5 && x < left(2) + 5)
            HoverBorder = 1;
        else if (x > right(2) - 5 && x < right(2) + 2)
            HoverBorder = 2;
    } else if (watched == header->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        headerDoubleClicked();
        // Returning true swallows the double-click, so the header's own fit-to-contents never
        // runs.
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::headerDoubleClicked() {
    // -1 or any other value does nothing; the picture and status widths are those FormCreate sets,
    // and the name column fits its longest name.
    switch (HoverBorder) {
    case 0:
        SitesGrid->setColumnWidth(TSiteListModel::PictureColumn, 18);
        break;
    case 1:
        SitesGrid->setColumnWidth(TSiteListModel::NameColumn, NameColumnWidth());
        break;
    case 2:
        SitesGrid->setColumnWidth(TSiteListModel::StatusColumn, 150);
        break;
    }
}

// ---- Actions ------------------------------------------------------------------------------

std::vector<int32_t> TMainForm::selectedSiteIds() const {
    std::vector<int32_t> ids;
    // With no current row the result is empty, whatever the selection holds.
    if (!currentSite())
        return ids;
    std::vector<int> rows;
    for (const QModelIndex& index : SitesGrid->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // When nothing is selected, the current row alone is acted on.
    if (rows.empty())
        rows.push_back(SitesGrid->currentIndex().row());
    // Sorted so sites are handled top to bottom, whatever order the selection model gives.
    std::sort(rows.begin(), rows.end());
    for (int row : rows)
        ids.push_back(m_model->IDOfRow(row));
    return ids;
}

TKeltroSite* TMainForm::siteByID(int32_t siteID) const {
    if (!m_manager)
        return nullptr;
    try {
        // An EKTSiteIDNotFound becomes null, for a site deleted since its id was taken.
        return &m_manager->Items(m_manager->IndexOfID(siteID));
    } catch (const EKTSiteIDNotFound&) {
        return nullptr;
    }
}

void TMainForm::abortSite(TKeltroSite& site) {
    // Only queued or running work is aborted, each kind by its own call; any other status does
    // nothing.
    switch (site.Metadata().Status) {
    case TSiteStatus::BackupRunning:
    case TSiteStatus::BackupQueued:
        site.AbortBackup();
        break;
    case TSiteStatus::Downloading:
    case TSiteStatus::DownloadQueued:
        site.AbortDownload();
        break;
    default:
        break;
    }
}

void TMainForm::BackupSiteActionExecute() {
    // Ids, looked up afresh for each: a warning's message box lets events change the list.
    for (int32_t id : selectedSiteIds()) {
        TKeltroSite* site = siteByID(id);
        if (!site)
            continue;
        // A busy site gets a warning and is skipped; the other selected sites still start.
        if (!site->IsNotBusy()) {
            QMessageBox::warning(this, caption(), TranslateText("ERR_CANTRUNRUNNING"));
            continue;
        }
        try {
            site->StartBackup(this);
        } catch (const std::exception& error) {
            showError(error);
            // The first start that throws ends the loop: sites after it are not started.
            return;
        }
    }
}

void TMainForm::BackupAllActionExecute() {
    if (!m_manager)
        return;
    try {
        // Busy sites are passed over without a word; one exception stops the rest of the list.
        for (TKeltroSite& site : m_manager->Sites())
            if (site.IsNotBusy())
                site.StartBackup(this);
    } catch (const std::exception& error) {
        showError(error);
    }
}

void TMainForm::BackupAbortActionExecute() {
    for (int32_t id : selectedSiteIds())
        if (TKeltroSite* site = siteByID(id))
            abortSite(*site);
}

void TMainForm::BackupAbortAllActionExecute() {
    if (!m_manager)
        return;
    // Also run by FormCloseQuery to wind all work down before the program ends.
    for (TKeltroSite& site : m_manager->Sites())
        abortSite(site);
}

void TMainForm::SitesDeleteActionExecute() {
    // Acts on the current row only, not on the whole selection.
    TKeltroSite* site = currentSite();
    if (!site)
        return;
    if (!site->IsNotBusy()) {
        QMessageBox::warning(this, caption(), TranslateText("ERR_CANTDELETERUNNING"));
        return;
    }
    const int32_t id = site->Definition().SiteID;
    if (QMessageBox::question(this, caption(), TranslateText("MAIN_TXT_CANDELETE"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The question ran an event loop: the site is looked up and checked again.
    site = siteByID(id);
    // A site that vanished or became busy during the question is left alone.
    if (!site || !site->IsNotBusy())
        return;
    try {
        site->Delete();
    } catch (const std::exception& error) {
        showError(error);
    }
}

void TMainForm::SitesViewLogActionExecute() {
    const TKeltroSite* site = currentSite();
    // The log is not shown while the site is busy.
    if (!site || !site->IsNotBusy())
        return;
    auto* viewer = new TOKRightDlg(this);
    // The viewer deletes itself when closed and is not modal, so several may be open at once.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->ShowLogLines(site->Log());
    viewer->SetSiteCaption(qtext(site->Definition().SiteName));
    viewer->show();
}

void TMainForm::SitesOpenFolderActionExecute() {
    const TKeltroSite* site = currentSite();
    // Only a site set to download when done has a folder to open.
    if (!site || !site->Definition().DownloadWhenDone)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(
        qtext(ResolveStoredFolder(site->Definition().DownloadDirectory))));
}

void TMainForm::SitesAddActionExecute() {
    if (!m_manager)
        return;
    TKeltroSiteDefinition definition;
    // What the wizard or the editor set for the new site, stored once it has its id.
    std::vector<TSiteSettingChange> settings;
    TAddSiteForm wizard(this);
    // The result picks the path: ExpertModeResult opens the full editor on the wizard's definition
    // and SFTP data, Accepted takes the wizard's own definition and settings, and anything else
    // cancels.
    const int result = wizard.exec();
    if (result == TAddSiteForm::ExpertModeResult) {
        TEditSiteForm editor(this, wizard.NewDefinition());
        editor.LoadSftp(wizard.NewSftp());
        if (editor.exec() != QDialog::Accepted)
            return;
        try {
            // A definition the editor cannot read ends the addition with an error box.
            definition = editor.Read();
            settings = editor.ChangedSettings();
        } catch (const std::exception& error) {
            showError(error);
            return;
        }
    } else if (result == QDialog::Accepted) {
        definition = wizard.NewDefinition();
        settings = wizard.NewSettings();
    } else {
        return;
    }
    // Saved before it joins the manager, so the list never holds a site without its id; the
    // change feed then brings its row to the grid.
    try {
        auto site = std::make_unique<TKeltroSite>(*m_manager);
        site->SetDefinition(definition);
        // The row and its settings together: a site never appears without what was set for it.
        DatabaseConnection().InWriteTransaction([&] {
            site->Save();
            TEditSiteForm::StoreSettings(site->Definition().SiteID, settings);
        });
        // Reached only when both succeeded; on an exception the site is freed with its unique_ptr
        // and never joins the manager.
        m_manager->Add(std::move(site));
    } catch (const std::exception& error) {
        showError(error);
    }
}

void TMainForm::SitesEditActionExecute() {
    if (const TKeltroSite* site = currentSite())
        TEditSiteForm::EditSite(this, site->Definition().SiteID);
}

void TMainForm::SitesManageBackupsActionExecute() {
    const TKeltroSite* site = currentSite();
    if (!site)
        return;
    const int32_t id = site->Definition().SiteID;
    // One backup list at a time: an open one showing this site is raised; any other is closed and
    // deleted before one for the new site is made.
    if (m_backupList) {
        if (m_backupList->isVisible() && m_backupList->SiteID() == id) {
            m_backupList->raise();
            m_backupList->activateWindow();
            return;
        }
        m_backupList->close();
        delete m_backupList;
    }
    m_backupList = new TBackupListForm(this);
    m_backupList->ShowForSite(id);
}

// Passes whether a tray exists to the dialog.
void TMainForm::OptionsActionExecute() {
    // The dialog puts every window's texts up afresh itself when a language was chosen.
    TOptionsForm form(this, TrayAvailable());
    form.exec();
    // The program-wide age after which a copy is stale may have changed.
    m_model->RefreshFreshness();
}

void TMainForm::AboutActionExecute() {
    TAboutBox box(this);
    box.exec();
}

// Opens the help window on its index page.
void TMainForm::HelpContentsActionExecute() { ShowHelpPage("index"); }

void TMainForm::ExitActionExecute() {
    // Set so FormCloseQuery skips the close-to-tray choice: this close ends the program once every
    // site has settled.
    ExitRequested = true;
    close();
}

} // namespace tlv
