// Desktop notifications against a notification service of our own on a private session bus
// (the suite runs under dbus-run-session): the calls the program makes, what it leaves out, and
// what the notifications' actions do. Runs fail for real: their sites point at a closed port on
// loopback.
#include "NotificationServer.h"

#include "app/DesktopNotifier.h"
#include "app/QtDispatcher.h"
#include "common/Sandbox.h"
#include "core/UnixTime.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/ModalAnswers.h"
#include "ui/OKRightDlg.h"
#include "ui/SiteListModel.h"

#include <QLabel>
#include <QTableView>
#include <QTcpServer>
#include <QtTest>

#include <chrono>
#include <memory>

using namespace tlv;
using namespace tlv::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kDay = 24 * 60 * 60;
const QStringList kSiteActions = {"open-log", "Open log", "backup-now", "Back up now"};

// A port on loopback that nobody listens on: a backup against it fails at once.
quint16 closedPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("no loopback port");
    return server.serverPort();
}

// Counts the runs that begin, to see a backup start whatever its end.
class TRunCounter : public ISiteObserver {
public:
    void SiteChanged(TKeltroSite& /*site*/) override {}
    void RunStarted(TKeltroSite& /*site*/, TRunKind /*kind*/) override { ++started; }
    int started = 0;
};

void storeOption(const std::string& key, const std::string& value) {
    TOptionsRegistry::Instance().WriteOption(key, value);
    TOptionsRegistry::Instance().Save();
    TOptionsRegistry::Release();
}

// Runs the event loop for a while: long enough for a call that should not come to arrive.
void settle() { QTest::qWait(300); }

} // namespace

class DesktopNotifierTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<TDesktopNotifier> m_notifier;
    quint16 m_deadPort = 0;

    TKeltroSite& storeSite(const std::string& name, bool download = false) {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        d.URL = "127.0.0.1/index.php";
        d.Port = m_deadPort;
        d.DownloadDirectory = m_sandbox->Path("downloads/" + name).generic_string();
        d.DownloadWhenDone = download;
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(d);
        site->Save();
        return manager.Add(std::move(site));
    }
    // The window and the notifier over the stored sites, wired as the program wires them.
    void start(QDBusConnection bus = QDBusConnection::sessionBus()) {
        m_form = std::make_unique<TMainForm>();
        m_form->SetTrayProbe([] { return false; });
        m_notifier = std::make_unique<TDesktopNotifier>(
            TKeltroSiteManager::Instance(), [this](int32_t id) { m_form->ShowSiteLog(id); }, bus);
    }
    static bool failed(const TKeltroSite& site) {
        return site.Metadata().Status == TSiteStatus::Failed;
    }
    // Starts the site's backup and waits for it to fail.
    static bool failRun(TKeltroSite& site) {
        site.StartBackup(nullptr);
        return WaitFor([&] {
            QCoreApplication::processEvents();
            return failed(site);
        });
    }
    static QList<TNotificationServer::TCall> withSummary(const TNotificationServer& server,
                                                         const QString& summary) {
        QList<TNotificationServer::TCall> found;
        for (const auto& call : server.Calls())
            if (call.Summary == summary)
                found.append(call);
        return found;
    }
    TSiteListModel& model() {
        return *static_cast<TSiteListModel*>(m_form->findChild<QTableView*>("SitesGrid")->model());
    }

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
        m_dispatcher = std::make_unique<TQtDispatcher>();
        m_deadPort = closedPort();
    }
    void cleanup() {
        BackupQueue().Clear();
        DownloadQueue().Clear();
        m_notifier.reset();
        m_form.reset();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        TLiveHelpForm::Release();
        SetUnixClock({});
        m_sandbox.reset();
    }

    void aFailedRunIsToldOnceWithBothActions() {
        // A service that reads markup must get the name and the error as text.
        TNotificationServer server({"actions", "body", "body-markup"});
        QVERIFY(server.Registered());
        TKeltroSite& site = storeSite("Shop & Co <main>");
        start();
        QTRY_COMPARE(server.CapabilityQueries(), 1);
        settle();

        QVERIFY(failRun(site));
        QTRY_COMPARE(server.Calls().size(), 1);
        const auto call = server.Calls().front();
        QCOMPARE(call.AppName, "Tolvane");
        QCOMPARE(call.ReplacesID, 0u);
        QCOMPARE(call.Summary, "Backup failed");
        QCOMPARE(call.Actions, kSiteActions);
        QVERIFY2(call.Body.startsWith("Shop &amp; Co &lt;main&gt;: "), qPrintable(call.Body));
        const QString error = QString::fromStdString(site.Metadata().LastError);
        QVERIFY(!error.isEmpty());
        QVERIFY2(call.Body.contains(error.toHtmlEscaped()), qPrintable(call.Body));

        // The same run's end told again (a second failure of that run) raises nothing more.
        const auto runs = RunsOfSite(DatabaseConnection(), site.Definition().SiteID, 1);
        QCOMPARE(runs.size(), 1u);
        m_notifier->RunEnded(site, runs.front());
        settle();
        QCOMPARE(server.Calls().size(), 1);

        // The next run is a run of its own.
        QVERIFY(failRun(site));
        QTRY_COMPARE(server.Calls().size(), 2);
    }

    void aBurstOfFailuresEndsInOneSummary() {
        TNotificationServer server;
        QVERIFY(server.Registered());
        std::vector<TKeltroSite*> sites;
        for (const char* name : {"one", "two", "three", "four", "five"})
            sites.push_back(&storeSite(name));
        auto clock = std::chrono::steady_clock::now();
        start();
        m_notifier->SetClock([&] { return clock; });

        for (TKeltroSite* site : sites)
            site->StartBackup(nullptr);
        QVERIFY(WaitFor([&] {
            QCoreApplication::processEvents();
            return std::all_of(sites.begin(), sites.end(), [](auto* s) { return failed(*s); });
        }));
        // The summary gathers the burst before it goes out.
        QTRY_COMPARE_WITH_TIMEOUT(withSummary(server, "5 sites failed in the last minute").size(),
                                  1, TDesktopNotifier::kSummaryDelayMs + 5000);
        settle();
        QCOMPARE(withSummary(server, "Backup failed").size(), TDesktopNotifier::kBurstLimit);
        QCOMPARE(server.Calls().size(), TDesktopNotifier::kBurstLimit + 1);
        const auto summary = withSummary(server, "5 sites failed in the last minute").front();
        QCOMPARE(summary.Actions, QStringList({"open-log", "Open log"}));
        QVERIFY2(summary.Body.contains("four") && summary.Body.contains("five"),
                 qPrintable(summary.Body));

        // A minute later the burst is over: a failure is told on its own again.
        clock += TDesktopNotifier::kBurstWindow + 1s;
        QVERIFY(failRun(*sites[0]));
        QTRY_COMPARE(server.Calls().size(), TDesktopNotifier::kBurstLimit + 2);
        QCOMPARE(server.Calls().back().Summary, "Backup failed");
        QVERIFY(server.Calls().back().Body.startsWith("one: "));
    }

    void theActionsActOnTheirSite() {
        TNotificationServer server;
        QVERIFY(server.Registered());
        storeSite("first");
        TKeltroSite& second = storeSite("second");
        start();
        QVERIFY(failRun(second));
        QTRY_COMPARE(server.Calls().size(), 1);
        const uint id = server.Calls().front().ID;
        QVERIFY(!m_form->isVisible());
        QCOMPARE(m_form->findChildren<TOKRightDlg*>().size(), 0);

        // "Open log": the window comes back with the site selected and its log shown.
        server.InvokeAction(id, "open-log");
        QTRY_VERIFY(m_form->isVisible());
        QTRY_COMPARE(m_form->findChildren<TOKRightDlg*>().size(), 1);
        auto* viewer = m_form->findChildren<TOKRightDlg*>().front();
        QVERIFY(viewer->isVisible());
        QCOMPARE(model().SiteOfRow(m_form->findChild<QTableView*>("SitesGrid")->currentIndex().row()),
                 &second);
        QVERIFY(!viewer->findChildren<QLabel*>().isEmpty());
        bool named = false;
        for (const QLabel* label : viewer->findChildren<QLabel*>())
            named = named || label->text().contains("second");
        QVERIFY(named);

        // "Back up now" starts that site's backup; an id of another program's does nothing.
        TRunCounter runs;
        second.AddObserver(runs);
        server.InvokeAction(id + 100, "backup-now");
        settle();
        QCOMPARE(runs.started, 0);
        server.InvokeAction(id, "backup-now");
        QTRY_COMPARE(runs.started, 1);
        QVERIFY(WaitFor([&] {
            QCoreApplication::processEvents();
            return failed(second);
        }));
        second.RemoveObserver(runs);
    }

    void switchedOffNothingIsSentAndSwitchingOnWorksAtOnce() {
        TNotificationServer server;
        QVERIFY(server.Registered());
        TKeltroSite& site = storeSite("quiet");
        storeOption("DesktopNotifications", "0");
        start();
        QVERIFY(failRun(site));
        settle();
        QCOMPARE(server.Calls().size(), 0);

        // As the options dialog stores it: the next failure is told.
        storeOption("DesktopNotifications", "-1");
        QVERIFY(failRun(site));
        QTRY_COMPARE(server.Calls().size(), 1);
    }

    void withoutAServiceOrABusNothingComplains() {
        TKeltroSite& site = storeSite("alone");
        // No box may come up; any would be counted and closed.
        TModalAnswers boxes({}, 5s);
        {
            // No session bus at all.
            const QString name = "tolvane-test-no-bus";
            QDBusConnection nowhere = QDBusConnection::connectToBus(
                "unix:path=" + QString::fromStdString(m_sandbox->Path("no-bus").string()), name);
            QVERIFY(!nowhere.isConnected());
            start(nowhere);
            QVERIFY(failRun(site));
            settle();
            m_notifier.reset();
            m_form.reset();
            QDBusConnection::disconnectFromBus(name);
        }
        // A bus without a notification service; one that appears later is used. The window's
        // end released the sites: this one is the stored site loaded afresh.
        start();
        TKeltroSite& again = TKeltroSiteManager::Instance().Items(0);
        QVERIFY(failRun(again));
        settle();
        TNotificationServer server;
        QVERIFY(server.Registered());
        QVERIFY(failRun(again));
        QTRY_COMPARE(server.Calls().size(), 1);
        QCOMPARE(boxes.Answered(), 0);
        QVERIFY(!boxes.TimedOut());
    }

    void aSiteTurningStaleIsToldOnce() {
        TNotificationServer server;
        QVERIFY(server.Registered());
        int64_t now = UnixNow();
        SetUnixClock([&] { return now; });
        TKeltroSite& fresh = storeSite("fresh", true);
        TKeltroSite& old = storeSite("old", true);
        auto recordCopy = [](const TKeltroSite& site, int64_t at) {
            TLocalCopy copy;
            copy.SiteID = site.Definition().SiteID;
            copy.ArchiveName = "site.kta";
            copy.Folder = "/backups";
            copy.CompletedAt = at;
            copy.Parts = {{"site.kta", 10, std::string(64, 'a'), ""}};
            RecordLocalCopy(DatabaseConnection(), copy);
        };
        recordCopy(fresh, now - 3 * kDay);
        recordCopy(old, now - 30 * kDay);
        // A site stale already at the start is known, not news.
        start();
        m_notifier->CheckFreshness();
        settle();
        QCOMPARE(server.Calls().size(), 0);

        // The threshold lowered below the copy's age: told once, with both actions.
        storeOption("StaleAfterDays", "2");
        m_notifier->CheckFreshness();
        QTRY_COMPARE(server.Calls().size(), 1);
        const auto call = server.Calls().front();
        QCOMPARE(call.Summary, "Backup out of date");
        QCOMPARE(call.Actions, kSiteActions);
        QVERIFY2(call.Body.contains("fresh") && call.Body.contains("2 days"), qPrintable(call.Body));
        m_notifier->CheckFreshness();
        settle();
        QCOMPARE(server.Calls().size(), 1);

        // A new copy makes it fresh without a word; ageing past the threshold again is news.
        recordCopy(fresh, now);
        m_notifier->CheckFreshness();
        now += 3 * kDay;
        m_notifier->CheckFreshness();
        QTRY_COMPARE(server.Calls().size(), 2);
        for (const auto& told : server.Calls())
            QVERIFY2(told.Body.startsWith("fresh "), qPrintable(told.Body));
    }
};

QTEST_MAIN(DesktopNotifierTests)
#include "DesktopNotifierTests.moc"
