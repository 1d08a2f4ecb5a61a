// The backup administration window against the remote API test server (and pyftpdlib for the
// downloads it queues): the list, the download of an older backup, the window's site kept by
// its id while others come and go, the stop of a request, and the main window's one window.
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/XmlRpcPeer.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/Translate.h"
#include "ui/BackupListForm.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"

#include <QAction>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QThreadPool>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace tlv;
using namespace tlv::test;
namespace fs = std::filesystem;

namespace {

// Every state a site passes through, in order.
class TStatusRecorder : public ISiteObserver {
public:
    // Appends a status only when it differs from the last one recorded, so repeated notifications
    // in the same state collapse into one entry. For example, Idle, DownloadQueued,
    // DownloadQueued, Idle is recorded as three entries. The download test relies on this to tell
    // that a state followed the queued one.
    void SiteChanged(TKeltroSite& site) override {
        if (statuses.empty() || statuses.back() != site.Metadata().Status)
            statuses.push_back(site.Metadata().Status);
    }
    // Starts empty and the first notification always records, so front() is the first state seen
    // after the observer was attached.
    std::vector<TSiteStatus> statuses;
};

QString cell(QTableWidget& grid, int row, int column) {
    const QTableWidgetItem* item = grid.item(row, column);
    return item ? item->text() : QString("<none>");
}

} // namespace

// Each test gets a fresh sandbox, database, English texts and dispatcher from init. It starts its
// own XML-RPC peer and, when needed, pyftpdlib. cleanup tears everything down in reverse
// dependency order.
class BackupListFormTests : public QObject {
    Q_OBJECT
private:
    // Created first in init and reset last in cleanup, since the database, languages, server
    // files, FTP root and download folders all lie under its paths.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    // Null until a test starts the peer; storeSite reads its port whenever no port is given, so
    // the peer must exist before such a site is stored.
    std::unique_ptr<XmlRpcPeer> m_server;
    // Null unless startFtp ran; storeSite checks it to choose the FTP port, so startFtp has to
    // come before the sites that should download from it.
    std::unique_ptr<PyFtpServer> m_ftp;
    // Held by the fixture so that cleanup destroys the window before the queues are cleared and
    // the site manager is released.
    std::unique_ptr<TBackupListForm> m_window;
    std::unique_ptr<TMainForm> m_main;

