#pragma once

#include "ui/Localizable.h"

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTableView;
class QTimer;
class QToolBar;

namespace tlv {

class TBackupListForm;
class TDriverLock;
class TKeltroSite;
class TKeltroSiteManager;
class TSiteListModel;

// The main window: the site grid, the status panel of the selected site, the actions over the
// selection, the tray icon and the program's timers.
class TMainForm : public QMainWindow, public ILocalizable {
    Q_OBJECT
public:
    // Opens the database, takes the right to drive its backups and loads the sites (FormCreate);
    // raises when any of it fails.
    explicit TMainForm(QWidget* parent = nullptr);
    // Saves every site and the options, ends the engine (ShutdownEngine on the installed
    // dispatcher) and releases the site manager (FormDestroy).
    ~TMainForm() override;

    void LocalizeForm() override;

    // A second start of the program hands over to this window: shown, un-minimised, raised,
    // activated, back from the tray.
    void ActivateFromOtherInstance();
    // A desktop notification's "Open log": the window comes to the front as above, with the
    // site selected and its log shown; for a site that has gone (or 0) only the window comes.
    void ShowSiteLog(int32_t siteID);

    // The desktop session ends: the sites are saved, and the close is granted at once, without
    // aborting or waiting for running work.
    void HandleSessionEnd();

    // Whether the desktop has a notification area right now; asked again each time it matters,
    // so a tray that appears later is used. Tests put in their own answer.
    void SetTrayProbe(std::function<bool()> probe) { m_trayProbe = std::move(probe); }
    bool TrayAvailable() const { return m_trayProbe(); }

    // Fills the grid afresh from the site manager; the only site is selected.
    void RefreshSiteList();
    // Fills the status panel when `site` is the current row's site, or with `force` for
    // whichever site that is (null: the current row's).
    void ShowSiteStatus(const TKeltroSite* site, bool force);
    // Fills the status panel's lines about the current row's site's records (its last verified
    // copy, last successful run, last failure, staleness) from the database. Run when another
    // site becomes current and when the model reports that the site's records may have
    // changed, never for a progress report.
    void ShowSiteRecords();

    // The actions' handlers.
    void OptionsActionExecute();
    void ExitActionExecute();
    void SitesAddActionExecute();
    void SitesEditActionExecute();
    void SitesManageBackupsActionExecute();
    void SitesViewLogActionExecute();
    void SitesOpenFolderActionExecute();
    void SitesDeleteActionExecute();
    void BackupSiteActionExecute();
    void BackupAllActionExecute();
    void BackupAbortActionExecute();
    void BackupAbortAllActionExecute();
    void HelpContentsActionExecute();
    void AboutActionExecute();

    // Tray behaviour.
    void ApplicationMinimized();
    void AppTrayIconDblClick();

    // What the header double-click rule would give column 1: the widest site name plus 4, at
    // least 100.
    int NameColumnWidth() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    bool FormCloseQuery();
    void FormDestroy();
    void QueueTimerTimer();
    void ScheduleTimerTimer();

    void createActions();
    void createMenus();
    void createGrid();
    void createStatusPanel();
    QAction* addAction(const char* name, const char* captionKey, const char* categoryKey,
                       QKeySequence shortcut, int image, void (TMainForm::*handler)());
    // Runs a timer's work with the timer off; a failure is shown and leaves the timer off.
    void runTimer(QTimer* timer, void (*tick)());
    void showError(const std::exception& error);
    QString caption() const;

    // The site of the grid's current row, or null when no data row is current.
    TKeltroSite* currentSite() const;
    // The ids of the selected rows' sites, top to bottom; empty unless a data row is current.
    std::vector<int32_t> selectedSiteIds() const;
    // The site with that id, or null when it has gone.
    TKeltroSite* siteByID(int32_t siteID) const;
    // Aborts the backup or download of `site`, whichever it runs or waits for.
    static void abortSite(TKeltroSite& site);
    bool allSitesSettled() const;
    void closeWaitTimer();
    void hideToTray();
    // Reads a truth option of the tray; an unreadable text counts as off.
    static bool trayOptionOn(const char* key);
    void saveSitesAndOptions();
    void headerDoubleClicked();

    TKeltroSiteManager* m_manager = nullptr;
    std::unique_ptr<TDriverLock> m_driverLock;
    std::function<bool()> m_trayProbe;
    bool SessionEnding = false;
    bool ExitRequested = false;
    // Work has been aborted for the granted close and the window waits for the sites to settle.
    bool m_closing = false;
    int HoverBorder = 0;

    TSiteListModel* m_model;
    QTableView* SitesGrid;
    QSplitter* Splitter1;
    QWidget* StatusPanel;
    QLabel* SiteAndStatusLabel;
    QLabel* DomainLabel;
    QLabel* StepLabel;
    QLabel* SubstepLabel;
    QProgressBar* downloadProgress;
    QLabel* ErrorLabel;
    // Under a download that failed on an SFTP host key the site does not trust: shows the key
    // and trusts it once the user says so.
    QPushButton* ReviewKeyButton;
    QLabel* LastCopyLabel;
    QLabel* StaleLabel;
    QLabel* LastSuccessLabel;
    QLabel* LastFailureLabel;
    QToolBar* ActionsToolBar;
    QMenu* PopupForSite;
    QSystemTrayIcon* AppTrayIcon;
    QTimer* QueueTimer;
    QTimer* ScheduleTimer;
    QTimer* m_closeWait;
    // The one backup administration window; a new request for another site replaces it.
    QPointer<TBackupListForm> m_backupList;

    struct TActionEntry {
        QAction* Action;
        const char* CaptionKey;
    };
    std::vector<TActionEntry> m_actions;
    std::vector<std::pair<QMenu*, const char*>> m_menus;
};

} // namespace tlv
