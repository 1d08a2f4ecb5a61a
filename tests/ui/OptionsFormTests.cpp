// The options dialog against a real database and the shipped language files.
#include "ModalAnswers.h"

#include "common/Sandbox.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/OptionsForm.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

#include <filesystem>
#include <map>
#include <memory>

using namespace tlv;
using tlv::test::TModalAnswers;

namespace {

// The value the database holds for `key`, read past any store in memory.
std::string storedOption(const std::string& key) {
    // Release drops the in-memory registry so that Instance() builds a fresh one from the
    // database. The second Release keeps that fresh copy from outliving the call, so the form
    // under test also reads anew. A missing key comes back as "<absent>", which the tests use to
    // mean nothing was stored.
    TOptionsRegistry::Release();
    std::string value = TOptionsRegistry::Instance().ReadOption(key, "<absent>");
    TOptionsRegistry::Release();
    return value;
}

// Looks a control up by object name and ends the whole run with qFatal when it is not there, so a
// renamed control fails loudly rather than through a null pointer.
template <typename T> T* control(QWidget& form, const char* name) {
    T* found = form.findChild<T*>(name);
    if (!found)
        qFatal("no control %s", name);
    return found;
}

// A window that counts how often it was asked to put up its texts.
class TProbeWindow : public QWidget, public ILocalizable {
public:
    using QWidget::QWidget;
    // Each call is counted and the label is read through whatever translation is loaded, so a test
    // can tell both whether the window was refreshed and in which language.
    void LocalizeForm() override {
        ++calls;
        text = TranslateText("LBL_LANGUAGE");
    }
    int calls = 0;
    QString text;
};

} // namespace

