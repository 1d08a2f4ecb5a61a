// The new-site wizard against the real peers: the probe against the test XML-RPC server, the
// FTP check and the folder browser against pyftpdlib, and Cancel while a server never answers.
#include "ModalAnswers.h"

#include "common/FtpServers.h"
#include "common/Peers.h"
#include "common/Sandbox.h"
#include "common/XmlRpcPeer.h"
#include "storage/Translate.h"
#include "ui/AddSiteForm.h"
#include "ui/LiveHelpForm.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace tlv;
using namespace tlv::test;
namespace fs = std::filesystem;

namespace {
QString tr8(const char* key) { return QString::fromStdString(Translate(key)); }
} // namespace

class AddSiteFormTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TAddSiteForm> m_wizard;

    template <class T = QWidget> T* find(const char* page, const char* name) const {
        auto* frame = m_wizard->findChild<QWidget*>(page);
        return frame ? frame->findChild<T*>(name) : nullptr;
    }
    void type(const char* page, const char* box, const QString& text) {
        QLineEdit* edit = find<QLineEdit>(page, box);
        QVERIFY(edit);
        edit->setText(text);
    }
    void click(const char* name) { m_wizard->findChild<QPushButton*>(name)->click(); }
    bool usable() const { return !m_wizard->Busy() && m_wizard->findChild<QWidget*>("bnNext")->isEnabled(); }

    void newWizard() {
        m_wizard = std::make_unique<TAddSiteForm>();
        m_wizard->show();
        QCOMPARE(m_wizard->CurrentPage(), 1);
    }
    // Page 1 filled for `server`, whose endpoint lies at /site/xmlrpc/index.php.
    void fillConnectPage(const XmlRpcPeer& server, const QString& name = "alpha") {
        type("ConnectFrame", "edtSiteName", name);
        type("ConnectFrame", "edtURL", QString("HTTP://127.0.0.1:%1/SITE/").arg(server.Port()));
        type("ConnectFrame", "edtUsername", QString::fromStdString(XmlRpcPeer::User()));
        type("ConnectFrame", "edtPassword", QString::fromStdString(XmlRpcPeer::Password()));
    }
    std::unique_ptr<XmlRpcPeer> siteServer(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--path", "/site/xmlrpc/index.php"});
        return std::make_unique<XmlRpcPeer>(m_sandbox->Path("xmlrpc"), options);
    }
    // Through page 1 to page 2.
    void passConnectPage(const XmlRpcPeer& server) {
        fillConnectPage(server);
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 2, 20000);
    }

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
    }
    // The windows' checks ran on the pool's threads, which keep the TLS library's per-thread
    // state until they end: ended here, before the leak check at exit.
    void cleanupTestCase() { QVERIFY(QThreadPool::globalInstance()->waitForDone(5000)); }
    void cleanup() {
        m_wizard.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    // From an address in capitals with a trailing "/" to the definition of a site whose URL
    // carries the endpoint the probe found; without an FTP host pages 3 and 4 are skipped, both
    // ways. The probe shows each check in the operation line while the rest of the window waits.
    void fromTheAddressToTheDefinition() {
        auto server = siteServer({"--slow", "keltro.getProfiles:1:1.5"});
        newWizard();
        fillConnectPage(*server);
        click("bnNext");
        auto* operation = find<QLabel>("ConnectFrame", "OperationLabel");
        QTRY_COMPARE_WITH_TIMEOUT(operation->text(), tr8("TXT_NS_OP_CHECKLOGIN"), 10000);
        QVERIFY(m_wizard->Busy());
        QVERIFY(!m_wizard->findChild<QWidget*>("bnNext")->isEnabled());
        QVERIFY(!find("ConnectFrame", "edtSiteName")->isEnabled());
        QVERIFY(m_wizard->findChild<QWidget*>("bnCancel")->isEnabled());
        QCOMPARE(m_wizard->cursor().shape(), Qt::BusyCursor);
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 2, 20000);
        QVERIFY(usable());
        QVERIFY(operation->text().isEmpty());

        // No FTP host: straight to the schedule, and back again.
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 5, 10000);
        click("BackButton");
        QCOMPARE(m_wizard->CurrentPage(), 2);
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 5, 10000);
        click("bnNext");
        QCOMPARE(m_wizard->CurrentPage(), 6);
        click("bnNext");
        QCOMPARE(m_wizard->result(), int(QDialog::Accepted));

        const TKeltroSiteDefinition& d = m_wizard->NewDefinition();
        QCOMPARE(d.SiteName, "alpha");
        QCOMPARE(d.URL, "127.0.0.1/site/xmlrpc/index.php");
        QCOMPARE(d.Port, server->Port());
        QVERIFY(!d.UseSSL);
        QCOMPARE(d.Username, XmlRpcPeer::User());
        QCOMPARE(d.Password, XmlRpcPeer::Password());
        QCOMPARE(d.Profile, 1);
        QCOMPARE(d.SiteID, 0);
        QVERIFY(d.CertificateSignature.empty());
        QVERIFY(d.FTPHost.empty());
        QVERIFY(!d.DownloadWhenDone && !d.DownloadLogOnFailure);
        // The schedule page untouched: daily from 1 January 2000, 00:42.
        QVERIFY(d.ScheduleEnabled);
        QCOMPARE(d.ScheduleFrequency, TScheduleFrequency::Daily);
        const double at = TKeltroSiteDefinition::DefaultSiteDate().Value() + 42.0 / 1440;
        QVERIFY(std::abs(d.StartDate.Value() - at) < 1e-6);
        QVERIFY(std::abs(d.StartTime.Value() - at) < 1e-6);
    }

    // Bad input on page 1: the check's one message, the wizard stays usable on page 1 with the
    // input as typed, and nothing is taken.
    void badInputOnTheConnectPage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("messageKey");
        const int nobody = FreeLoopbackPort();
        QTest::newRow("blank name") << "  " << "ftp://wrong" << QByteArray("ERR_NS_NONAMEGIVEN");
        QTest::newRow("other scheme") << "alpha" << "ftp://127.0.0.1/" << QByteArray("ERR_NS_INVALIDPROTOCOL");
        QTest::newRow("no scheme") << "alpha" << "127.0.0.1/site" << QByteArray("ERR_NS_INVALIDPROTOCOL");
        QTest::newRow("unreachable") << "alpha" << QString("http://127.0.0.1:%1/").arg(nobody)
                                     << QByteArray("ERR_NS_OP_CHECKCONNECT");
    }
    void badInputOnTheConnectPage() {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QByteArray, messageKey);
        newWizard();
        type("ConnectFrame", "edtSiteName", name);
        type("ConnectFrame", "edtURL", address);
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 5000);
        QVERIFY(answers.Texts().front().startsWith(tr8(messageKey.constData())));
        QCOMPARE(m_wizard->CurrentPage(), 1);
        QCOMPARE(find<QLineEdit>("ConnectFrame", "edtURL")->text(), address);
        QCOMPARE(m_wizard->NewDefinition(), TKeltroSiteDefinition());
    }

    // An FTP host written with a scheme is refused without contacting anything; the wizard goes
    // on to the schedule without FTP settings.
    void anFTPHostWithASchemeIsRefused() {
        auto server = siteServer();
        newWizard();
        passConnectPage(*server);
        type("FTPParametersFrame", "edtURL", "ftp://127.0.0.1");
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 5, 10000);
        QCOMPARE(answers.Texts(), QStringList{tr8("ERR_NS_DONTUSEFTPPROTOCOL")});
        QVERIFY(m_wizard->NewDefinition().FTPHost.empty());
        QVERIFY(!m_wizard->NewDefinition().DownloadWhenDone);
        QCOMPARE(m_wizard->NewDefinition().SiteName, "alpha");
    }

    // The browser on a real FTP server: the login folder's sub-folders only, down by a
    // double-click, up by "Go to previous"; Next takes the folder shown. The downloads page
    // wants a folder from the picker, not a typed one.
    void theFolderBrowserMovesDownAndUp() {
        const fs::path root = m_sandbox->Path("ftproot");
        fs::create_directories(root / "backups" / "2024");
        fs::create_directories(root / "images");
        std::ofstream(root / "index.php") << "<?php";
        PyFtpServer ftp(m_sandbox->Path("ftp"), root, "backup", "pw");
        auto server = siteServer();
        newWizard();
        passConnectPage(*server);
        type("FTPParametersFrame", "edtURL", "127.0.0.1");
        type("FTPParametersFrame", "edtPort", QString::number(ftp.Port()));
        type("FTPParametersFrame", "edtUsername", "backup");
        type("FTPParametersFrame", "edtPassword", "pw");
        click("bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->CurrentPage(), 3, 15000);

        auto* list = find<QListWidget>("FTPDirectoryFrame", "DirListBox");
        auto* folder = find<QLabel>("FTPDirectoryFrame", "lblDirectory");
        auto entries = [list] {
            QStringList names;
            for (int i = 0; i < list->count(); ++i)
                names << list->item(i)->text();
            names.sort();
            return names;
        };
        QTRY_COMPARE_WITH_TIMEOUT(folder->text(), "/", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 15000);
        QCOMPARE(entries(), (QStringList{"backups", "images"}));

        emit list->itemDoubleClicked(list->findItems("backups", Qt::MatchExactly).front());
        QTRY_COMPARE_WITH_TIMEOUT(folder->text(), "/backups", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 15000);
        QCOMPARE(entries(), QStringList{"2024"});
        find<QPushButton>("FTPDirectoryFrame", "BitBtn1")->click();
        QTRY_COMPARE_WITH_TIMEOUT(folder->text(), "/", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 15000);
        emit list->itemDoubleClicked(list->findItems("backups", Qt::MatchExactly).front());
        QTRY_COMPARE_WITH_TIMEOUT(folder->text(), "/backups", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 15000);

        click("bnNext");
        QCOMPARE(m_wizard->CurrentPage(), 4);
        QCOMPARE(m_wizard->NewDefinition().FTPInitialDirectory, "/backups");
        QCOMPARE(m_wizard->NewDefinition().FTPPort, ftp.Port());
        QVERIFY(m_wizard->NewDefinition().DownloadWhenDone);

        type("DownloadsLocationFrame1", "edtDownloadDirectory", "/tmp");
        click("bnNext");
        QCOMPARE(m_wizard->CurrentPage(), 4);
        const fs::path downloads = m_sandbox->Path("downloads");
        fs::create_directories(downloads);
        {
            TModalAnswers answers({ChooseFile(QString::fromStdString(downloads.string()))});
            find<QPushButton>("DownloadsLocationFrame1", "btnBrowseForDownloadDirectory")->click();
            QCOMPARE(answers.Answered(), 1);
        }
        click("bnNext");
        QCOMPARE(m_wizard->CurrentPage(), 5);
        QCOMPARE(fs::path(m_wizard->NewDefinition().DownloadDirectory), downloads);
        // With FTP, Back from the schedule returns to the downloads page.
        click("BackButton");
        QCOMPARE(m_wizard->CurrentPage(), 4);
    }

    // Cancel while the site never answers: the check stops and the window is free again
    // within half a second, still on page 1; closing the window during a check ends it as soon.
    void cancelStopsACheckOfASilentServer() {
        SilentServer silent;
        newWizard();
        type("ConnectFrame", "edtSiteName", "alpha");
        type("ConnectFrame", "edtURL", QString("http://127.0.0.1:%1/").arg(silent.Port()));
        click("bnNext");
        QVERIFY(silent.Accept());
        QVERIFY(m_wizard->Busy());
        QElapsedTimer clock;
        clock.start();
        click("bnCancel");
        QTRY_VERIFY_WITH_TIMEOUT(usable(), 500);
        QVERIFY(clock.elapsed() < 500);
        QCOMPARE(m_wizard->CurrentPage(), 1);
        QVERIFY(find<QLabel>("ConnectFrame", "OperationLabel")->text().isEmpty());
        // The stopped check says nothing afterwards.
        QTest::qWait(300);
        QVERIFY(!QApplication::activeModalWidget());

        click("bnNext");
        QVERIFY(silent.Accept());
        clock.restart();
        m_wizard->close();
        QCOMPARE(m_wizard->result(), int(QDialog::Rejected));
        m_wizard.reset();
        QVERIFY(clock.elapsed() < 500);
    }

    // Cancel asks first; No stays on the page, Yes leaves without a site. Expert mode hands what
    // was collected to the editor, here nothing at all.
    void cancelAsksAndExpertModeHandsOver() {
        newWizard();
        {
            TModalAnswers answers({PressButton(QMessageBox::No)});
            click("bnCancel");
            QCOMPARE(answers.Texts(), QStringList{tr8("TXT_NS_SUREQUIT")});
            QVERIFY(m_wizard->isVisible());
            QCOMPARE(m_wizard->CurrentPage(), 1);
        }
        {
            TModalAnswers answers({PressButton(QMessageBox::Yes)});
            QTest::keyClick(m_wizard.get(), Qt::Key_Escape);
            QCOMPARE(answers.Answered(), 1);
            QVERIFY(!m_wizard->isVisible());
            QCOMPARE(m_wizard->result(), int(QDialog::Rejected));
        }
        newWizard();
        click("ExpertModeButton");
        QVERIFY(!m_wizard->isVisible());
        QCOMPARE(m_wizard->result(), TAddSiteForm::ExpertModeResult);
        QCOMPARE(m_wizard->NewDefinition(), TKeltroSiteDefinition());
    }
};

QTEST_MAIN(AddSiteFormTests)
#include "AddSiteFormTests.moc"
