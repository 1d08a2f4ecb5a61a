// The site editor against the test peers: every field through its control and back, the HTTPS
// box's port rule, the number boxes' checks, the profile request, the certificate request with
// the dialog answered, and the FTP test with its Cancel and close while the server is silent.
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/TestCertificates.h"
#include "common/XmlRpcPeer.h"
#include "model/SiteDefinition.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/Translate.h"
#include "ui/EditSiteForm.h"
#include "ui/Localizable.h"
#include "ui/LiveHelpForm.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QThreadPool>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <memory>

using namespace tlv;
using namespace tlv::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A definition whose every field differs from a new one's, so a field that a control drops or
// swaps shows in the comparison.
TKeltroSiteDefinition everyFieldSet() {
    // Every field is set to a non-default value. Port 8443 is neither 80 nor 443, so the HTTPS
    // box's port rule cannot alter it. The password contains a space, which catches a control that
    // trims its text.
    TKeltroSiteDefinition d;
    d.SiteID = 17;
    d.SiteName = "Example site";
    d.URL = "www.example.com/remote/index.php";
    d.Port = 8443;
    d.UseSSL = true;
    d.Username = "admin";
    d.Password = "pa ss";
    d.Profile = 3;
    d.CertificateSignature = "ab:cd:ef";
    d.FTPHost = "ftp.example.com";
    d.FTPUsername = "ftpuser";
    d.FTPPassword = "ftppass";
    d.FTPPort = 2121;
    d.FTPInitialDirectory = "/backups";
    d.DownloadWhenDone = true;
    d.DownloadLogOnFailure = true;
    d.DownloadDirectory = "/home/user/backups";
    d.BasicAuthentication = true;
    d.ProxyPassword = "proxypass";
    d.ProxyPort = 3128;
    d.ProxyServer = "proxy.example.com";
    d.ProxyUsername = "proxyuser";
    // This proxy type sits at combo index 7, which the round-trip test checks.
    d.FPType = TFTPProxyType::NovellBorder;
    d.FPHost = "fproxy.example.com";
    d.FPUserName = "fpuser";
    d.FPPassword = "fppass";
    d.FPPort = 2100;
    d.ScheduleEnabled = true;
    d.ScheduleFrequency = TScheduleFrequency::Monthly;
    d.StartDate = TDateTime::Encode(2024, 2, 29, 13, 14, 15);
    d.StartTime = TDateTime::Encode(2023, 7, 1, 22, 45, 0);
    d.LastBackup = TDateTime::Encode(2024, 3, 1, 10, 15, 0);
    d.FTPActiveMode = true;
    d.FTPKeepAlive = true;
    d.Throttling = 5;
    d.DownloadLeadTime = 60;
    d.DeleteAfterDownload = true;
    d.FTPUseSSL = true;
    return d;
}

// Defaults to QWidget when only presence or enabled state matters; any missing name ends the run
// with qFatal.
template <typename T = QWidget> T* child(QWidget* form, const char* name) {
    T* widget = form->findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

// Goes through QAbstractButton, so the same helper clicks push buttons and check boxes such as
// cbUseSSL.
void click(QWidget* form, const char* button) { child<QAbstractButton>(form, button)->click(); }

// Types into a text box or a number box.
void setText(QWidget* form, const char* name, const QString& text) {
    // A QLineEdit with the name is tried first. Otherwise the box must be a TUpDownEdit, and child
    // ends the run if it is not.
    if (auto* edit = form->findChild<QLineEdit*>(name))
        edit->setText(text);
    else
        child<TUpDownEdit>(form, name)->setText(text);
}

} // namespace

class EditSiteFormTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;

    TKeltroSiteDefinition siteOf(const XmlRpcPeer& server, bool https = false) const {
        // Points at the peer's XML-RPC path, port and credentials. Profile 2 is the preferred
        // profile the profile test expects to find selected.
        TKeltroSiteDefinition d;
        d.SiteName = "peer";
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = server.Port();
        d.UseSSL = https;
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.Profile = 2;
        return d;
    }
    // The manager owns the stored site; only its id is returned, so callers look it up again after
    // any change.
    int32_t storeSite(const TKeltroSiteDefinition& definition) {
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(definition);
        site->Save();
        return manager.Add(std::move(site)).Definition().SiteID;
    }
    // The stored row as a fresh load reads it.
    TKeltroSiteDefinition storedSite(int32_t siteID) {
        // A separate object reads the database row, bypassing the manager's in-memory copy, so the
        // check sees what was actually written.
        TKeltroSite fresh(TKeltroSiteManager::Instance());
        fresh.LoadFromDatabase(siteID);
        return fresh.Definition();
    }

private slots:
    // Runs before each test; English is loaded so that expected captions and messages match.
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
    // The servers are locals of each test and are already gone here. Only the manager, the
    // dispatcher, the help window and the sandbox need tearing down, with the sandbox last.
    void cleanup() {
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    void everyFieldThroughItsControlAndBack() {
        const TKeltroSiteDefinition d = everyFieldSet();
        TEditSiteForm form(nullptr, d);
        // Reading the form straight back must give the definition it was built from, field for
        // field.
        QCOMPARE(form.Read(), d);
        // The controls hold the values, not a copy of the definition behind them.
        QCOMPARE(child<QSpinBox>(&form, "edtPort")->value(), 8443);
        QCOMPARE(child<QComboBox>(&form, "cmbFPType")->currentIndex(), 7);
        QVERIFY(child<QPushButton>(&form, "bnGetSSLCertificate")->isEnabled());
        // Three controls are changed directly, and the next Read must reflect exactly those three
        // changes.
        child<QLineEdit>(&form, "edtFTPHost")->setText("other.example.com");
        child<QCheckBox>(&form, "edtFTPUseSSL")->setChecked(false);
        // Index 2 maps to the Site proxy type.
        child<QComboBox>(&form, "cmbFPType")->setCurrentIndex(2);
        TKeltroSiteDefinition changed = d;
        changed.FTPHost = "other.example.com";
        changed.FTPUseSSL = false;
        changed.FPType = TFTPProxyType::Site;
        QCOMPARE(form.Read(), changed);

        // Every caption with an access key leads to its box, which shows the key, not a "&".
        for (const QLabel* label : form.findChildren<QLabel*>())
            QVERIFY2(!label->text().contains('&') || label->buddy(), qPrintable(label->text()));

        // Loading a site on 443 or 80 with HTTPS shows that port: only a click applies the rule.
        for (int port : {443, 80}) {
            TKeltroSiteDefinition https = d;
            https.Port = port;
            // A temporary form is enough: loading alone must not move the port.
            QCOMPARE(TEditSiteForm(nullptr, https).Read().Port, port);
        }
    }

    void customProxyTypeIsSavedAsNoProxy() {
        TKeltroSiteDefinition d = everyFieldSet();
        d.SiteID = 0;
        d.FPType = TFTPProxyType::Custom;
        const int32_t id = storeSite(d);
        // Custom survives a store and reload; only the editor changes it.
        QCOMPARE(storedSite(id).FPType, TFTPProxyType::Custom);

        // Runs on the modal editor: it checks the combo shows index 0, "No proxy", for the Custom
        // type, then presses OK.
        TModalAnswers answers({[](QWidget* editor) {
            QCOMPARE(child<QComboBox>(editor, "cmbFPType")->currentIndex(), 0);
            QCOMPARE(child<QComboBox>(editor, "cmbFPType")->currentText(), "No proxy");
            click(editor, "OKButton");
        }});
        // EditSite returns true when the editor is closed with OK.
        QVERIFY(TEditSiteForm::EditSite(nullptr, id));
        // Not timed out means the editor actually appeared and was answered.
        QVERIFY(!answers.TimedOut());
        TKeltroSiteDefinition expected = d;
        expected.SiteID = id;
        expected.FPType = TFTPProxyType::NoProxy;
        // Both the database row and the manager's copy must now hold NoProxy.
        QCOMPARE(storedSite(id), expected);
        const auto& manager = TKeltroSiteManager::Instance();
        QCOMPARE(manager.Items(manager.IndexOfID(id)).Definition(), expected);
    }

    void httpsBoxMovesOnlyTheDefaultPorts_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("https");
        QTest::addColumn<int>("expected");
        // Only 80 and 443 swap when the box changes; every other port stays as typed.
        QTest::newRow("tick on 80") << 80 << true << 443;
        QTest::newRow("untick on 443") << 443 << false << 80;
        QTest::newRow("tick on 8080") << 8080 << true << 8080;
        QTest::newRow("tick on 443") << 443 << true << 443;
        QTest::newRow("untick on 8443") << 8443 << false << 8443;
    }
    void httpsBoxMovesOnlyTheDefaultPorts() {
        QFETCH(int, port);
        QFETCH(bool, https);
        QFETCH(int, expected);
        TKeltroSiteDefinition d;
        d.Port = port;
        // UseSSL starts as the opposite of the wanted state, so the one click below sets it to
        // `https`.
        d.UseSSL = !https;
        TEditSiteForm form(nullptr, d);
        click(&form, "cbUseSSL");
        QCOMPARE(form.Read().Port, expected);
        // The certificate button is enabled exactly when HTTPS is ticked.
        QCOMPARE(child<QPushButton>(&form, "bnGetSSLCertificate")->isEnabled(), https);
    }

    void badInputKeepsTheEditorOpenAndTheSiteUnchanged_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // The message is matched as the end of the box text. Throttling must be a whole number
        // from 0 to 1800 seconds and lead time from 0 to 3600, and a name of spaces only counts as
        // blank.
        QTest::newRow("profile text") << "edtPreferredProfile" << "one"
                                      << "Profile ID: please enter a whole number.";
        QTest::newRow("throttling text")
            << "edtThrottling" << "5s"
            << "Time to pause between subsequent XML-RPC calls [seconds]: please enter a whole "
               "number from 0 to 1800.";
        QTest::newRow("throttling too high") << "edtThrottling" << "1801" << "from 0 to 1800.";
        QTest::newRow("lead time negative") << "edtLeadTime" << "-1" << "from 0 to 3600.";
        QTest::newRow("lead time blank") << "edtLeadTime" << "" << "from 0 to 3600.";
        QTest::newRow("blank name") << "edtSiteName" << "  " << "Please enter a name for the site.";
    }
    void badInputKeepsTheEditorOpenAndTheSiteUnchanged() {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(QString, message);
        TKeltroSiteDefinition d = everyFieldSet();
        d.SiteID = 0;
        const int32_t id = storeSite(d);
        const TKeltroSiteDefinition stored = storedSite(id);

        bool stayedOpen = false;
        // Three modals are answered in order. First the editor: type the bad text and press OK.
        // Then the error box is confirmed. Then the editor again, where it is recorded that it is
        // still open and Cancel is pressed.
        TModalAnswers answers({[&](QWidget* editor) {
                                   setText(editor, box.toUtf8(), text);
                                   // Focus moves to the name box first, so the edited box is left
                                   // before OK is pressed.
                                   child<QLineEdit>(editor, "edtSiteName")->setFocus();
                                   click(editor, "OKButton");
                               },
                               PressButton(QMessageBox::Ok),
                               [&](QWidget* editor) {
                                   // The third modal being the editor itself shows the error kept
                                   // it open.
                                   stayedOpen = editor->objectName() == "EditSiteForm";
                                   click(editor, "CancelButton");
                               }});
        // EditSite returns false after Cancel.
        QVERIFY(!TEditSiteForm::EditSite(nullptr, id));
        QVERIFY(!answers.TimedOut());
        QCOMPARE(answers.Answered(), 3);
        QVERIFY(stayedOpen);
        QVERIFY2(answers.Texts().value(0).endsWith(message), qPrintable(answers.Texts().value(0)));
        // The stored row is compared with a fresh load taken before the edit.
        QCOMPARE(storedSite(id), stored);
    }

    void busySiteIsRefused() {
        TKeltroSiteDefinition d = everyFieldSet();
        d.SiteID = 0;
        const int32_t id = storeSite(d);
        auto& manager = TKeltroSiteManager::Instance();
        // A queued backup marks the site busy, and EditSite refuses to open the editor for it.
        manager.Items(manager.IndexOfID(id)).SetStatus(TSiteStatus::BackupQueued);
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        QVERIFY(!TEditSiteForm::EditSite(nullptr, id));
        QCOMPARE(answers.Texts(), QStringList{TranslateText("ERR_CANTEDITRUNNING")});
        // Set back to Idle before the test ends.
        manager.Items(manager.IndexOfID(id)).SetStatus(TSiteStatus::Idle);
    }

    // The editor holds a copy; the site it was opened for may go while the user types.
    void aSiteDeletedWhileItsEditorIsOpenIsToldAndNothingIsStored() {
        TKeltroSiteDefinition d = everyFieldSet();
        d.SiteID = 0;
        const int32_t id = storeSite(d);
        TModalAnswers answers({[&](QWidget* editor) {
                                   auto& manager = TKeltroSiteManager::Instance();
                                   // The site is deleted while the editor is open, before OK is
                                   // pressed.
                                   manager.Items(manager.IndexOfID(id)).Delete();
                                   click(editor, "OKButton");
                               },
                               PressButton(QMessageBox::Ok)});
        QVERIFY(!TEditSiteForm::EditSite(nullptr, id));
        QVERIFY(!answers.TimedOut());
        QCOMPARE(answers.Texts(), QStringList{TranslateText("BUADMIN_ERR_SITEGONE")});
        // Nothing is stored: the manager holds no site afterwards.
        QCOMPARE(TKeltroSiteManager::Instance().Count(), 0);
    }

    void profileRequestListsTheSitesProfiles() {
        XmlRpcPeer server(m_sandbox->Path("xmlrpc"));
        TEditSiteForm form(nullptr, siteOf(server));
        form.show();
        auto* list = child<QComboBox>(&form, "cmbProfile");
        // The request runs on a worker; the list is enabled only once the profiles have arrived.
        click(&form, "btnGetProfiles");
        QTRY_VERIFY_WITH_TIMEOUT(list->isEnabled(), 10000);
        QVERIFY(list->count() >= 2);
        QCOMPARE(list->currentIndex(), 1); // the entry of the preferred profile id 2
        QCOMPARE(list->itemText(0), "Default Backup Profile");
        // Picking an entry writes its id; leaving the address box disables the stale list.
        list->setCurrentIndex(0);
        // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so
        // the signal is emitted by hand.
        emit list->activated(0);
        QCOMPARE(form.Read().Profile, 1);
        // Emitted by hand as if the user had left the address box; the list is disabled, but the
        // chosen id stays.
        emit child<QLineEdit>(&form, "edtURL")->editingFinished();
        QVERIFY(!list->isEnabled());
        QCOMPARE(form.Read().Profile, 1);
    }

    void failingProfileRequestShowsTheFailure() {
        // The fault makes keltro.getProfiles fail with code 7 and the message "No way".
        XmlRpcPeer server(m_sandbox->Path("xmlrpc"), {"--fault", "keltro.getProfiles:7:No way"});
        TEditSiteForm form(nullptr, siteOf(server));
        form.show();
        TModalAnswers answers({PressButton(QMessageBox::Ok)});
        click(&form, "btnGetProfiles");
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!form.Busy(), 5000);
        const QString text = answers.Texts().value(0);
        QVERIFY2(text.startsWith(TranslateText("CONNECTION_FAILURE")) && text.contains("No way"),
                 qPrintable(text));
        // After the failure the list stays disabled, while the pages become usable again.
        QVERIFY(!child<QComboBox>(&form, "cmbProfile")->isEnabled());
        QVERIFY(child<QWidget>(&form, "PropertiesPageControl")->isEnabled());
    }

    void certificateRequestKeepsOnlyATrustedSignature_data() {
        QTest::addColumn<QString>("answer"); // the certificate dialog's button, or "" to close it
        QTest::addColumn<bool>("kept");
        QTest::newRow("Yes") << "ButtonYes" << true;
        QTest::newRow("No") << "ButtonNo" << false;
        QTest::newRow("closed") << "" << false;
    }
    void certificateRequestKeepsOnlyATrustedSignature() {
        QFETCH(QString, answer);
        QFETCH(bool, kept);
        // The certificate is made under the sandbox, and the peer serves HTTPS with it.
        const TestCertificate certificate = MakeSelfSignedCertificate(m_sandbox->Path("tls"));
        XmlRpcPeer server(m_sandbox->Path("xmlrpc"),
                          {"--cert", certificate.CertFile, "--key", certificate.KeyFile});
        TKeltroSiteDefinition d = siteOf(server, true);
        // The old signature must never survive: a trusted certificate replaces it, and a refused
        // one leaves an empty string.
        d.CertificateSignature = "00:11";
        TEditSiteForm form(nullptr, d);
        form.show();

        QString shownSignature;
        // Checks that the first modal is the certificate dialog and keeps the signature it shows.
        // It then presses the chosen button, or closes the dialog when the answer is empty.
        std::vector<TModalAnswers::Answer> answers{[&](QWidget* dialog) {
            QCOMPARE(dialog->objectName(), "CertificateDisplayForm");
            shownSignature = child<QPlainTextEdit>(dialog, "lblSignature")->toPlainText();
            QVERIFY(child<QLabel>(dialog, "lblSubject")->text().contains("CN=127.0.0.1"));
            if (answer.isEmpty())
                dialog->close();
            else
                click(dialog, answer.toUtf8());
        }};
        // A refused certificate ends the request with an error box.
        if (!kept)
            answers.push_back(PressButton(QMessageBox::Ok));
        TModalAnswers modal(std::move(answers));
        click(&form, "bnGetSSLCertificate");
        // One modal is expected when the certificate is kept, two when refused: the dialog plus an
        // error box.
        QTRY_VERIFY_WITH_TIMEOUT(!form.Busy() && modal.Answered() == (kept ? 1 : 2), 10000);
        QTest::qWait(100); // no further box
        QCOMPARE(modal.Answered(), kept ? 1 : 2);

        // The dialog's signature must match the text OpenSslSignatureText builds from the leaf
        // certificate file.
        const std::string expected = OpenSslSignatureText(certificate.LeafFile);
        QCOMPARE(shownSignature.toStdString(), expected);
        QCOMPARE(form.Read().CertificateSignature, kept ? expected : std::string());
    }

    void ftpTestPassesAndFails_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("key"); // of the box's first line
        QTest::addColumn<bool>("passed");
        QTest::newRow("passes") << "pw" << "/" << "CONNECTION_SUCCESS" << true;
        QTest::newRow("bad login") << "wrong" << "/" << "FTP_NO_CONNECTION" << false;
        QTest::newRow("no folder") << "pw" << "/missing" << "FTP_NO_DIR" << false;
    }
    void ftpTestPassesAndFails() {
        QFETCH(QString, password);
        QFETCH(QString, folder);
        QFETCH(QString, key);
        QFETCH(bool, passed);
        const fs::path root = m_sandbox->Path("ftproot");
        fs::create_directories(root);
        PyFtpServer ftp(m_sandbox->Path("ftp"), root, "backup", "pw");
        TKeltroSiteDefinition d;
        d.SiteName = "ftp";
        d.FTPHost = "127.0.0.1";
        d.FTPPort = ftp.Port();
        d.FTPUsername = "backup";
        d.FTPPassword = password.toStdString();
        d.FTPInitialDirectory = folder.toStdString();
        TEditSiteForm form(nullptr, d);
        form.show();
        QString icon;
        // A box whose icon is not Information is counted as an error, including a modal that is
        // not a QMessageBox at all.
        TModalAnswers answers({[&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            icon = box && box->icon() == QMessageBox::Information ? "information" : "error";
            PressButton(QMessageBox::Ok)(modal);
        }});
        click(&form, "btnFTPTest");
        QTRY_COMPARE_WITH_TIMEOUT(answers.Answered(), 1, 15000);
        const QString text = answers.Texts().value(0);
        // A failure's box tells the reason on a line of its own.
        QVERIFY2(passed ? text == TranslateText(key.toUtf8().constData())
                        : text.startsWith(TranslateText(key.toUtf8().constData()) + "\n"),
                 qPrintable(text));
        QCOMPARE(icon, passed ? "information" : "error");
        // OK becomes usable again once the test has finished.
        QTRY_VERIFY_WITH_TIMEOUT(child<QWidget>(&form, "OKButton")->isEnabled(), 5000);
    }

    void cancelOrCloseFreesTheWindowAtOnce_data() {
        QTest::addColumn<bool>("close");
        QTest::newRow("Cancel") << false;
        QTest::newRow("close") << true;
    }
    void cancelOrCloseFreesTheWindowAtOnce() {
        QFETCH(bool, close);
        SilentServer silent;
        TKeltroSiteDefinition d;
        d.SiteName = "silent";
        d.FTPHost = "127.0.0.1";
        d.FTPPort = silent.Port();
        // Held in a unique_ptr so the form can be destroyed partway through, which times its
        // teardown.
        auto form = std::make_unique<TEditSiteForm>(nullptr, d);
        form->show();
        click(form.get(), "btnFTPTest");
        // Waits up to ten seconds for the FTP test's connection, so the check runs while the
        // server is silent.
        QVERIFY(silent.Accept(10s));
        QVERIFY(form->Busy());
        // While busy, the pages and OK are disabled and the status label reads "Working...".
        QVERIFY(!child<QWidget>(form.get(), "PropertiesPageControl")->isEnabled());
        QVERIFY(!child<QWidget>(form.get(), "OKButton")->isEnabled());
        QVERIFY(child<QLabel>(form.get(), "lblOperation")->text().startsWith("Working..."));

        // Any box during the next three seconds would count as an answer.
        TModalAnswers noBox({}, 3s);
        QElapsedTimer clock;
        clock.start();
        if (close)
            form->close();
        else
            click(form.get(), "CancelButton");
        // The test must stop within half a second of Cancel or close.
        QTRY_VERIFY_WITH_TIMEOUT(!form->Busy(), 500);
        QVERIFY(child<QWidget>(form.get(), "PropertiesPageControl")->isEnabled());
        // Cancel stops the test only; closing closes the window too.
        QCOMPARE(form->isVisible(), !close);
        // The worker stops as well: the window can go without waiting for the server.
        form.reset();
        // Destroying the form, worker included, must come well within two seconds of the stop.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        // The short wait gives a late result time to raise a box, which must not happen.
        QTest::qWait(200);
        QCOMPARE(noBox.Answered(), 0);
        QVERIFY(!noBox.TimedOut());
    }

    void helpOpensItsPage() {
        // The help page is written under the sandbox's English help folder, where the live help
        // window looks for it.
        m_sandbox->WriteFile("help/english/ch03s04.html", "<h1>The site editor</h1>");
        TEditSiteForm form(nullptr);
        form.show();
        form.activateWindow();
        // Waits until the form is active so that F1 reaches the name box.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTest::keyClick(child<QWidget>(&form, "edtSiteName"), Qt::Key_F1);
        // F1 opens this form's help page in the single live help window.
        QTRY_VERIFY_WITH_TIMEOUT(
            TLiveHelpForm::Instance().CurrentPage().fileName() == "ch03s04.html", 5000);
    }
};

QTEST_MAIN(EditSiteFormTests)
#include "EditSiteFormTests.moc"