class OptionsFormTests : public QObject {
    Q_OBJECT
private slots:
    // Each test function, and each data row, gets its own sandbox with a database and the
    // installed language files; the defaults test expects two of them.
    void init() {
        m_sandbox = std::make_unique<tlv::test::Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
    }
    // The help window's single instance is released so that one opened by the help test does not
    // carry over into the next test, and then the sandbox goes.
    void cleanup() {
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    // On an empty database the tray boxes are unticked, both queue sizes read 2, and English is
    // chosen out of the two listed languages.
    void freshDatabaseShowsTheDefaults() {
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        QVERIFY(!control<QCheckBox>(form, "MinimizeToTrayCheckBox")->isChecked());
        QVERIFY(!control<QCheckBox>(form, "CloseToTrayCheckBox")->isChecked());
        QCOMPARE(control<TUpDownEdit>(form, "BackupOpsEdit")->text(), "2");
        QCOMPARE(control<TUpDownEdit>(form, "DownloadOpsEdit")->text(), "2");
        QCOMPARE(control<QComboBox>(form, "cbLanguage")->currentText(), "English");
        QCOMPARE(control<QComboBox>(form, "cbLanguage")->count(), 2);
    }

    // Typed text against what the database ends up holding: "007" is stored as "7" and " 3 " as
    // "3". A value past the arrows' range, such as "12000", is still stored, and "0" is kept as it
    // is.
    void okStoresTheTypedForms_data() {
        QTest::addColumn<bool>("minimize");
        QTest::addColumn<bool>("close");
        QTest::addColumn<QString>("backups");
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("storedBackups");
        QTest::addColumn<QString>("storedDownloads");
        QTest::newRow("ticked, leading zeros") << true << false << "007" << " 3 " << "7" << "3";
        QTest::newRow("unticked, beyond the arrows") << false << true << "12000" << "0"
                                                     << "12000" << "0";
    }
    void okStoresTheTypedForms() {
        QFETCH(bool, minimize);
        QFETCH(bool, close);
        QFETCH(QString, backups);
        QFETCH(QString, downloads);
        QFETCH(QString, storedBackups);
        QFETCH(QString, storedDownloads);
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        control<QCheckBox>(form, "MinimizeToTrayCheckBox")->setChecked(minimize);
        control<QCheckBox>(form, "CloseToTrayCheckBox")->setChecked(close);
        control<TUpDownEdit>(form, "BackupOpsEdit")->setText(backups);
        control<TUpDownEdit>(form, "DownloadOpsEdit")->setText(downloads);
        // Called directly, since every box here parses and no message box is expected to block.
        form.OKButtonClick();

        // A ticked box is stored as "-1" and an unticked one as "0". The language is stored as the
        // file name "english" even though the combo was never touched.
        QCOMPARE(storedOption("MinimizeTray"), minimize ? "-1" : "0");
        QCOMPARE(storedOption("CloseToTray"), close ? "-1" : "0");
        QCOMPARE(QString::fromStdString(storedOption("BackupQueueSize")), storedBackups);
        QCOMPARE(QString::fromStdString(storedOption("DownloadQueueSize")), storedDownloads);
        QCOMPARE(storedOption("Language"), "english");

        // The next opening shows what was stored.
        TOptionsForm again(nullptr, true);
        // A second form, opened after the save, must show the stored values rather than the typed
        // ones, so "007" comes back as "7".
        again.FormActivate();
        QCOMPARE(control<QCheckBox>(again, "MinimizeToTrayCheckBox")->isChecked(), minimize);
        QCOMPARE(control<TUpDownEdit>(again, "BackupOpsEdit")->text(), storedBackups);
    }

    // Text in a number box makes OK show one message naming the bad text. The form still closes,
    // but neither the ticked box nor the German choice is stored, and the translation stays
    // English.
    void textInANumberBoxSavesNothingAndReportsIt() {
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        control<QCheckBox>(form, "MinimizeToTrayCheckBox")->setChecked(true);
        control<QComboBox>(form, "cbLanguage")->setCurrentText("Deutsch");
        control<TUpDownEdit>(form, "DownloadOpsEdit")->setText("two");
        form.show();
        // Built before the click because mouseClick does not return until the message box closes.
        // The helper's timer answers it from inside the box's own event loop.
        TModalAnswers answers({tlv::test::PressButton(QMessageBox::Ok)});
        QTest::mouseClick(control<QPushButton>(form, "OKButton"), Qt::LeftButton);

        QCOMPARE(answers.Answered(), 1);
        QVERIFY(!answers.TimedOut());
        // front() is only read after the count check above has shown that exactly one box was
        // answered.
        QVERIFY2(answers.Texts().front().contains("two"), qPrintable(answers.Texts().front()));
        QVERIFY(!form.isVisible());
        // The database got nothing and the language stayed as it was.
        QCOMPARE(storedOption("MinimizeTray"), "<absent>");
        QCOMPARE(storedOption("Language"), "<absent>");
        QCOMPARE(Translate("LBL_LANGUAGE"), "&Language");

        // The dialog works on: opened again it shows the database's values, and OK stores.
        form.FormActivate();
        // FormActivate reloads from the database, so the refused "two" gives way to the stored
        // default of 2, and the box ticked before is unticked again.
        QCOMPARE(control<TUpDownEdit>(form, "DownloadOpsEdit")->text(), "2");
        QVERIFY(!control<QCheckBox>(form, "MinimizeToTrayCheckBox")->isChecked());
        form.OKButtonClick();
        QCOMPARE(storedOption("DownloadQueueSize"), "2");
    }

    // An unreadable stored threshold makes the box show 7, within its range of 1 to 3650, so that
    // OK then writes a usable number back.
    void monitoringOptionsRoundTrip() {
        // A threshold the box cannot show (stored by hand or by a broken version) shows the
        // default, so that OK stores one that works.
        TOptionsRegistry::Instance().WriteOption("StaleAfterDays", "soon");
        // Save writes the bad value to the database and Release drops the in-memory store, so the
        // form reads "soon" from disk.
        TOptionsRegistry::Instance().Save();
        TOptionsRegistry::Release();
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        auto* notify = control<QCheckBox>(form, "DesktopNotificationsCheckBox");
        auto* days = control<QSpinBox>(form, "StaleAfterDaysEdit");
        auto* url = control<QLineEdit>(form, "HealthCheckURLEdit");
        QVERIFY(notify->isChecked());
        QCOMPARE(days->value(), 7);
        QCOMPARE(days->minimum(), 1);
        QCOMPARE(days->maximum(), 3650);
        QCOMPARE(url->text(), "");

        notify->setChecked(false);
        days->setValue(30);
        // The blanks around the typed address are trimmed before it is stored, as the comparison
        // below shows.
        url->setText("  https://hc.example.org/ping/7f3a-token  ");
        form.OKButtonClick();
        QCOMPARE(storedOption("DesktopNotifications"), "0");
        QCOMPARE(storedOption("StaleAfterDays"), "30");
        QCOMPARE(storedOption("HealthCheckURL"), "https://hc.example.org/ping/7f3a-token");

        // The address is a secret: hidden unless asked for, and hidden again on each opening.
        TOptionsForm again(nullptr, true);
        again.FormActivate();
        auto* againURL = control<QLineEdit>(again, "HealthCheckURLEdit");
        auto* againShow = control<QToolButton>(again, "ShowHealthCheckURLButton");
        QVERIFY(!control<QCheckBox>(again, "DesktopNotificationsCheckBox")->isChecked());
        QCOMPARE(control<QSpinBox>(again, "StaleAfterDaysEdit")->value(), 30);
        QCOMPARE(againURL->text(), "https://hc.example.org/ping/7f3a-token");
        // The address is masked when loaded. The show button switches it to plain text, and a
        // later FormActivate masks it again and unticks the button.
        QCOMPARE(againURL->echoMode(), QLineEdit::Password);
        QVERIFY(!againURL->displayText().contains("token"));
        againShow->click();
        QCOMPARE(againURL->echoMode(), QLineEdit::Normal);
        again.FormActivate();
        QCOMPARE(againURL->echoMode(), QLineEdit::Password);
        QVERIFY(!againShow->isChecked());
    }

    // Four malformed forms of the address; each must be refused with a message.
    void malformedHealthCheckURLIsRefused_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("no scheme") << "hc.example.org/ping";
        QTest::newRow("other scheme") << "ftp://hc.example.org/ping";
        QTest::newRow("no host") << "https://";
        QTest::newRow("blank in host") << "https://hc example.org/ping";
    }
    void malformedHealthCheckURLIsRefused() {
        QFETCH(QString, typed);
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        control<QCheckBox>(form, "DesktopNotificationsCheckBox")->setChecked(false);
        control<QLineEdit>(form, "HealthCheckURLEdit")->setText(typed);
        form.show();
        TModalAnswers answers({tlv::test::PressButton(QMessageBox::Ok)});
        QTest::mouseClick(control<QPushButton>(form, "OKButton"), Qt::LeftButton);

        QCOMPARE(answers.Answered(), 1);
        const QString message = answers.Texts().front();
        QVERIFY2(message.contains("\"Health check URL\""), qPrintable(message));
        // The message names the setting but never repeats the secret.
        QVERIFY(!message.contains("hc.example") && !message.contains("hc example"));
        // Refused: the dialog stays open with the edits to correct, even once it is active
        // again, and nothing was stored.
        QCoreApplication::processEvents();
        // Once events have run, the form is active again after the box closes and must still be
        // open, with the typed text and the unticked box kept.
        QVERIFY(form.isVisible());
        QCOMPARE(control<QLineEdit>(form, "HealthCheckURLEdit")->text(), typed);
        QVERIFY(!control<QCheckBox>(form, "DesktopNotificationsCheckBox")->isChecked());
        QCOMPARE(storedOption("DesktopNotifications"), "<absent>");
        QCOMPARE(storedOption("HealthCheckURL"), "<absent>");

        // An empty address is accepted: OK closes the form and stores "" for it and "0" for the
        // notification box.
        control<QLineEdit>(form, "HealthCheckURLEdit")->clear();
        form.OKButtonClick();
        QVERIFY(!form.isVisible());
        QCOMPARE(storedOption("DesktopNotifications"), "0");
        QCOMPARE(storedOption("HealthCheckURL"), "");
    }

