// The windows' part in checking the FTP server's certificate over implicit TLS, against vsftpd
// presenting a self-signed certificate made for the run: the editor's note on a site that
// accepts any certificate, its check showing the certificate and pinning its key on OK only,
// the FTP test offering a refused certificate and testing again once it is trusted, and new
// sites storing that they check.
#include "ModalAnswers.h"
#include "QtDispatcher.h"

#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/TestCertificates.h"
#include "download/FtpsCertificate.h"
#include "sites/KeltroSite.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/EditSiteForm.h"
#include "ui/Localizable.h"
#include "ui/LiveHelpForm.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QThreadPool>
#include <QtTest>

#include <memory>

using namespace tlv;
using namespace tlv::test;

namespace {

template <typename T = QWidget> T* child(QObject* parent, const char* name) {
    T* widget = parent->findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

void click(QObject* parent, const char* name) { child<QAbstractButton>(parent, name)->click(); }

// A label's text as the user reads and copies it: without the places it may wrap at.
QString shown(QObject* parent, const char* name) {
    return child<QLabel>(parent, name)->text().remove(QChar(0x200B));
}

std::string setting(int32_t siteID, const char* key) {
    return ReadSiteSetting(DatabaseConnection(), siteID, key);
}

// What the certificate form showed, and which of its offers it made.
struct TShownCertificate {
    QString Subject, Fingerprint, PublicKey, Verdict, TrustButton;
};

TModalAnswers::Answer answerCertificate(TShownCertificate& seen, const QString& button) {
    return [&seen, button](QWidget* form) {
        QCOMPARE(form->objectName(), "FtpsCertificateForm");
        seen = {shown(form, "lblSubject"), shown(form, "lblFingerprint"),
                shown(form, "lblPublicKey"), shown(form, "lblVerdict"),
                child<QPushButton>(form, "ButtonTrust")->text()};
        if (button.isEmpty())
            form->close();
        else
            click(form, button.toUtf8());
    };
}

} // namespace

class FtpsTrustTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<TQtDispatcher> m_dispatcher;
    TestCertificate m_certificate;
    std::unique_ptr<VsftpdServer> m_ftp;

