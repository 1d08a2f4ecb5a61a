// The main window over a sandboxed database: its grid, status panel, actions, tray and life
// cycle. Sites are put into their states directly; the backups against the test peers are in
// MainFormPeerTests.cpp.
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/Sandbox.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/DriverLock.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QToolBar>
#include <QtTest>

#include <memory>

using namespace tlv;
using tlv::test::PressButton;
using tlv::test::TModalAnswers;

namespace {

// Looks a child up by object name and stops the whole run with qFatal if none exists. A renamed or
// missing control then fails with its name instead of as a null dereference later in a test.
template <typename T> T* control(QObject& form, const char* name) {
    T* found = form.findChild<T*>(name);
    if (!found)
        qFatal("no control %s", name);
    return found;
}

// Takes the file URLs the window asks the desktop to open.
class TUrlRecorder : public QObject {
    Q_OBJECT
public slots:
    // Registered through QDesktopServices::setUrlHandler for the "file" scheme. Qt invokes it by
    // name, so it must stay a slot, and it replaces starting a desktop program.
    void open(const QUrl& url) { urls.append(url); }

public:
    QList<QUrl> urls;
};

} // namespace

class MainFormTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<tlv::test::Sandbox> m_sandbox;
    // Created after the sandbox in init; cleanup destroys it only after the form and the site
    // manager are gone.
    std::unique_ptr<tlv::test::TQtDispatcher> m_dispatcher;
    std::unique_ptr<TMainForm> m_form;

    // Stores a site; the window loads it when it is created, or the feed brings it later.
    TKeltroSite& storeSite(const std::string& name) {
        // Sites go into the manager singleton. A window that already exists picks them up as they
        // are added, as rowsFollowTheManagerAndTheFirstSiteIsSelected shows.
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        TKeltroSiteDefinition definition;
        definition.SiteName = name;
        definition.DownloadDirectory = m_sandbox->Path("downloads/" + name).generic_string();
        site->SetDefinition(definition);
        // Save writes the definition before the manager takes ownership. Add returns a reference
        // to the site it now holds, which stays usable while the manager lives.
        site->Save();
        return manager.Add(std::move(site));
    }
    TMainForm& createForm(bool trayAvailable = false) {
        m_form = std::make_unique<TMainForm>();
        // The probe stands in for asking the desktop whether a system tray exists. The tray tests
        // therefore behave the same on any machine.
        m_form->SetTrayProbe([trayAvailable] { return trayAvailable; });
        return *m_form;
    }
    TSiteListModel& model() {
        // The cast assumes the grid's model is a TSiteListModel.
        return *static_cast<TSiteListModel*>(control<QTableView>(*m_form, "SitesGrid")->model());
    }
    QTableView& grid() { return *control<QTableView>(*m_form, "SitesGrid"); }
    // SiteOfRow's pointer is dereferenced unchecked, so the row must exist.
    TKeltroSite& site(int row) { return *model().SiteOfRow(row); }
    // NotifyObservers follows SetStatus so that observers of the site, the window's model among
    // them, see the new state.
    static void setState(TKeltroSite& site, TSiteStatus status) {
        site.SetStatus(status);
        site.NotifyObservers();
    }
    // Makes `first` the current row, then selects whole rows first through last, replacing any
    // earlier selection. The Backup, Abort and Delete actions below act on this selection.
    void selectRows(int first, int last) {
        grid().setCurrentIndex(model().index(first, 0));
        grid().selectionModel()->select(
            QItemSelection(model().index(first, 0), model().index(last, 3)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    void trigger(const char* action) { control<QAction>(*m_form, action)->trigger(); }
    static std::string storedName(int32_t siteID) {
        auto rows = DatabaseConnection().Query("SELECT SiteName FROM Sites WHERE SiteID = ?",
                                               {SQLInt(siteID)});
        return rows.Next() ? rows.FieldAsText("SiteName") : "<none>";
    }

private slots:
    void init() {
        m_sandbox = std::make_unique<tlv::test::Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
        m_dispatcher = std::make_unique<tlv::test::TQtDispatcher>();
    }
    // Both queues are emptied before the form goes. The manager and live help singletons are
    // released before the sandbox they were created over is dropped.
    void cleanup() {
        BackupQueue().Clear();
        DownloadQueue().Clear();
        m_form.reset();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    // Rows follow the manager in the order sites were added. The first row becomes current as soon
    // as one exists, and later additions leave row 0 current.
    void rowsFollowTheManagerAndTheFirstSiteIsSelected() {
        createForm();
        QCOMPARE(model().rowCount(), 0);
        storeSite("beta");
        QCOMPARE(model().rowCount(), 1);
        QCOMPARE(grid().currentIndex().row(), 0);
        storeSite("alpha");
        storeSite("gamma");
        QStringList names;
        for (int row = 0; row < model().rowCount(); ++row)
            names << model().index(row, TSiteListModel::NameColumn).data().toString();
        QCOMPARE(names, QStringList({"beta", "alpha", "gamma"}));
        QCOMPARE(grid().currentIndex().row(), 0);
        // A window created over stored sites shows them in id order too.
        m_form.reset();
        // A new form over the three stored sites rebuilds its rows from the manager.
        createForm();
        QCOMPARE(model().rowCount(), 3);
        QCOMPARE(model().index(2, TSiteListModel::NameColumn).data().toString(), "gamma");
        QCOMPARE(grid().currentIndex().row(), 0); // the panel describes a site from the start
        // Column 0 starts 18 pixels wide and column 2 starts 150 wide.
        QCOMPARE(control<QTableView>(*m_form, "SitesGrid")->columnWidth(0), 18);
        QCOMPARE(control<QTableView>(*m_form, "SitesGrid")->columnWidth(2), 150);
    }

    // Each row gives a TSiteStatus as an int, the picture index the model must report for it, the
    // status text and the expected domain label.
    void picturesTextsAndPanelPerState_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("picture");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("domain");
        QTest::newRow("idle") << 0 << 3 << "Idle" << "";
        QTest::newRow("running") << 1 << 5 << "Backing up" << "";
        // Of these states, only Downloading fills the domain label, here with zero byte counts.
        QTest::newRow("downloading without a size")
            << 3 << 1 << "Downloading" << "Downloaded 0 KB of 0 KB";
        QTest::newRow("failed") << 4 << 6 << "Failed" << "";
        QTest::newRow("queued for backup") << 5 << 0 << "Queued for backup" << "";
        QTest::newRow("queued for download") << 6 << 2 << "Queued for download" << "";
    }
    void picturesTextsAndPanelPerState() {
        QFETCH(int, status);
        QFETCH(int, picture);
        QFETCH(QString, statusText);
        QFETCH(QString, domain);
        storeSite("alpha");
        createForm();
        // The int from the data row is cast back to TSiteStatus.
        setState(site(0), static_cast<TSiteStatus>(status));
        const auto cell = [&](int column, int role = Qt::DisplayRole) {
            return model().index(0, column).data(role);
        };
        QCOMPARE(cell(0, TSiteListModel::PictureIndexRole).toInt(), picture);
        // The picture index must also resolve to a real icon.
        QVERIFY(!cell(0, Qt::DecorationRole).value<QIcon>().isNull());
        QCOMPARE(cell(0).toString(), statusText);
        QCOMPARE(cell(1).toString(), "alpha");
        // Column 2 repeats the status text shown in column 0.
        QCOMPARE(cell(2).toString(), statusText);
        // No bytes yet: no bar in any state.
        QCOMPARE(cell(3, TSiteListModel::ProgressRole).toDouble(), -1.0);
        QCOMPARE(cell(3).toString(), "");
        // The panel label updates through the event loop, so the compare retries. The expected
        // text keeps a space before the closing parenthesis.
        QTRY_COMPARE_WITH_TIMEOUT(control<QLabel>(*m_form, "SiteAndStatusLabel")->text(),
                                  "alpha (" + statusText + " )", 2000);
        QCOMPARE(control<QLabel>(*m_form, "DomainLabel")->text(), domain);
        // With no bar in the grid, the panel's progress bar stays hidden as well.
        QVERIFY(control<QProgressBar>(*m_form, "downloadProgress")->isHidden());
        QCOMPARE(control<QLabel>(*m_form, "ErrorLabel")->text(), "");
    }

    // ProgressText turns a fraction into a percentage right-aligned in four characters: 0.5 gives
    // " 50%" and 1 gives "100%". A negative value, the no-bar marker, gives an empty string.
    void progressTextFollowsTheDrawnFormat() {
        QCOMPARE(TSiteListModel::ProgressText(0), "  0%");
        QCOMPARE(TSiteListModel::ProgressText(0.5), " 50%");
        QCOMPARE(TSiteListModel::ProgressText(1), "100%");
        QCOMPARE(TSiteListModel::ProgressText(-1), "");
    }

    // 600 notifications for rows 0, 1 and 3 are merged into one dataChanged per contiguous run of
    // rows. Rows 0 to 1 form one run and row 3 the other, giving exactly two signals.
    void changesAreRepaintedOncePerRunOfRows() {
        for (const char* name : {"a", "b", "c", "d"})
            storeSite(name);
        createForm();
        QSignalSpy repaints(&model(), &QAbstractItemModel::dataChanged);
        for (int i = 0; i < 200; ++i)
            for (int row : {0, 1, 3})
                site(row).NotifyObservers();
        QTRY_COMPARE_WITH_TIMEOUT(repaints.count(), 2, 2000);
        // Waiting three repaint intervals shows that no late, third signal follows the two.
        QTest::qWait(3 * TSiteListModel::kRepaintIntervalMs);
        QCOMPARE(repaints.count(), 2);
        QCOMPARE(repaints[0][0].toModelIndex().row(), 0);
        QCOMPARE(repaints[0][1].toModelIndex().row(), 1);
        QCOMPARE(repaints[1][0].toModelIndex().row(), 3);
        QCOMPARE(repaints[1][1].toModelIndex().row(), 3);
    }

    void backupCurrentWarnsForTheBusySiteAndQueuesTheOthers() {
        for (const char* name : {"a", "b", "c"})
            storeSite(name);
        // Queued sites stay queued: no backup may start in this test.
        TOptionsRegistry::Instance().WriteOption("BackupQueueSize", "0");
        createForm();
        // Row 1 is busy while rows 0 to 2 are selected. One warning box is expected for row 1, and
        // rows 0 and 2 are queued without a word.
        setState(site(1), TSiteStatus::BackupRunning);
        selectRows(0, 2);
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        trigger("BackupSiteAction");
        QCOMPARE(answers.Answered(), 1);
        // TranslateText gives the catalogue text in the loaded language, so the check follows the
        // catalogue rather than a fixed string.
        QCOMPARE(answers.Texts(), QStringList({TranslateText("ERR_CANTRUNRUNNING")}));
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::BackupQueued);
        QCOMPARE(site(2).Metadata().Status, TSiteStatus::BackupQueued);
        QCOMPARE(BackupQueue().Waiting().size(), size_t(2));

        // Abort Current on the same rows takes both out of the queue again.
        setState(site(1), TSiteStatus::Idle);
        // Abort acts on the same selection, rows 0 to 2, still in place from selectRows.
        trigger("BackupAbortAction");
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::Idle);
        QCOMPARE(site(2).Metadata().Status, TSiteStatus::Idle);
        QVERIFY(BackupQueue().Waiting().empty());

        // All sites: every idle one, without a word about the busy one.
        setState(site(1), TSiteStatus::DownloadQueued);
        trigger("BackupAllAction");
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::BackupQueued);
        QCOMPARE(site(1).Metadata().Status, TSiteStatus::DownloadQueued);
        QCOMPARE(site(2).Metadata().Status, TSiteStatus::BackupQueued);
        setState(site(1), TSiteStatus::Idle);
        // Abort All empties the wait list whatever the selection.
        trigger("BackupAbortAllAction");
        QVERIFY(BackupQueue().Waiting().empty());
        QVERIFY(!answers.TimedOut());
    }

    void deleteAsksFirst_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("rowsAfter");
        QTest::newRow("yes") << int(QMessageBox::Yes) << 1;
        QTest::newRow("no") << int(QMessageBox::No) << 2;
    }
    void deleteAsksFirst() {
        QFETCH(int, answer);
        QFETCH(int, rowsAfter);
        storeSite("a");
        storeSite("b");
        createForm();
        selectRows(1, 1);
        // The id is read before deleting, because afterwards row 1 may no longer exist.
        const int32_t id = site(1).Definition().SiteID;
        TModalAnswers answers({PressButton(answer)});
        trigger("SitesDeleteAction");
        QCOMPARE(answers.Texts(), QStringList({TranslateText("MAIN_TXT_CANDELETE")}));
        QCOMPARE(model().rowCount(), rowsAfter);
        // Yes removes both the row and the database record. No keeps both.
        QCOMPARE(storedName(id), rowsAfter == 1 ? "<none>" : "b");
    }

    // A downloading site cannot be deleted. Only the warning box appears and the row stays.
    void deleteRefusesABusySite() {
        storeSite("a");
        createForm();
        setState(site(0), TSiteStatus::Downloading);
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        trigger("SitesDeleteAction");
        QCOMPARE(answers.Texts(), QStringList({TranslateText("ERR_CANTDELETERUNNING")}));
        QCOMPARE(model().rowCount(), 1);
        setState(site(0), TSiteStatus::Idle);
    }

    // First the wizard is closed by its title bar and nothing is created. Then expert mode leads
    // to the editor: OK with a blank name gives an error box, and after Ok the editor is open
    // again to get a name and OK.
    void addCreatesTheSiteOnlyWhenTheWindowsEndWithOK() {
        createForm();
        // The wizard cancelled by its title bar: nothing is created.
        {
            TModalAnswers answers({[](QWidget* wizard) { wizard->close(); }});
            trigger("SitesAddAction");
            QCOMPARE(answers.Answered(), 1);
        }
        QCOMPARE(model().rowCount(), 0);
        // Expert mode: the editor, refusing a blank name first, then creating the site.
        auto pressOK = [](QWidget* editor) {
            control<QPushButton>(*editor, "OKButton")->click();
        };
        TModalAnswers answers({[](QWidget* wizard) {
                                   control<QPushButton>(*wizard, "ExpertModeButton")->click();
                               },
                               pressOK, PressButton(QMessageBox::Ok),
                               [pressOK](QWidget* editor) {
                                   control<QLineEdit>(*editor, "edtSiteName")->setText("fresh");
                                   pressOK(editor);
                               }});
        trigger("SitesAddAction");
        // Four modals are expected: the wizard, the editor, the error box, and the editor a second
        // time.
        QCOMPARE(answers.Answered(), 4);
        QCOMPARE(answers.Texts(), QStringList({TranslateText("ERR_NS_NONAMEGIVEN")}));
        QCOMPARE(model().rowCount(), 1);
        QCOMPARE(model().index(0, TSiteListModel::NameColumn).data().toString(), "fresh");
        const int32_t id = site(0).Definition().SiteID;
        // A positive SiteID shows the new site received a stored id, and storedName confirms the
        // row.
        QVERIFY(id > 0);
        QCOMPARE(storedName(id), "fresh");
    }

    void editSavesTheChangedDefinition() {
        storeSite("old name");
        createForm();
        // With one site, row 0 is current from the start, so Edit opens the editor for it.
        TModalAnswers answers({[](QWidget* editor) {
            control<QLineEdit>(*editor, "edtSiteName")->setText("new name");
            control<QPushButton>(*editor, "OKButton")->click();
        }});
        trigger("SitesEditAction");
        QCOMPARE(answers.Answered(), 1);
        QCOMPARE(site(0).Definition().SiteName, "new name");
        QCOMPARE(storedName(site(0).Definition().SiteID), "new name");
        // The grid's name column catches up through the event loop, hence the retrying compare.
        QTRY_COMPARE_WITH_TIMEOUT(
            model().index(0, TSiteListModel::NameColumn).data().toString(), "new name", 2000);
    }

    void editWarnsForABusySiteAndOpensNoEditor() {
        storeSite("busy");
        createForm();
        setState(site(0), TSiteStatus::BackupQueued);
        // The Cancel handler is a trap for an editor that must not open. Answered stays 1 after
        // the warning.
        TModalAnswers answers({PressButton(QMessageBox::Ok), PressButton(QMessageBox::Cancel)});
        trigger("SitesEditAction");
        QCOMPARE(answers.Texts(), QStringList({TranslateText("ERR_CANTEDITRUNNING")}));
        QCOMPARE(answers.Answered(), 1);
        QCOMPARE(site(0).Definition().SiteName, "busy");
        setState(site(0), TSiteStatus::Idle);
    }

    void openFolderOnlyForSitesThatDownload_data() {
        QTest::addColumn<bool>("downloadWhenDone");
        QTest::newRow("downloads") << true;
        QTest::newRow("does not download") << false;
    }
    void openFolderOnlyForSitesThatDownload() {
        QFETCH(bool, downloadWhenDone);
        TKeltroSite& stored = storeSite("a");
        TKeltroSiteDefinition definition = stored.Definition();
        definition.DownloadWhenDone = downloadWhenDone;
        stored.SetDefinition(definition);
        createForm();
        TUrlRecorder recorder;
        // File URLs go to the recorder only for the trigger and are unset right after, so later
        // tests are not affected.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        trigger("SitesOpenFolderAction");
        QDesktopServices::unsetUrlHandler("file");
        const QList<QUrl> expected = {QUrl::fromLocalFile(
            QString::fromStdString(m_sandbox->Path("downloads/a").generic_string()))};
        // A site that does not download asks to open nothing. One that does asks for its download
        // directory as a local file URL.
        QCOMPARE(recorder.urls, downloadWhenDone ? expected : QList<QUrl>());
    }

    // Rows give the options' setting, whether the probe reports a tray, and whether the window
    // should go to the tray.
    void closeAndMinimiseFollowTheTrayOptions_data() {
        QTest::addColumn<bool>("optionOn");
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<bool>("toTray");
        QTest::newRow("option on, tray") << true << true << true;
        QTest::newRow("option on, no tray") << true << false << false;
        QTest::newRow("option off, tray") << false << true << false;
    }
    void closeAndMinimiseFollowTheTrayOptions() {
        QFETCH(bool, optionOn);
        QFETCH(bool, trayAvailable);
        QFETCH(bool, toTray);
        // The options store on as "-1" and off as "0".
        TOptionsRegistry::Instance().WriteOption("CloseToTray", optionOn ? "-1" : "0");
        TOptionsRegistry::Instance().WriteOption("MinimizeTray", optionOn ? "-1" : "0");
        createForm(trayAvailable);
        auto* tray = control<QSystemTrayIcon>(*m_form, "AppTrayIcon");

        m_form->show();
        // Going to the tray needs both the option and a tray. Minimising then hides the window and
        // shows the tray icon; otherwise the window stays visible.
        m_form->showMinimized();
        QTRY_COMPARE_WITH_TIMEOUT(tray->isVisible(), toTray, 2000);
        QCOMPARE(m_form->isVisible(), !toTray);
        // Activation from another instance always shows the window restored, not minimised, and
        // hides the tray icon.
        m_form->ActivateFromOtherInstance();
        QVERIFY(m_form->isVisible());
        QVERIFY(!(m_form->windowState() & Qt::WindowMinimized));
        QVERIFY(!tray->isVisible());

        // close() returns false when the window goes to the tray instead of closing. It is hidden
        // in both cases.
        QCOMPARE(m_form->close(), !toTray);
        QVERIFY(!m_form->isVisible());
        QCOMPARE(tray->isVisible(), toTray);
        if (toTray) {
            // Exit ends the program even with the option on.
            trigger("ExitAction");
            QVERIFY(!tray->isVisible());
        }
    }

    void optionsDialogKnowsWhetherThereIsATray() {
        // The probe reports no tray, which the options dialog must show through lblNoTray.
        createForm(false);
        bool noTrayShown = false;
        TModalAnswers answers({[&](QWidget* modal) {
            noTrayShown = !control<QLabel>(*modal, "lblNoTray")->isHidden();
            // Rejecting closes the dialog without storing anything.
            static_cast<QDialog*>(modal)->reject();
        }});
        trigger("OptionsAction");
        QVERIFY(noTrayShown);
    }

    void choosingALanguageRecaptionsTheWindow() {
        createForm();
        QCOMPARE(control<QAction>(*m_form, "ExitAction")->text(), "E&xit");
        TModalAnswers answers({[](QWidget* modal) {
            // Choosing Deutsch and pressing OK re-captions the open window at once, with no
            // restart.
            control<QComboBox>(*modal, "cbLanguage")->setCurrentText("Deutsch");
            control<QPushButton>(*modal, "OKButton")->click();
        }});
        trigger("OptionsAction");
        QCOMPARE(answers.Answered(), 1);
        QCOMPARE(control<QAction>(*m_form, "ExitAction")->text(), "&Beenden");
        const auto* toolbar = control<QToolBar>(*m_form, "ActionsToolBar");
        // Toolbar buttons take their accessible name from the action's icon text, so they follow
        // the new language too.
        QCOMPARE(toolbar->widgetForAction(control<QAction>(*m_form, "SitesAddAction"))
                     ->accessibleName(),
                 control<QAction>(*m_form, "SitesAddAction")->iconText());
    }

    // The rename is made before the form exists and lives only in memory until something writes
    // it. The session end must still store it.
    void sessionEndClosesAtOnceAndStillSaves() {
        TKeltroSite& stored = storeSite("before");
        const int32_t id = stored.Definition().SiteID;
        TKeltroSiteDefinition renamed = stored.Definition();
        renamed.SiteName = "after";
        stored.SetDefinition(renamed);
        createForm();
        m_form->show();
        // Busy without a worker: a close that aborted and waited would never end.
        site(0).SetStatus(TSiteStatus::BackupQueued);
        // HandleSessionEnd hides the window at once without aborting: the queued status is
        // untouched. The renamed definition is written to the database all the same.
        m_form->HandleSessionEnd();
        QVERIFY(!m_form->isVisible());
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::BackupQueued);
        QCOMPARE(storedName(id), "after");
        // The site is set back to Idle before the test ends.
        site(0).SetStatus(TSiteStatus::Idle);
    }

    void headerBorderDoubleClickSetsThatColumn_data() {
        // Rows give which section's right border the pointer hovered before the double-click, the
        // column expected to change, and its new width. A width of -1 stands for NameColumnWidth,
        // the widest name.
        QTest::addColumn<int>("hoverAtRightOf"); // -1: the pointer was never near a border
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("width");
        QTest::newRow("no border seen yet: column 0") << -1 << 0 << 18;
        QTest::newRow("border 0") << 0 << 0 << 18;
        QTest::newRow("border 1: widest name") << 1 << 1 << -1;
        QTest::newRow("border 2") << 2 << 2 << 150;
    }
    void headerBorderDoubleClickSetsThatColumn() {
        QFETCH(int, hoverAtRightOf);
        QFETCH(int, column);
        QFETCH(int, width);
        storeSite("a site whose name is rather longer than a hundred pixels of text");
        createForm();
        m_form->show();
        // All four columns are set to 60 so that any change made by the double-click stands out.
        for (int c = 0; c < 4; ++c)
            grid().setColumnWidth(c, 60);
        QHeaderView* header = grid().horizontalHeader();
        QWidget* viewport = header->viewport();
        // 59 pixels into a 60-pixel section lies just left of its right border. 200 falls inside
        // the fourth section, away from a border.
        const QPointF at(hoverAtRightOf < 0 ? 200
                                            : header->sectionViewportPosition(hoverAtRightOf) + 59,
                         5);
        // The move comes first so the header knows which border the pointer is over; the
        // double-click then lands at the same point.
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        QMouseEvent click(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &click);
        // Only the chosen column changes. Column 1 takes the width needed for the longest name.
        QCOMPARE(grid().columnWidth(column), width < 0 ? m_form->NameColumnWidth() : width);
        // The long site name makes NameColumnWidth exceed 100, so the widest-name case can be told
        // apart from 60.
        QVERIFY(m_form->NameColumnWidth() > 100);
        for (int other = 0; other < 4; ++other)
            if (other != column)
                QCOMPARE(grid().columnWidth(other), 60);
    }

    void anotherDriverOfTheDatabaseStopsTheWindow() {
        // A lock on the same database path held under another owner name makes constructing the
        // window throw EDriverLockHeld. The lock is held until the test returns.
        const TDriverLock cli(DatabaseConnection().Path(), "tolvane-cli run");
        QVERIFY_THROWS_EXCEPTION(EDriverLockHeld, TMainForm());
    }

    void aFailingQueueTickIsShownAndStopsItsTimer() {
        // A queue size that is not a number makes the queue timer's tick fail.
        TOptionsRegistry::Instance().WriteOption("BackupQueueSize", "many");
        createForm();
        auto* timer = control<QTimer>(*m_form, "QueueTimer");
        QVERIFY(timer->isActive());
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        // The failure appears in one box, answered with Ok once it opens. The timer then stops, so
        // no second box follows.
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 2000);
        QVERIFY(!timer->isActive());
    }
};

QTEST_MAIN(MainFormTests)
#include "MainFormTests.moc"
