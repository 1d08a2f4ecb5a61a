// The main window driving real backups against the test peers (the remote API test server and
// pyftpdlib on loopback): the full bar of a finished download, and Exit in the middle of a
// backup.
#include "QtDispatcher.h"

#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/XmlRpcPeer.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QLabel>
#include <QTableView>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace tlv;
using namespace tlv::test;
namespace fs = std::filesystem;

namespace {

// When `watched` turns idle, `other` turns busy and settles only some time later through the
// event loop, as a site does whose worker's last event is still on its way.
class TLateEvent : public ISiteObserver {
public:
    TLateEvent(TKeltroSite& watched, TKeltroSite& other) : m_other(other) {
        watched.AddObserver(*this);
    }
    void SiteChanged(TKeltroSite& site) override {
        if (fired || site.Metadata().Status != TSiteStatus::Idle)
            return;
        fired = true;
        m_other.SetStatus(TSiteStatus::BackupRunning);
        QTimer::singleShot(300, [this] {
            m_other.SetStatus(TSiteStatus::Idle);
            m_other.NotifyObservers();
            settled = true;
        });
    }
    bool fired = false;
    bool settled = false;

private:
    TKeltroSite& m_other;
};

} // namespace

class MainFormPeerTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    std::unique_ptr<XmlRpcPeer> m_server;
    std::unique_ptr<PyFtpServer> m_ftp;
    std::unique_ptr<TMainForm> m_form;

    // The API server with `options` and an FTP server holding the parts it names.
    void startPeers(const std::vector<std::string>& options) {
        m_server = std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"), options);
        const fs::path root = m_sandbox->Path("ftproot");
        fs::create_directories(root);
        const std::string base = "site-www.example.com-20240301-101500";
        for (const char* part : {".k01", ".k02", ".kta"})
            std::ofstream(root / (base + part)) << std::string(1000, 'x');
        m_ftp = std::make_unique<PyFtpServer>(m_sandbox->Path("ftp"), root, "backup", "pw");
    }
    void storeSite(const std::string& name, bool download) {
        TKeltroSiteDefinition d;
        d.SiteName = name;
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = m_server->Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.Profile = 1;
        d.FTPHost = "127.0.0.1";
        d.FTPPort = m_ftp->Port();
        d.FTPUsername = "backup";
        d.FTPPassword = "pw";
        d.FTPInitialDirectory = "/";
        d.DownloadDirectory = m_sandbox->Path("downloads/" + name).generic_string();
        d.DownloadWhenDone = download;
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(d);
        site->Save();
        manager.Add(std::move(site));
    }
    TSiteListModel& model() {
        return *static_cast<TSiteListModel*>(m_form->findChild<QTableView*>("SitesGrid")->model());
    }
    TKeltroSite& site(int row) { return *model().SiteOfRow(row); }
    void trigger(const char* action) { m_form->findChild<QAction*>(action)->trigger(); }

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
        m_dispatcher = std::make_unique<TQtDispatcher>();
    }
    void cleanup() {
        BackupQueue().Clear();
        DownloadQueue().Clear();
        m_form.reset();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        m_ftp.reset();
        m_server.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    void aFinishedDownloadLeavesAFullBar() {
        startPeers({"--steps", "1"});
        storeSite("alpha", true);
        m_form = std::make_unique<TMainForm>();
        m_form->SetTrayProbe([] { return false; });
        trigger("BackupSiteAction");
        // The queue starts it at once; the download follows the backup.
        QTRY_VERIFY_WITH_TIMEOUT(site(0).Metadata().Status == TSiteStatus::Downloading, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(site(0).IsNotBusy(), 30000);
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::Idle);
        const QModelIndex progress = model().index(0, TSiteListModel::ProgressColumn);
        QCOMPARE(progress.data(TSiteListModel::ProgressRole).toDouble(), 1.0);
        QCOMPARE(progress.data().toString(), "100%");
        QCOMPARE(model().index(0, 0).data(TSiteListModel::PictureIndexRole).toInt(), 4);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_form->findChild<QLabel*>("SiteAndStatusLabel")->text(), "alpha (Idle )", 2000);
    }

    void exitAbortsWaitsAndSaves() {
        // A backup that never ends on its own.
        startPeers({"--steps", "1000000"});
        storeSite("idle", false);
        storeSite("running", false);
        m_form = std::make_unique<TMainForm>();
        m_form->SetTrayProbe([] { return true; });
        // Close to the tray is on: Exit ends the program all the same.
        TOptionsRegistry::Instance().WriteOption("CloseToTray", "-1");
        m_form->show();
        // A change made in this run only, which the end must write back.
        TKeltroSiteDefinition renamed = site(0).Definition();
        renamed.SiteName = "renamed";
        site(0).SetDefinition(renamed);
        m_form->findChild<QTableView*>("SitesGrid")->selectRow(1);
        trigger("BackupSiteAction");
        QTRY_VERIFY_WITH_TIMEOUT(!site(1).Metadata().Response.Step.empty(), 30000);
        QCOMPARE(site(1).Metadata().Status, TSiteStatus::BackupRunning);

        // An abort settles a site at once; a worker's last event may still make another one
        // busy for a while, which the close must wait out without blocking the event loop.
        TLateEvent late(site(1), site(0));
        trigger("ExitAction");
        QVERIFY(late.fired);
        QVERIFY(m_form->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isVisible(), 10000);
        QVERIFY(late.settled);
        QVERIFY(site(0).IsNotBusy());
        QVERIFY(site(1).IsNotBusy());
        bool aborting = false;
        for (const std::string& line : site(1).Log())
            aborting = aborting || line.find("ABORTING BACKUP") != std::string::npos;
        QVERIFY(aborting);
        site(1).RemoveObserver(late);

        m_form.reset();
        QVERIFY(TKeltroSiteManager::Existing() == nullptr);
        auto& reloaded = TKeltroSiteManager::Instance();
        QCOMPARE(reloaded.Count(), 2);
        QCOMPARE(reloaded.Items(0).Definition().SiteName, "renamed");
        QCOMPARE(reloaded.Items(1).Definition().SiteName, "running");
    }
};

QTEST_MAIN(MainFormPeerTests)
#include "MainFormPeerTests.moc"