    TKeltroSiteDefinition tlsSite() const {
        TKeltroSiteDefinition d;
        d.SiteName = "shop";
        d.FTPHost = "127.0.0.1";
        d.FTPPort = m_ftp->Port();
        d.FTPUsername = "anonymous";
        d.FTPPassword = "tolvane@example.com";
        d.FTPInitialDirectory = "/backups";
        d.FTPUseSSL = true;
        return d;
    }
    // A site as stored before certificates were checked: none of the trust settings.
    int32_t storeSite(const TKeltroSiteDefinition& definition) {
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(definition);
        site->Save();
        return manager.Add(std::move(site)).Definition().SiteID;
    }
    std::string selfPin() const { return OpenSslPublicKeyPin(m_certificate.LeafFile); }
    bool startServer() {
        if (!VsftpdServer::CanRun())
            return false;
        m_certificate = MakeSelfSignedCertificate(m_sandbox->Path("tls"));
        m_ftp = std::make_unique<VsftpdServer>(
            m_sandbox->Path("vsftpd"),
            VsftpdOptions{m_certificate.CertFile, m_certificate.KeyFile, 0});
        return true;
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
        m_ftp.reset();
        TKeltroSiteManager::Release();
        m_dispatcher.reset();
        TLiveHelpForm::Release();
        m_sandbox.reset();
        // The checks ran on the pool's threads, which keep the TLS library's per-thread state
        // until they end: ended here, before the leak check at exit.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    }

    // "Check it..." on a site that accepts any certificate: the certificate with its verdict,
    // and what the user chose stored with the definition on OK, nothing otherwise.
    void checkingAnOldSiteStoresTheChoiceOnOKOnly_data() {
        QTest::addColumn<bool>("pinnedBefore"); // the key was pinned by hand, the check not on
        QTest::addColumn<QString>("formButton"); // "" closes the certificate form
        QTest::addColumn<bool>("ok");            // the editor's button
        QTest::addColumn<bool>("stored");
        QTest::newRow("trusted, OK") << false << "ButtonTrust" << true << true;
        QTest::newRow("trusted, editor cancelled") << false << "ButtonTrust" << false << false;
        QTest::newRow("declined, OK") << false << "ButtonCancel" << true << false;
        QTest::newRow("form closed, OK") << false << "" << true << false;
        QTest::newRow("key pinned already, OK") << true << "ButtonTrust" << true << true;
    }
    void checkingAnOldSiteStoresTheChoiceOnOKOnly() {
        QFETCH(bool, pinnedBefore);
        QFETCH(QString, formButton);
        QFETCH(bool, ok);
        QFETCH(bool, stored);
        if (!startServer())
            QSKIP("vsftpd needs root and its \"ftp\" user");
        const int32_t id = storeSite(tlsSite());
        if (pinnedBefore)
            WriteSiteSetting(DatabaseConnection(), id, kFtpsPublicKeyPinSetting, selfPin());
        const std::string pinBefore = setting(id, kFtpsPublicKeyPinSetting);

        QString noteBefore, noteAfter;
        bool buttonShown = false;
        TShownCertificate seen;
        TModalAnswers answers({[&](QWidget* editor) {
                                   noteBefore = shown(editor, "lblFtpsNote");
                                   buttonShown = !child(editor, "btnFtpsCheck")->isHidden();
                                   click(editor, "btnFtpsCheck");
                               },
                               answerCertificate(seen, formButton),
                               [&](QWidget* editor) {
                                   const auto* frame = child(editor, "FtpsTrustFrame");
                                   noteAfter = frame->isHidden() ? QString()
                                                                 : shown(editor, "lblFtpsNote");
                                   click(editor, ok ? "OKButton" : "CancelButton");
                               }},
                              std::chrono::seconds(20));
        QCOMPARE(TEditSiteForm::EditSite(nullptr, id), ok);
        QVERIFY(!answers.TimedOut());
        QCOMPARE(answers.Answered(), 3);

        QCOMPARE(noteBefore, TranslateText("FTPS_LBL_UNCHECKED"));
        QVERIFY(buttonShown);
        QVERIFY2(seen.Subject.contains("CN=127.0.0.1"), qPrintable(seen.Subject));
        QCOMPARE(seen.Fingerprint.toStdString(), OpenSslFingerprint(m_certificate.LeafFile));
        QCOMPARE(seen.PublicKey.toStdString(), selfPin());
        // The user sees why the check refuses the certificate, or that the key is pinned.
        QVERIFY2(seen.Verdict.contains(pinnedBefore ? "pinned for this site" : "self-signed"),
                 qPrintable(seen.Verdict));
        QCOMPARE(seen.TrustButton,
                 TranslateText(pinnedBefore ? "FTPS_BTN_VERIFY" : "FTPS_BTN_TRUSTKEY"));
        const bool trusted = !formButton.isEmpty() && formButton == "ButtonTrust";
        QCOMPARE(noteAfter, !trusted        ? TranslateText("FTPS_LBL_UNCHECKED")
                            : pinnedBefore ? TranslateText("FTPS_LBL_WILLVERIFY")
                                           : TranslateText("FTPS_LBL_WILLPIN"));

        QCOMPARE(setting(id, kFtpsCertificateCheckSetting), stored ? "verify" : "");
        QCOMPARE(setting(id, kFtpsPublicKeyPinSetting), stored ? selfPin() : pinBefore);
        if (!stored)
            return;
        // The site now checks, and passes with the key pinned: its editor has no note, and its
        // FTP test logs in without asking.
        TEditSiteForm form(nullptr, TKeltroSiteManager::Instance()
                                        .Items(TKeltroSiteManager::Instance().IndexOfID(id))
                                        .Definition());
        form.show();
        QVERIFY(child(&form, "FtpsTrustFrame")->isHidden());
        TModalAnswers testBox({PressButton(QMessageBox::Ok)});
        click(&form, "btnFTPTest");
        QTRY_COMPARE_WITH_TIMEOUT(testBox.Answered(), 1, 15000);
        QCOMPARE(testBox.Texts(), QStringList{TranslateText("CONNECTION_SUCCESS")});
        QVERIFY(form.ChangedSettings().empty());
    }

    // The FTP test of a site that checks: a refused certificate is shown instead of an error,
    // and trusting its key tests again with it.
    void theFtpTestOffersTheRefusedCertificate_data() {
        QTest::addColumn<QString>("formButton");
        QTest::newRow("trusted") << "ButtonTrust";
        QTest::newRow("declined") << "ButtonCancel";
    }
    void theFtpTestOffersTheRefusedCertificate() {
        QFETCH(QString, formButton);
        const bool trusted = formButton == "ButtonTrust";
        if (!startServer())
            QSKIP("vsftpd needs root and its \"ftp\" user");
        const int32_t id = storeSite(tlsSite());
        WriteSiteSetting(DatabaseConnection(), id, kFtpsCertificateCheckSetting, "verify");
        TKeltroSiteDefinition d = tlsSite();
        d.SiteID = id;
        TEditSiteForm form(nullptr, d);
        form.show();
        QVERIFY(child(&form, "FtpsTrustFrame")->isHidden());

        TShownCertificate seen;
        std::vector<TModalAnswers::Answer> modal{answerCertificate(seen, formButton)};
        if (trusted)
            modal.push_back(PressButton(QMessageBox::Ok));
        TModalAnswers answers(std::move(modal), std::chrono::seconds(20));
        click(&form, "btnFTPTest");
        QTRY_VERIFY_WITH_TIMEOUT(answers.Answered() == (trusted ? 2 : 1) && !form.Busy(), 15000);
        QTest::qWait(200); // no further box
        QCOMPARE(answers.Answered(), trusted ? 2 : 1);
        QVERIFY(!answers.TimedOut());
        QCOMPARE(seen.PublicKey.toStdString(), selfPin());
        QVERIFY2(seen.Verdict.contains("self-signed"), qPrintable(seen.Verdict));
        QCOMPARE(answers.Texts(), trusted ? QStringList{TranslateText("CONNECTION_SUCCESS")}
                                          : QStringList{});
        const std::vector<TSiteSettingChange> expected =
            trusted ? std::vector<TSiteSettingChange>{{kFtpsPublicKeyPinSetting, selfPin()}}
                    : std::vector<TSiteSettingChange>{};
        QVERIFY(form.ChangedSettings() == expected);
    }

    // A new site over TLS, made through the wizard's expert mode: it checks certificates from
    // its first save, and its editor never calls it unchecked.
    void aNewSiteStoresThatItChecks() {
        TMainForm main;
        main.SetTrayProbe([] { return false; });
        bool noteHidden = false;
        TModalAnswers answers({[](QWidget* wizard) { click(wizard, "ExpertModeButton"); },
                               [&](QWidget* editor) {
                                   child<QLineEdit>(editor, "edtSiteName")->setText("fresh");
                                   child<QCheckBox>(editor, "edtFTPUseSSL")->setChecked(true);
                                   noteHidden = child(editor, "FtpsTrustFrame")->isHidden();
                                   click(editor, "OKButton");
                               }});
        child<QAction>(&main, "SitesAddAction")->trigger();
        QCOMPARE(answers.Answered(), 2);
        QVERIFY(noteHidden);
        auto* model = static_cast<TSiteListModel*>(child<QTableView>(&main, "SitesGrid")->model());
        QCOMPARE(model->rowCount(), 1);
        const int32_t id = model->IDOfRow(0);
        QCOMPARE(setting(id, kFtpsCertificateCheckSetting), "verify");
        QCOMPARE(setting(id, kFtpsPublicKeyPinSetting), "");
        QCOMPARE(setting(0, kFtpsCertificateCheckSetting), "");
    }
};

QTEST_MAIN(FtpsTrustTests)
#include "FtpsTrustTests.moc"
