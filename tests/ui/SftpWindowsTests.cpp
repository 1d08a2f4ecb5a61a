// The windows over SFTP against OpenSSH's server started on loopback (as root): the wizard's FTP
// page showing the host key before any login and taking it only once trusted, its folder
// browser, the settings a new site keeps; the site editor's test meeting a changed key with
// both fingerprints, trusting and forgetting it on OK only; the main window's review of the key
// a download failed on.
#include "ModalAnswers.h"
#include "QtDispatcher.h"
#include "common/Sandbox.h"
#include "common/SshServer.h"
#include "common/XmlRpcPeer.h"
#include "download/SftpSiteSettings.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"
#include "ui/AddSiteForm.h"
#include "ui/EditSiteForm.h"
#include "ui/LiveHelpForm.h"
#include "ui/Localizable.h"
#include "ui/MainForm.h"
#include "ui/SiteListModel.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QThreadPool>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <memory>

using namespace tlv;
using namespace tlv::test;
namespace fs = std::filesystem;

namespace {

template <typename T = QWidget> T* child(QObject* parent, const char* name) {
    T* widget = parent->findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}

void click(QObject* parent, const char* name) {
    child<QAbstractButton>(parent, name)->click();
}
void type(QObject* parent, const char* name, const QString& text) {
    child<QLineEdit>(parent, name)->setText(text);
}
void choose(QObject* parent, const char* combo, const QString& text) {
    auto* box = child<QComboBox>(parent, combo);
    const int index = box->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    box->setCurrentIndex(index);
}

// What the host key form showed.
struct TShownKey {
    QString Fingerprint, Previous, Verdict;
    bool PreviousShown = false;
};

TModalAnswers::Answer answerHostKey(TShownKey& seen, const char* button) {
    return [&seen, button](QWidget* form) {
        QCOMPARE(form->objectName(), "SftpHostKeyForm");
        seen = {child<QLabel>(form, "lblFingerprint")->text(),
                child<QLabel>(form, "lblPrevious")->text(),
                child<QLabel>(form, "lblVerdict")->text(), !child(form, "lblPrevious")->isHidden()};
        click(form, button);
    };
}

QStringList sortedEntries(const QListWidget* list) {
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->item(i)->text();
    names.sort();
    return names;
}

} // namespace

class SftpWindowsTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<SshServer> m_server;
    std::string m_root;

    bool startServer() {
        if (!SshServer::CanRun())
            return false;
        m_server = std::make_unique<SshServer>(m_sandbox->Path("sshd"));
        m_root = fs::canonical(m_server->Root()).string();
        for (const char* folder : {"backups/2024", "images"})
            fs::create_directories(m_server->Root() / folder);
        return true;
    }
    QString fingerprint() const { return QString::fromStdString(m_server->HostKeyFingerprint()); }
    // A site whose downloads go to the SSH server by password, stored without settings.
    int32_t storeSite(TKeltroSiteDefinition d) {
        d.FTPHost = "127.0.0.1";
        d.FTPPort = m_server->Port();
        d.FTPUsername = SshServer::User();
        d.FTPPassword = SshServer::Password();
        d.FTPInitialDirectory = m_root + "/backups";
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(d);
        site->Save();
        return manager.Add(std::move(site)).Definition().SiteID;
    }

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
    }
    void cleanup() {
        BackupQueue().Clear();
        DownloadQueue().Clear();
        m_server.reset();
        TKeltroSiteManager::Release();
        TLiveHelpForm::Release();
        m_sandbox.reset();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    }

    // The wizard over SFTP with a key file: the first check shows the host key and sends
    // nothing else; declining keeps the page and takes nothing; trusting checks again and logs
    // in; the browser lists over SFTP; the new site keeps the protocol, key and trusted key.
    void theWizardTrustsTheHostKeySeenAndKeepsIt() {
        if (!startServer())
            QSKIP("sshd starts as root only (and needs openssh-server)");
        const fs::path key = m_server->MakeClientKey("wizard", "open sesame");
        XmlRpcPeer xmlrpc(m_sandbox->Path("xmlrpc"), {"--path", "/site/xmlrpc/index.php"});
        TAddSiteForm wizard;
        wizard.show();
        QWidget* connect = child(&wizard, "ConnectFrame");
        type(connect, "edtSiteName", "shell only");
        type(connect, "edtURL", QString("http://127.0.0.1:%1/site/").arg(xmlrpc.Port()));
        type(connect, "edtUsername", QString::fromStdString(XmlRpcPeer::User()));
        type(connect, "edtPassword", QString::fromStdString(XmlRpcPeer::Password()));
        click(&wizard, "bnNext");
        QTRY_COMPARE_WITH_TIMEOUT(wizard.CurrentPage(), 2, 20000);

        QWidget* page = child(&wizard, "FTPParametersFrame");
        QVERIFY(child(page, "SftpLoginFrame")->isHidden());
        choose(page, "cmbFTPProtocol", TranslateText("TXT_PROTOCOL_SFTP"));
        // The standard port follows the choice; the FTP proxy does not apply.
        QCOMPARE(child<QLineEdit>(page, "edtPort")->text(), "22");
        QVERIFY(!child(page, "SftpLoginFrame")->isHidden());
        QVERIFY(!child(page, "ProxyButton")->isEnabled());
        type(page, "edtURL", "127.0.0.1");
        type(page, "edtPort", QString::number(m_server->Port()));
        type(page, "edtUsername", QString::fromStdString(SshServer::User()));
        choose(page, "cmbSSHAuth", TranslateText("TXT_SSHAUTH_KEYFILE"));
        {
            TModalAnswers picked({ChooseFile(QString::fromStdString(key.string()))});
            click(page, "btnSSHKeyFile");
            QCOMPARE(picked.Answered(), 1);
        }
        QCOMPARE(child<QLineEdit>(page, "edtSSHKeyFile")->text().toStdString(), key.string());
        type(page, "edtSSHKeyPassphrase", "open sesame");

        TShownKey seen;
        {
            TModalAnswers answers({answerHostKey(seen, "ButtonCancel")}, std::chrono::seconds(20));
            click(&wizard, "bnNext");
            QTRY_VERIFY_WITH_TIMEOUT(answers.Answered() == 1 && !wizard.Busy(), 15000);
            QTest::qWait(200); // no further box
            QCOMPARE(answers.Answered(), 1);
        }
        QCOMPARE(seen.Fingerprint, fingerprint());
        QVERIFY(!seen.PreviousShown);
        QCOMPARE(
            seen.Verdict,
            QString("The server's host key is %1. Trust it for this site?").arg(fingerprint()));
        // Declined: nothing taken, the wizard stays where it was, and no login was tried.
        QCOMPARE(wizard.CurrentPage(), 2);
        QVERIFY(!wizard.NewSftp().Enabled);
        QVERIFY(wizard.NewDefinition().FTPHost.empty());
        QVERIFY(m_server->Log().find("Accepted publickey") == std::string::npos);

        {
            TModalAnswers answers({answerHostKey(seen, "ButtonTrust")}, std::chrono::seconds(20));
            click(&wizard, "bnNext");
            QTRY_COMPARE_WITH_TIMEOUT(wizard.CurrentPage(), 3, 20000);
            QCOMPARE(answers.Answered(), 1);
        }
        QCOMPARE(seen.Fingerprint, fingerprint());
        QCOMPARE(wizard.NewDefinition().FTPPort, m_server->Port());
        QVERIFY(wizard.NewDefinition().DownloadWhenDone);

        // The browser lands where the login does and lists the folders there.
        QWidget* browser = child(&wizard, "FTPDirectoryFrame");
        auto* folder = child<QLabel>(browser, "lblDirectory");
        auto* list = child<QListWidget>(browser, "DirListBox");
        QTRY_COMPARE_WITH_TIMEOUT(folder->text().toStdString(), m_root, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!wizard.Busy(), 15000);
        QCOMPARE(sortedEntries(list), (QStringList{"backups", "images"}));
        emit list->itemDoubleClicked(list->findItems("backups", Qt::MatchExactly).front());
        QTRY_COMPARE_WITH_TIMEOUT(folder->text().toStdString(), m_root + "/backups", 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!wizard.Busy(), 15000);
        QCOMPARE(sortedEntries(list), QStringList{"2024"});
        click(&wizard, "bnNext");
        QCOMPARE(wizard.NewDefinition().FTPInitialDirectory, m_root + "/backups");

        // Stored as the main window stores a new site: its row and settings together.
        auto& manager = TKeltroSiteManager::Instance();
        auto site = std::make_unique<TKeltroSite>(manager);
        site->SetDefinition(wizard.NewDefinition());
        DatabaseConnection().InWriteTransaction([&] {
            site->Save();
            TEditSiteForm::StoreSettings(site->Definition().SiteID, wizard.NewSettings());
        });
        const int32_t id = site->Definition().SiteID;
        QCOMPARE(ReadSiteSetting(DatabaseConnection(), id, kDownloadProtocolSetting), "sftp");
        const TSftpSiteSettings stored = ReadSftpSiteSettings(DatabaseConnection(), id);
        QVERIFY(stored.Enabled);
        QCOMPARE(stored.KeyFile, key.string());
        QCOMPARE(stored.Passphrase, "open sesame");
        QVERIFY(!stored.UseAgent);
        QCOMPARE(stored.HostKey, m_server->HostKeyFingerprint());
    }

    // The editor's test of an SFTP site whose server came back with another key: the warning
    // names both fingerprints; trusting tests again and logs in; the new key, or its forgetting,
    // is stored on OK only.
    void theEditorTestShowsAChangedKey() {
        if (!startServer())
            QSKIP("sshd starts as root only (and needs openssh-server)");
        const std::string oldKey = m_server->HostKeyFingerprint();
        TKeltroSiteDefinition d;
        d.SiteName = "shell";
        const int32_t id = storeSite(d);
        d = TKeltroSiteManager::Instance()
                .Items(TKeltroSiteManager::Instance().IndexOfID(id))
                .Definition();
        WriteSiteSetting(DatabaseConnection(), id, kDownloadProtocolSetting, "sftp");
        TrustSftpHostKey(DatabaseConnection(), id, oldKey);
        m_server->Restart(true);
        const QString newKey = fingerprint();
        QVERIFY(newKey.toStdString() != oldKey);

        TEditSiteForm form(nullptr, d);
        form.show();
        // Loaded as stored: SFTP with the password, the port as it was, the key it trusts.
        QCOMPARE(child<QComboBox>(&form, "cmbFTPProtocol")->currentText(),
                 TranslateText("TXT_PROTOCOL_SFTP"));
        QCOMPARE(child<QSpinBox>(&form, "edtFTPPort")->value(), m_server->Port());
        QCOMPARE(child<QLineEdit>(&form, "edtSSHHostKey")->text().toStdString(), oldKey);
        QVERIFY(form.ChangedSettings().empty());

        TShownKey seen;
        TModalAnswers answers({answerHostKey(seen, "ButtonTrust"), PressButton(QMessageBox::Ok)},
                              std::chrono::seconds(20));
        click(&form, "btnFTPTest");
        QTRY_VERIFY_WITH_TIMEOUT(answers.Answered() == 2 && !form.Busy(), 15000);
        QVERIFY(!answers.TimedOut());
        QCOMPARE(seen.Fingerprint, newKey);
        QVERIFY(seen.PreviousShown);
        QCOMPARE(seen.Previous.toStdString(), oldKey);
        QVERIFY2(seen.Verdict.startsWith("WARNING") && seen.Verdict.contains(newKey) &&
                     seen.Verdict.contains(QString::fromStdString(oldKey)),
                 qPrintable(seen.Verdict));
        QCOMPARE(answers.Texts(), QStringList{TranslateText("CONNECTION_SUCCESS")});
        QCOMPARE(child<QLineEdit>(&form, "edtSSHHostKey")->text(), newKey);
        // Not stored before OK.
        QCOMPARE(ReadSftpSiteSettings(DatabaseConnection(), id).HostKey, oldKey);
        QVERIFY((form.ChangedSettings() ==
                 std::vector<TSiteSettingChange>{{kSshHostKeySetting, newKey.toStdString()}}));

        click(&form, "btnSSHForgetHostKey");
        QCOMPARE(child<QLineEdit>(&form, "edtSSHHostKey")->text(),
                 TranslateText("TXT_SSHHOSTKEY_NONE"));
        QVERIFY(
            (form.ChangedSettings() == std::vector<TSiteSettingChange>{{kSshHostKeySetting, ""}}));

        // Back to FTP: the protocol goes, the port follows only from a standard one.
        choose(&form, "cmbFTPProtocol", TranslateText("TXT_PROTOCOL_FTP"));
        QCOMPARE(child<QSpinBox>(&form, "edtFTPPort")->value(), m_server->Port());
        QVERIFY(child(&form, "SftpLoginFrame")->isHidden());
        QVERIFY((form.ChangedSettings() ==
                 std::vector<TSiteSettingChange>{{kDownloadProtocolSetting, ""}}));
    }

    // A backup whose download met a host key the site does not trust: the failure names it,
    // and the main window offers the key for review; declining stores nothing, trusting stores
    // it and the offer goes.
    void theMainWindowOffersTheKeyADownloadFailedOn() {
        if (!startServer())
            QSKIP("sshd starts as root only (and needs openssh-server)");
        TQtDispatcher dispatcher;
        XmlRpcPeer xmlrpc(m_sandbox->Path("xmlrpc"), {"--steps", "1"});
        TKeltroSiteDefinition d;
        d.SiteName = "shell";
        d.URL = "127.0.0.1" + XmlRpcPeer::Path();
        d.Port = xmlrpc.Port();
        d.Username = XmlRpcPeer::User();
        d.Password = XmlRpcPeer::Password();
        d.Profile = 1;
        d.DownloadDirectory = m_sandbox->Path("downloads").generic_string();
        d.DownloadWhenDone = true;
        const int32_t id = storeSite(d);
        WriteSiteSetting(DatabaseConnection(), id, kDownloadProtocolSetting, "sftp");

        auto form = std::make_unique<TMainForm>();
        form->SetTrayProbe([] { return false; });
        form->show();
        auto* button = child<QPushButton>(form.get(), "ReviewKeyButton");
        QVERIFY(button->isHidden());
        child<QAction>(form.get(), "BackupSiteAction")->trigger();
        TKeltroSite& site = TKeltroSiteManager::Instance().Items(0);
        QTRY_VERIFY_WITH_TIMEOUT(site.Metadata().Status == TSiteStatus::Failed, 30000);
        QVERIFY2(QString::fromStdString(site.Metadata().LastError).contains(fingerprint()),
                 site.Metadata().LastError.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!button->isHidden(), 2000);
        QCOMPARE(button->text(), TranslateText("SSH_BTN_REVIEWKEY"));

        TShownKey seen;
        {
            TModalAnswers answers({answerHostKey(seen, "ButtonCancel")});
            button->click();
            QCOMPARE(answers.Answered(), 1);
        }
        QCOMPARE(seen.Fingerprint, fingerprint());
        QVERIFY(!seen.PreviousShown);
        QCOMPARE(ReadSftpSiteSettings(DatabaseConnection(), id).HostKey, "");
        QVERIFY(!button->isHidden());
        {
            TModalAnswers answers({answerHostKey(seen, "ButtonTrust")});
            button->click();
            QCOMPARE(answers.Answered(), 1);
        }
        QCOMPARE(ReadSftpSiteSettings(DatabaseConnection(), id).HostKey,
                 m_server->HostKeyFingerprint());
        QVERIFY(button->isHidden());
        form.reset();
    }
};

QTEST_MAIN(SftpWindowsTests)
#include "SftpWindowsTests.moc"