    void trayBoxesFollowTheDesktop_data() {
        QTest::addColumn<bool>("trayAvailable");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }
    void trayBoxesFollowTheDesktop() {
        QFETCH(bool, trayAvailable);
        // The second constructor argument says whether a tray exists. Without one, both tray boxes
        // are disabled and the reason label is shown; its text is set either way.
        TOptionsForm form(nullptr, trayAvailable);
        form.FormActivate();
        form.show();
        QCOMPARE(control<QCheckBox>(form, "MinimizeToTrayCheckBox")->isEnabled(), trayAvailable);
        QCOMPARE(control<QCheckBox>(form, "CloseToTrayCheckBox")->isEnabled(), trayAvailable);
        auto* reason = control<QLabel>(form, "lblNoTray");
        QCOMPARE(reason->isVisible(), !trayAvailable);
        QCOMPARE(reason->text(), "No notification area (system tray) is available on this desktop");
        // The rest of the dialog stays usable either way.
        QVERIFY(control<QComboBox>(form, "cbLanguage")->isEnabled());
        form.OKButtonClick();
        // Both rows start from an empty database, so the unticked minimize box is stored as "0"
        // whether or not it was enabled.
        QCOMPARE(storedOption("MinimizeTray"), "0");
    }

    void languageChangeRelocalizesTheProgramsWindows() {
        TProbeWindow mainWindow;
        // A separate window owned by the main probe window; only windows without an owner are
        // refreshed directly.
        TProbeWindow owned(&mainWindow, Qt::Window);
        mainWindow.LocalizeForm();
        owned.LocalizeForm();
        QCOMPARE(mainWindow.text, "&Language");

        TOptionsForm form(nullptr, true);
        form.FormActivate();
        control<QComboBox>(form, "cbLanguage")->setCurrentText("Deutsch");
        form.OKButtonClick();

        QCOMPARE(storedOption("Language"), "german");
        // The main window's count goes from 1 to 2, which means exactly one refresh after OK, and
        // it now reads the German label.
        QCOMPARE(mainWindow.calls, 2);
        QCOMPARE(mainWindow.text, "&Sprache");
        QCOMPARE(control<QLabel>(form, "lblLanguage")->text(), "&Sprache");
        // A window with an owner is its owner's to refresh.
        QCOMPARE(owned.calls, 1);
        QCOMPARE(owned.text, "&Language");
    }

