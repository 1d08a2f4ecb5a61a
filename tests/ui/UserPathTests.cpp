// A user's whole path through the windows against the test peers, as one run: the wizard adds
// an HTTPS site with its FTP server, the editor pins the server's certificate, a backup runs and
// downloads, and the backup administration window downloads an older backup. Then each window
// that waits on a server is shown to keep its event loop running while the server stays silent.
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/TestCertificates.h"
#include "common/XmlRpcPeer.h"
#include "download/FtpsCertificate.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/AddSiteForm.h"
#include "ui/BackupListForm.h"
#include "ui/EditSiteForm.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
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

template <typename T = QWidget> T* child(QObject* parent, const char* name) {
    T* found = parent->findChild<T*>(name);
    if (!found)
        qFatal("no control %s", name);
    return found;
}
void click(QObject* parent, const char* name) { child<QPushButton>(parent, name)->click(); }
void type(QObject* parent, const char* name, const QString& text) {
    child<QLineEdit>(parent, name)->setText(text);
}

// Counts a short timer's ticks: they only come while the event loop runs.
class TTicks {
public:
    TTicks() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++count; });
        m_timer.start(20);
    }
    int count = 0;

private:
    QTimer m_timer;
};

} // namespace

class UserPathTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    std::unique_ptr<TMainForm> m_form;

    TKeltroSite& site(int row) {
        auto* model = static_cast<TSiteListModel*>(child<QTableView>(m_form.get(), "SitesGrid")->model());
        return *model->SiteOfRow(row);
    }
    void trigger(const char* action) { child<QAction>(m_form.get(), action)->trigger(); }

    // Pages 1 to 6 as a user fills them; the downloads folder comes from the folder picker,
    // which is the next modal window.
    void fillWizard(QWidget* wizard, int apiPort, int ftpPort) {
        auto* form = qobject_cast<TAddSiteForm*>(wizard);
        QVERIFY(form);
        // Typed where the wizard puts the keyboard, as a user starts typing at once.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget(), 5000);
        QTest::keyClicks(QApplication::focusWidget(), "My Site");
        QCOMPARE(child<QLineEdit>(wizard, "edtSiteName")->text(), "My Site");
        type(child(wizard, "ConnectFrame"), "edtURL",
             QString("https://127.0.0.1:%1/site").arg(apiPort));
        type(child(wizard, "ConnectFrame"), "edtUsername", QString::fromStdString(XmlRpcPeer::User()));
        type(child(wizard, "ConnectFrame"), "edtPassword",
             QString::fromStdString(XmlRpcPeer::Password()));
        click(wizard, "bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(form->CurrentPage(), 2, 20000);
        QWidget* ftp = child(wizard, "FTPParametersFrame");
        type(ftp, "edtURL", "127.0.0.1");
        type(ftp, "edtPort", QString::number(ftpPort));
        type(ftp, "edtUsername", "backup");
        type(ftp, "edtPassword", "pw");
        click(wizard, "bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(form->CurrentPage(), 3, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!form->Busy(), 15000);
        click(wizard, "bnNext");
        QCOMPARE(form->CurrentPage(), 4);
        click(child(wizard, "DownloadsLocationFrame1"), "btnBrowseForDownloadDirectory");
        click(wizard, "bnNext");
        QCOMPARE(form->CurrentPage(), 5);
        click(wizard, "bnNext");
        QCOMPARE(form->CurrentPage(), 6);
        click(wizard, "bnNext");
    }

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
        TLiveHelpForm::Release();
        m_sandbox.reset();
        // The windows' checks ran on the pool's threads, which keep their TLS library state
        // until they end; ended here, before the leak check at exit, not at a moment of their own.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    }

    void addPinBackUpAndDownloadAnOlderBackup() {
        const TestCertificate certificate = MakeSelfSignedCertificate(m_sandbox->Path("tls"));
        XmlRpcPeer api(m_sandbox->Path("xmlrpc"), {"--cert", certificate.CertFile, "--key",
                                                   certificate.KeyFile, "--steps", "2",
                                                   "--path", "/site/xmlrpc/index.php"});
        const fs::path root = m_sandbox->Path("ftproot");
        fs::create_directories(root);
        for (const char* base : {"site-www.example.com-20240301-101500", "site-www.example.com-backup-1"})
            for (const char* part : {".k01", ".k02", ".kta"})
                std::ofstream(root / (std::string(base) + part)) << std::string(1000, 'x');
        PyFtpServer ftp(m_sandbox->Path("ftp"), root, "backup", "pw");
        const fs::path downloads = m_sandbox->Path("downloads");
        fs::create_directories(downloads);

        m_form = std::make_unique<TMainForm>();
        m_form->SetTrayProbe([] { return false; });
        m_form->show();

        // Add: the wizard, filled page by page; OK stores the site.
        {
            TModalAnswers answers({[&](QWidget* wizard) { fillWizard(wizard, api.Port(), ftp.Port()); },
                                   ChooseFile(QString::fromStdString(downloads.string()))},
                                  std::chrono::seconds(40));
            trigger("SitesAddAction");
            QVERIFY2(!QTest::currentTestFailed(), qPrintable(answers.Texts().join('|')));
            QVERIFY(!answers.TimedOut());
        }
        QTRY_COMPARE_WITH_TIMEOUT(TKeltroSiteManager::Instance().Count(), 1, 5000);
        {
            const TKeltroSiteDefinition& d = site(0).Definition();
            QCOMPARE(d.SiteName, "My Site");
            QVERIFY(d.UseSSL);
            QCOMPARE(d.Port, api.Port());
            QCOMPARE(d.FTPPort, ftp.Port());
            QVERIFY(d.DownloadWhenDone);
            QCOMPARE(fs::path(d.DownloadDirectory), downloads);
            // Stored with the site: a site made now checks its FTP server's certificate once
            // it uses TLS, never falling back to accepting any.
            QCOMPARE(ReadSiteSetting(DatabaseConnection(), d.SiteID, kFtpsCertificateCheckSetting),
                     "verify");
        }

        // Edit: Get SSL certificate, Yes in the certificate window, OK saves the signature.
        {
            TModalAnswers answers(
                {[](QWidget* editor) {
                     QCOMPARE(editor->objectName(), "EditSiteForm");
                     click(editor, "bnGetSSLCertificate");
                     QTRY_VERIFY_WITH_TIMEOUT(static_cast<TEditSiteForm*>(editor)->Busy() == false &&
                                                  child<QPushButton>(editor, "OKButton")->isEnabled(),
                                              15000);
                     click(editor, "OKButton");
                 },
                 [](QWidget* dialog) {
                     QCOMPARE(dialog->objectName(), "CertificateDisplayForm");
                     click(dialog, "ButtonYes");
                 }},
                std::chrono::seconds(30));
            trigger("SitesEditAction");
            QVERIFY(!QTest::currentTestFailed());
            QCOMPARE(answers.Answered(), 2);
            QVERIFY(!answers.TimedOut());
        }
        QCOMPARE(site(0).Definition().CertificateSignature,
                 OpenSslSignatureText(certificate.LeafFile));

        // Backup current site: the backup over the pinned connection, then its download.
        trigger("BackupSiteAction");
        QTRY_VERIFY_WITH_TIMEOUT(site(0).Metadata().Status == TSiteStatus::Downloading, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(site(0).IsNotBusy(), 30000);
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::Idle);
        QVERIFY(fs::exists(downloads / "site-www.example.com-20240301-101500.kta"));

        // Manage backups: the oldest complete record, Download, its parts arrive; no box comes up.
        TModalAnswers noBox({}, std::chrono::seconds(30));
        trigger("SitesManageBackupsAction");
        auto* list = m_form->findChild<TBackupListForm*>("BackupListForm");
        QVERIFY(list && list->isVisible());
        auto* grid = child<QTableWidget>(list, "BackupsGrid");
        QTRY_VERIFY_WITH_TIMEOUT(!list->Busy() && grid->rowCount() > 1, 15000);
        int older = -1;
        for (int row = 0; row < grid->rowCount(); ++row)
            if (grid->item(row, 0) && grid->item(row, 0)->text() == "1")
                older = row;
        QVERIFY(older >= 0);
        grid->selectRow(older);
        click(list, "btnDownload");
        for (const char* part : {".k01", ".k02", ".kta"})
            QTRY_VERIFY_WITH_TIMEOUT(
                fs::exists(downloads / (std::string("site-www.example.com-backup-1") + part)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(site(0).IsNotBusy(), 30000);
        QCOMPARE(site(0).Metadata().Status, TSiteStatus::Idle);
        QVERIFY(!noBox.TimedOut());
    }

    // While a server takes a connection and never answers, each window that waits on it keeps
    // its event loop running: a short timer goes on firing, and the window stays busy, not
    // failed, until it is closed.
    void windowsStayResponsiveWhileAServerIsSilent_data() {
        QTest::addColumn<QString>("window");
        QTest::newRow("wizard's address check") << "wizard";
        QTest::newRow("editor's profile request") << "editor";
        QTest::newRow("backup list") << "backups";
    }
    void windowsStayResponsiveWhileAServerIsSilent() {
        QFETCH(QString, window);
        SilentServer silent;
        TKeltroSiteDefinition d;
        d.SiteName = "silent";
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = silent.Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.DownloadDirectory = m_sandbox->Path("downloads").generic_string();

        // A request made on the window's own thread would hold the click until the server's
        // time-out, many seconds away.
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QWidget> shown;
        std::function<bool()> busy;
        if (window == "wizard") {
            auto wizard = std::make_unique<TAddSiteForm>();
            wizard->show();
            type(wizard.get(), "edtSiteName", "silent");
            type(child(wizard.get(), "ConnectFrame"), "edtURL",
                 QString("http://127.0.0.1:%1/").arg(silent.Port()));
            click(wizard.get(), "bnNext");
            busy = [w = wizard.get()] { return w->Busy(); };
            shown = std::move(wizard);
        } else if (window == "editor") {
            auto editor = std::make_unique<TEditSiteForm>(nullptr, d);
            editor->show();
            click(editor.get(), "btnGetProfiles");
            busy = [e = editor.get()] { return e->Busy(); };
            shown = std::move(editor);
        } else {
            auto& manager = TKeltroSiteManager::Instance();
            auto site = std::make_unique<TKeltroSite>(manager);
            site->SetDefinition(d);
            site->Save();
            const int32_t id = manager.Add(std::move(site)).Definition().SiteID;
            auto list = std::make_unique<TBackupListForm>();
            list->ShowForSite(id);
            busy = [l = list.get()] { return l->Busy(); };
            shown = std::move(list);
        }
        QVERIFY(silent.Accept());
        TTicks ticks;
        QTest::qWait(1000);
        QVERIFY(busy());
        QVERIFY(clock.elapsed() < 5000);
        // 50 ticks a second when nothing blocks; a slow machine under the sanitizers still
        // gives far more than this.
        QVERIFY2(ticks.count >= 10, qPrintable(QString::number(ticks.count)));
        QVERIFY(!QApplication::activeModalWidget());
        shown->close();
    }
};

QTEST_MAIN(UserPathTests)
#include "UserPathTests.moc"