    // A stored site whose API lies on `port` (the test server's unless given) and whose
    // downloads come from pyftpdlib when it runs.
    TKeltroSite& storeSite(const std::string& name, int port = 0) {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        // A port of 0 selects the peer's own port; the closing test passes a silent server's port
        // instead.
        d.Port = port ? port : m_server->Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.FTPHost = "127.0.0.1";
        // Without pyftpdlib the site still gets a loopback FTP port, taken from FreeLoopbackPort,
        // but no server is started on it.
        d.FTPPort = m_ftp ? m_ftp->Port() : FreeLoopbackPort();
        d.FTPUsername = "backup";
        d.FTPPassword = "pw";
        d.FTPInitialDirectory = "/";
        // Each site downloads into a folder named after it, which is where the download test looks
        // for the fetched files.
        d.DownloadDirectory = m_sandbox->Path("downloads/" + name).generic_string();
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(d);
        // The site is saved and then moved into the manager, which owns it from here on. The
        // returned reference stays valid only while the manager keeps that site.
        site->Save();
        return manager.Add(std::move(site));
    }
    // pyftpdlib serving `files`, each a small file.
    void startFtp(const std::vector<std::string>& files) {
        const fs::path root = m_sandbox->Path("ftproot");
        // The root is created before any file is written, and every file is written before the
        // server is constructed, so the server starts with the full listing.
        fs::create_directories(root);
        for (const std::string& file : files)
            std::ofstream(root / file) << std::string(1000, 'x');
        m_ftp = std::make_unique<PyFtpServer>(m_sandbox->Path("ftp"), root, "backup", "pw");
    }
    TBackupListForm& openWindow(const TKeltroSite& site) {
        // Replaces any earlier window, destroying it. The window is opened by site ID rather than
        // by position, which the deletion checks depend on.
        m_window = std::make_unique<TBackupListForm>();
        m_window->ShowForSite(site.Definition().SiteID);
        return *m_window;
    }
    // Looks a child up by object name and ends the whole run with qFatal when it is absent, so a
    // renamed control fails loudly instead of being dereferenced as null.
    template <typename T> static T& control(QObject& window, const char* name) {
        T* found = window.findChild<T*>(name);
        if (!found)
            qFatal("no control %s", name);
        return *found;
    }
    static QTableWidget& grid(QObject& window) {
        return control<QTableWidget>(window, "BackupsGrid");
    }
    static bool listed(TBackupListForm& window) {
        // Polled by QTRY checks because the list arrives from a worker. It is true once the
        // request has finished and at least one row is in the grid.
        return !window.Busy() && grid(window).rowCount() > 0;
    }
    // Filters the peer's recorded requests by method name, keeping their bodies in the order
    // received; the result is empty if the method was never called.
    std::vector<std::string> callsOf(const std::string& method) const {
        std::vector<std::string> bodies;
        for (const RecordedRequest& request : m_server->Requests())
            if (request.Call == method)
                bodies.push_back(request.Body);
        return bodies;
    }

private slots:
    // Runs before every test. English is loaded here so that the expected captions and translated
    // messages match what the windows show.
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
        m_dispatcher = std::make_unique<TQtDispatcher>();
    }
    // The windows' checks ran on the pool's threads, which keep the TLS library's per-thread
    // state until they end: ended here, before the leak check at exit.
    void cleanupTestCase() { QVERIFY(QThreadPool::globalInstance()->waitForDone(5000)); }
    // The windows go first, then the queues are emptied, then the manager's sites are released.
    // After that the dispatcher and servers stop, and the sandbox holding their files is removed
    // last.
    void cleanup() {
        m_window.reset();
        m_main.reset();
        BackupQueue().Clear();
        DownloadQueue().Clear();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        m_ftp.reset();
        m_server.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    void listsTheRecordsWithTranslatedValuesAndLocalTimes() {
        // "--backups 4" makes the peer answer the list request with four records.
        m_server = std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"),
                                                std::vector<std::string>{"--backups", "4"});
        TBackupListForm& window = openWindow(storeSite("alpha"));
        QCOMPARE(window.windowTitle(), "Backup Administration (alpha)");
        // Right after ShowForSite the request is still running: the loading panel is shown and
        // Download stays disabled until the records arrive.
        QVERIFY(window.Busy());
        QVERIFY(control<QLabel>(window, "LoadingPanel").isVisible());
        QVERIFY(!control<QPushButton>(window, "btnDownload").isEnabled());
        // Allows up to ten seconds for the worker's reply to be turned into rows.
        QTRY_VERIFY_WITH_TIMEOUT(listed(window), 10000);
        QVERIFY(!control<QLabel>(window, "LoadingPanel").isVisible());
        QVERIFY(grid(window).isEnabled());

        QTableWidget& g = grid(window);
        QStringList headers;
        for (int column = 0; column < g.columnCount(); ++column)
            headers << g.horizontalHeaderItem(column)->text();
        QCOMPARE(headers,
                 QStringList({"ID", "Description", "Started", "Type", "Status", "Profile"}));
        // The expected start text is built with the default QLocale, so the comparison holds on
        // any machine locale.
        const QLocale locale;
        const QString started = locale.toString(QDate(2024, 3, 2), QLocale::ShortFormat);
        // Rows in the server's order: ids 4 down to 1; types and metas cycle.
        const QStringList expected[] = {
            {"4", "Backup taken on 1 March 2024", "", "Full site", "OK", "1"},
            {"3", "Backup taken on 2 March 2024", started, "Database only", "Obsolete", "1"},
            {"2", "Backup taken on 3 March 2024", "", "Extra databases only", "OK", "1"},
            {"1", "Backup taken on 4 March 2024", "", "Full site", "Failed", "1"},
        };
        // Column 2 is left out of the loop because the second row's start also carries a time;
        // that cell is checked on its own below.
        QCOMPARE(g.rowCount(), 4);
        for (int row = 0; row < 4; ++row)
            for (int column : {0, 1, 3, 4, 5})
                QCOMPARE(cell(g, row, column), expected[row][column]);
        // 2 March 10:01:07 in the user's short date and long time, without a zone.
        QVERIFY2(cell(g, 1, 2).startsWith(started + ' '), qPrintable(cell(g, 1, 2)));
        QVERIFY2(cell(g, 1, 2).contains("10:01:07"), qPrintable(cell(g, 1, 2)));
        // The designed widths are the least a column gets.
        QVERIFY(g.columnWidth(1) >= 120);
        QVERIFY(g.columnWidth(2) >= 80);
        // The window has grown so that every column shows without scrolling sideways.
        QTRY_COMPARE_WITH_TIMEOUT(g.horizontalScrollBar()->maximum(), 0, 2000);
    }

    void unknownValuesShowThemselvesAndMidnightShowsNoTime() {
        // One record with a type and meta of a newer server, started at midnight.
        const std::string reply =
            "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><array><data>"
            "<value><struct>"
            "<member><name>id</name><value><int>7</int></value></member>"
            "<member><name>description</name><value><string>Nightly</string></value></member>"
            "<member><name>backupstart</name><value><string>2024-05-06 00:00:00</string></value>"
            "</member>"
            "<member><name>status</name><value><string>complete</string></value></member>"
            "<member><name>origin</name><value><string>cli</string></value></member>"
            "<member><name>type</name><value><string>incremental</string></value></member>"
            "<member><name>meta</name><value><string>remote</string></value></member>"
            "<member><name>profile</name><value><int>3</int></value></member>"
            "<member><name>archivename</name><value><string>n.kta</string></value></member>"
            "</struct></value></data></array></value></param></params></methodResponse>\n";
        // The canned reply is written into the sandbox, and its path is handed to the peer through
        // "--reply method=path".
        m_sandbox->WriteFile("backups.xml", reply);
        m_server = std::make_unique<XmlRpcPeer>(
            m_sandbox->Path("xmlrpc"),
            std::vector<std::string>{"--reply", "keltro.getBackups=" +
                                                    m_sandbox->Path("backups.xml").string()});
        TBackupListForm& window = openWindow(storeSite("alpha"));
        QTRY_VERIFY_WITH_TIMEOUT(listed(window), 10000);
        // Type and meta values the window has no text for appear as the raw strings from the
        // server.
        QCOMPARE(cell(grid(window), 0, 3), "incremental");
        QCOMPARE(cell(grid(window), 0, 4), "remote");
        // A start at exactly midnight shows as the short date alone, with no time part.
        QCOMPARE(cell(grid(window), 0, 2),
                 QLocale().toString(QDate(2024, 5, 6), QLocale::ShortFormat));
        QCOMPARE(cell(grid(window), 0, 5), "3");

        // Not complete: refused with the window's warning, and nothing asked of the server.
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        control<QPushButton>(window, "btnDownload").click();
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 5000);
        QCOMPARE(answers.Texts(), QStringList({TranslateText("BUADMIN_ERR_INVALIDRECORD")}));
        QVERIFY(!window.Busy());
        // A download begins by asking keltro.getAPI for the version, so the absence of that call
        // shows the refusal happened before any server request.
        QVERIFY(callsOf("keltro.getAPI").empty());
    }

    void aFailedOrEmptyListIsToldAndClosesTheWindow_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        // "--fault" makes keltro.getBackups fail with the code and message given; the expected
        // text is the fault's message.
        QTest::newRow("fault") << QStringList({"--fault", "keltro.getBackups:42:No way"})
                               << "No way";
        // Zero records is treated as a failure too. This row holds a translation key, which the
        // test body turns into text.
        QTest::newRow("no records") << QStringList({"--backups", "0"})
                                    << "BUADMIN_ERR_NORECORDS";
    }
    void aFailedOrEmptyListIsToldAndClosesTheWindow() {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        // The data rows come before the languages are loaded: a key is translated here.
        message = TranslateText(message.toStdString());
        std::vector<std::string> switches;
        for (const QString& option : options)
            switches.push_back(option.toStdString());
        m_server = std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"), switches);
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        TBackupListForm& window = openWindow(storeSite("alpha"));
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 10000);
        // contains rather than equality, since the fault's message may be wrapped in more text.
        QVERIFY2(answers.Texts().value(0).contains(message), qPrintable(answers.Texts().value(0)));
        // The window closes only after its box has been answered, so the check is polled.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
    }

    void downloadQueuesTheArchivesOfTheApi_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("asksParts");
        // The "-3" ending matches backup 3, the row the test selects.
        const QString base = "site-www.example.com-backup-3";
        QTest::newRow("API 2.0: the single archive")
            << QStringList({"--api-version", "2.0"}) << QStringList({base + ".kta"}) << false;
        QTest::newRow("no API version: as an old API")
            << QStringList({"--fault", "keltro.getAPI:1:Unknown"}) << QStringList({base + ".kta"})
            << false;
        // Only version 2.1 asks keltro.getParts and queues the two numbered parts together with
        // the archive.
        QTest::newRow("API 2.1: every part")
            << QStringList({"--api-version", "2.1"})
            << QStringList({base + ".k01", base + ".k02", base + ".kta"}) << true;
    }
    void downloadQueuesTheArchivesOfTheApi() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, files);
        QFETCH(bool, asksParts);
        std::vector<std::string> switches;
        for (const QString& option : options)
            switches.push_back(option.toStdString());
        std::vector<std::string> names;
        for (const QString& file : files)
            names.push_back(file.toStdString());
        m_server = std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"), switches);
        // Started before the sites are stored, so that they get pyftpdlib's port.
        startFtp(names);
        // Sites before and after the window's own, so a position would pick the wrong one.
        storeSite("before");
        TKeltroSite& site = storeSite("own");
        storeSite("after");
        // Attached before the window opens, so the first state the site enters is recorded.
        TStatusRecorder recorder;
        site.AddObserver(recorder);
        // Kept because deleting the "before" site shifts positions; the site is looked up again by
        // this id further down.
        const int32_t id = site.Definition().SiteID;
        TBackupListForm& window = openWindow(site);
        QTRY_VERIFY_WITH_TIMEOUT(listed(window), 10000);

        // Pressing Download on the header or nothing selected does nothing.
        grid(window).setCurrentCell(-1, -1);
        window.btnDownloadClick();
        QVERIFY(!window.Busy());
        // A site deleted meanwhile does not make the window act on its neighbour.
        TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
        // Index 0 is "before", the first site stored. Deleting it moves "own" from index 1 to 0
        // while the window still holds its id.
        manager.Items(0).Delete();

        grid(window).selectRow(0); // backup 3, complete
        control<QPushButton>(window, "btnDownload").click();
        // Busy is set synchronously by the click, before any reply arrives.
        QVERIFY(window.Busy());
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.statuses.empty(), 10000);
        QCOMPARE(recorder.statuses.front(), TSiteStatus::DownloadQueued);
        // Looked up again by id, since positions changed after the deletion.
        TKeltroSite& own = manager.Items(manager.IndexOfID(id));
        if (asksParts) {
            // The names are stored in the order the peer lists them, which matches the data row's
            // order.
            QCOMPARE(own.BackupFilenames(), names);
            const std::vector<std::string> parts = callsOf("keltro.getParts");
            QCOMPARE(parts.size(), size_t(1));
            // Four parameters, the last the chosen backup's id.
            std::string body = parts[0];
            size_t params = 0;
            // Each search resumes one character after the previous match, so every "<param>" is
            // counted exactly once; four parameters give four passes.
            for (size_t at = body.find("<param>"); at != std::string::npos;
                 at = body.find("<param>", at + 1))
                ++params;
            QCOMPARE(params, size_t(4));
            // The text from the last "<param>" onward holds the final parameter, whose value must
            // be 3, the selected backup's id.
            const std::string last = body.substr(body.rfind("<param>"));
            QVERIFY2(last.find(">3</") != std::string::npos, last.c_str());
        } else {
            QCOMPARE(own.BackupFilename(), names[0]);
            QVERIFY(callsOf("keltro.getParts").empty());
        }
        // Every other site stays Idle, which shows the window acted only on the site with its own
        // id.
        for (const TKeltroSite& other : manager.Sites())
            if (other.Definition().SiteID != id)
                QCOMPARE(other.Metadata().Status, TSiteStatus::Idle);

        // The queue started the download at once; it runs to its end with the named files.
        QTRY_VERIFY_WITH_TIMEOUT(own.IsNotBusy() && recorder.statuses.size() > 1, 30000);
        QCOMPARE(own.Metadata().Status, TSiteStatus::Idle);
        for (const std::string& name : names)
            QVERIFY2(fs::exists(m_sandbox->Path("downloads/own") / name), name.c_str());
        // Removed here because the recorder is a local that dies with this function, while the
        // site lives on until cleanup.
        own.RemoveObserver(recorder);
    }

    void itsOwnSiteDeletedWhileAskingIsToldAndNothingIsQueued() {
        // The version query takes a second, time enough to delete the site meanwhile.
        m_server = std::make_unique<XmlRpcPeer>(
            m_sandbox->Path("xmlrpc"),
            std::vector<std::string>{"--api-version", "2.0", "--slow", "keltro.getAPI:1:1"});
        // A second site stays stored, so the test can show that nothing moves to it once "own" is
        // gone.
        storeSite("other");
        TKeltroSite& site = storeSite("own");
        TBackupListForm& window = openWindow(site);
        QTRY_VERIFY_WITH_TIMEOUT(listed(window), 10000);
        grid(window).selectRow(0);
        window.btnDownloadClick();
        QVERIFY(window.Busy());
        // Set up after the click but before the deletion, so the one box it catches is the "site
        // gone" notice.
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        // Deleted while the slow version query is still pending.
        site.Delete();
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 10000);
        QCOMPARE(answers.Texts(), QStringList({TranslateText("BUADMIN_ERR_SITEGONE")}));
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 5000);
        TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
        // Only "other" remains; it stays Idle and neither queue holds anything, so the download
        // was dropped rather than redirected.
        QCOMPARE(manager.Count(), 1);
        QCOMPARE(manager.Items(0).Metadata().Status, TSiteStatus::Idle);
        QVERIFY(DownloadQueue().Waiting().empty());
        QVERIFY(DownloadQueue().Running().empty());
    }

    void closingDuringARequestStopsItAtOnce_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("title bar") << false;
        QTest::newRow("Esc") << true;
    }
    void closingDuringARequestStopsItAtOnce() {
        QFETCH(bool, escape);
        // Accepts connections and never answers, so the window's request stays pending until it is
        // stopped.
        SilentServer silent;
        TKeltroSite& site = storeSite("silent", silent.Port());
        // No answers and a two-second limit: any box raised by the stopped request would be
        // counted.
        TModalAnswers answers({}, std::chrono::seconds(2));
        TBackupListForm& window = openWindow(site);
        // Waits for the window's connection, so the close happens while the request is in flight.
        QVERIFY(silent.Accept());
        QVERIFY(window.Busy());
        // The busy cursor is expected while a request runs.
        QCOMPARE(window.cursor().shape(), Qt::BusyCursor);
        QElapsedTimer clock;
        clock.start();
        if (escape)
            QTest::keyClick(&window, Qt::Key_Escape);
        else
            window.close();
        // These hold immediately after the close, without polling: stopping is synchronous.
        QVERIFY(!window.isVisible());
        QVERIFY(!window.Busy());
        QVERIFY(!control<QLabel>(window, "LoadingPanel").isVisible());
        // The worker itself is free within half a second.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(500));
        // The close and the worker's exit together take less than half a second.
        QVERIFY(clock.elapsed() < 500);
        // The stopped request says nothing afterwards.
        QTest::qWait(200);
        QCOMPARE(answers.Answered(), 0);
    }

    void anAnswerAfterTheWindowClosedIsDropped() {
        // An empty list, answered a second late: shown, it would raise the no-records box.
        m_server = std::make_unique<XmlRpcPeer>(
            m_sandbox->Path("xmlrpc"),
            std::vector<std::string>{"--backups", "0", "--slow", "keltro.getBackups:1:1"});
        // OK is ready to be pressed, so a no-records box would show up as an answer within three
        // seconds.
        TModalAnswers answers({PressButton(QMessageBox::Ok)}, std::chrono::seconds(3));
        TBackupListForm& window = openWindow(storeSite("slow"));
        // Waits until the peer has received the call, so the close happens while the answer is
        // still delayed.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->Calls().empty(), 5000);
        window.close();
        // Two seconds covers the peer's delay, so the answer has arrived by the time of the checks
        // below.
        QTest::qWait(2000);
        QCOMPARE(answers.Answered(), 0);
        QVERIFY(!window.isVisible());
        // The grid was never filled, so the late answer was dropped entirely.
        QCOMPARE(grid(window).rowCount(), 0);
    }

    void manageBackupsKeepsOneWindowPerSite() {
        m_server = std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"));
        storeSite("alpha");
        storeSite("beta");
        m_main = std::make_unique<TMainForm>();
        m_main->SetTrayProbe([] { return false; });
        auto* sites = m_main->findChild<QTableView*>("SitesGrid");
        // The action works on the selected row of the sites grid, which is alpha at first.
        QAction* manage = m_main->findChild<QAction*>("SitesManageBackupsAction");
        manage->trigger();
        QList<TBackupListForm*> windows = m_main->findChildren<TBackupListForm*>();
        QCOMPARE(windows.size(), 1);
        // QPointer becomes null once the window is deleted, which the checks below rely on.
        QPointer<TBackupListForm> first = windows[0];
        QCOMPARE(first->windowTitle(), "Backup Administration (alpha)");
        QTRY_VERIFY_WITH_TIMEOUT(listed(*first), 10000);
        // This baseline shows that re-triggering for the same site sends no new request.
        const int requests = static_cast<int>(m_server->Calls().size());

        // The same site again: the same window, left as it is.
        manage->trigger();
        QCOMPARE(m_main->findChildren<TBackupListForm*>(), QList<TBackupListForm*>({first}));
        QCOMPARE(static_cast<int>(m_server->Calls().size()), requests);

        // Another site: the first window goes, a new one shows the other site.
        sites->selectRow(1);
        manage->trigger();
        // The previous window is deleted during the trigger itself, not later.
        QVERIFY(first.isNull());
        windows = m_main->findChildren<TBackupListForm*>();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows[0]->windowTitle(), "Backup Administration (beta)");
        QVERIFY(windows[0]->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(listed(*windows[0]), 10000);

        // Once closed, the same site opens a fresh window.
        QPointer<TBackupListForm> second = windows[0];
        // After closing, the next trigger replaces the closed window with a fresh one; the
        // QPointer turning null shows the old one was deleted.
        second->close();
        manage->trigger();
        QVERIFY(second.isNull());
        QCOMPARE(m_main->findChildren<TBackupListForm*>().size(), 1);
    }
};

QTEST_MAIN(BackupListFormTests)
#include "BackupListFormTests.moc"