    // The stored language must equal a file name exactly. A difference in letter case, or a file
    // that is gone, falls back to index 0.
    void storedLanguageIsMatchedExactly_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("german") << "german" << "Deutsch";
        QTest::newRow("letter case differs") << "German" << "";
        QTest::newRow("file gone") << "french" << "";
    }
    void storedLanguageIsMatchedExactly() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        TOptionsRegistry::Instance().WriteOption("Language", stored.toStdString());
        TOptionsRegistry::Instance().Save();
        TOptionsRegistry::Release();
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        auto* box = control<QComboBox>(form, "cbLanguage");
        // With no match the first file found is chosen, whichever the folder lists first.
        QCOMPARE(box->currentIndex(), shown.isEmpty() ? 0 : box->findText(shown));
    }

    // Only .ini files are listed, under the name their INFO_LANGUAGE line gives. A comment line
    // before it does no harm, but an indented key yields an empty name. The .txt file is ignored,
    // so the count is 4.
    void languageFilesAreListedByTheirOwnName() {
        m_sandbox->WriteFile("languages/plain.ini", "; no name here\nINFO_LANGUAGE=Plain\n");
        m_sandbox->WriteFile("languages/indented.ini", "  INFO_LANGUAGE=Indented\n");
        m_sandbox->WriteFile("languages/notes.txt", "INFO_LANGUAGE=Notes\n");
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        std::map<std::string, std::string> found(form.LanguageFiles().begin(),
                                                 form.LanguageFiles().end());
        const std::map<std::string, std::string> expected = {
            {"english", "English"}, {"german", "Deutsch"}, {"plain", "Plain"}, {"indented", ""}};
        QVERIFY(found == expected);
        QCOMPARE(control<QComboBox>(form, "cbLanguage")->count(), 4);
    }

    // With the language folder removed the combo is empty, and OK still stores "english".
    void noLanguageFilesStoresEnglish() {
        std::filesystem::remove_all(m_sandbox->Path("languages"));
        TOptionsForm form(nullptr, true);
        form.FormActivate();
        QCOMPARE(control<QComboBox>(form, "cbLanguage")->count(), 0);
        form.OKButtonClick();
        QCOMPARE(storedOption("Language"), "english");
    }

    // Help pages are written under help/english, so the options page resolves to ch03s03.html,
    // whether it is reached through the help button or through F1.
    void helpButtonAndF1ShowTheOptionsPage() {
        m_sandbox->WriteFile("help/english/ch03s03.html", "<p>Options</p>");
        m_sandbox->WriteFile("help/english/index.html", "<p>Index</p>");
        TOptionsForm form(nullptr, true);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(control<QAbstractButton>(form, "BitBtn1"), Qt::LeftButton);
        QCOMPARE(TLiveHelpForm::Instance().CurrentPage().fileName(), "ch03s03.html");
        QVERIFY(TLiveHelpForm::Instance().isVisible());

        // F1 while the help window shows another page brings it to the options page again.
        TLiveHelpForm::Instance().ShowHelpPage("index");
        form.activateWindow();
        // The form is brought back and waited on until it is the active window before F1 is sent
        // to its combo box.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTest::keyClick(control<QComboBox>(form, "cbLanguage"), Qt::Key_F1);
        QCOMPARE(TLiveHelpForm::Instance().CurrentPage().fileName(), "ch03s03.html");
    }

private:
    // Made in init and reset in cleanup, so no file or database written by one test reaches
    // another.
    std::unique_ptr<tlv::test::Sandbox> m_sandbox;
};

// Creates the application object and runs every private slot as a test, data rows included.
QTEST_MAIN(OptionsFormTests)
#include "OptionsFormTests.moc"
