// The small dialogs of the site windows: the HTTP and FTP proxy dialogs and the schedule frame
// that the editor and the wizard share.
#include "common/Sandbox.h"
#include "model/SiteDefinition.h"
#include "schedule/ScheduleRunner.h"
#include "storage/Translate.h"
#include "ui/FTPProxySettingsForm.h"
#include "ui/Localizable.h"
#include "ui/ProxySettingsForm.h"
#include "ui/ScheduleFrame.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace tlv;
using namespace tlv::test;

namespace {
// Looks up a descendant of the given type and name anywhere under the form, and stops the whole
// test run with qFatal when none exists, so every caller can use the result without a null check
// and a renamed control fails at once with its name.
template <typename T = QWidget> T* child(QWidget* form, const char* name) {
    T* widget = form->findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}
void setText(QWidget* form, const char* name, const QString& text) {
    if (auto* edit = form->findChild<QLineEdit*>(name))
        edit->setText(text);
    else
        child<TUpDownEdit>(form, name)->setText(text);
}
} // namespace

// Qt Test calls init before each test function and each data row, and cleanup after it, so every
// row starts from a new sandbox with English loaded.
class SiteDialogsTests : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<Sandbox> m_sandbox;

private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        // The languages go into the sandbox before English is loaded, because the tests compare
        // English captions such as "No proxy" and "Every week".
        m_sandbox->InstallLanguages();
        JTranslate::Instance().LoadLanguage("english");
    }
    void cleanup() { m_sandbox.reset(); }

    // Each row gives the text typed into the port box and the ProxyPort expected after OK. Both
    // unreadable text and a blank box are expected to store 8080, not the old 8000.
    void httpProxyDialogTakesWhatWasTypedOnOKOnly_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("expected");
        QTest::newRow("number") << "3128" << 3128;
        QTest::newRow("not a number") << "31x" << 8080;
        QTest::newRow("blank") << "" << 8080;
    }
    void httpProxyDialogTakesWhatWasTypedOnOKOnly() {
        QFETCH(QString, port);
        QFETCH(int, expected);
        TKeltroSiteDefinition site;
        site.ProxyServer = "old.example.com";
        site.ProxyPort = 8000;
        site.ProxyUsername = "old";
        site.ProxyPassword = "oldpw";
        // Taken once so that the Cancel pass and the OK pass open on the same values.
        const THTTPProxyValues old = THTTPProxyValues::FromDefinition(site);
        // The first pass presses Cancel and the second presses OK, each on a newly built dialog,
        // so nothing typed in the first pass can reach the second.
        for (bool ok : {false, true}) {
            TProxySettingsForm dialog(nullptr);
            dialog.Values = old;
            dialog.show();
            QCOMPARE(child<QLineEdit>(&dialog, "edtProxyHost")->text(), "old.example.com");
            QCOMPARE(child<TUpDownEdit>(&dialog, "edtProxyPort")->text(), "8000");
            QCOMPARE(child<QLineEdit>(&dialog, "edtProxyPass")->echoMode(), QLineEdit::Password);
            // Every caption must lead to a control; on failure the message names the caption's
            // text.
            for (const QLabel* label : dialog.findChildren<QLabel*>())
                QVERIFY2(label->buddy(), qPrintable(label->text()));
            setText(&dialog, "edtProxyHost", "proxy.example.com");
            setText(&dialog, "edtProxyPort", port);
            child<QCheckBox>(&dialog, "chkBasicAuthentication")->setChecked(true);
            setText(&dialog, "edtProxyUser", "user");
            setText(&dialog, "edtProxyPass", "pw");
            child<QPushButton>(&dialog, ok ? "OKButton" : "CancelButton")->click();
            QCOMPARE(dialog.result(), ok ? QDialog::Accepted : QDialog::Rejected);
            if (!ok)
                continue; // the opener keeps its values: it reads them after OK only
            // StoreInto writes the dialog's values over a copy of the site, so the checks below
            // see the typed values and not the old ones. For the "number" row ProxyPort becomes
            // 3128.
            TKeltroSiteDefinition edited = site;
            dialog.Values.StoreInto(edited);
            QCOMPARE(edited.ProxyServer, "proxy.example.com");
            QCOMPARE(edited.ProxyPort, expected);
            QVERIFY(edited.BasicAuthentication);
            QCOMPARE(edited.ProxyUsername, "user");
            QCOMPARE(edited.ProxyPassword, "pw");
        }
    }

    // type is the stored proxy type and shown is the list index expected on screen and the type
    // stored after OK. The list holds 9 entries, indexes 0 to 8, so stored type 9 has no entry: it
    // shows as 0, "No proxy", and is stored back as 0.
    void ftpProxyDialogRoundTrip_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("shown");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("expectedPort");
        QTest::newRow("every type offered") << 8 << 8 << "2100" << 2100;
        QTest::newRow("custom shows no proxy") << 9 << 0 << "21" << 21;
        QTest::newRow("port not a number") << 1 << 1 << "x" << 8080;
    }
    void ftpProxyDialogRoundTrip() {
        QFETCH(int, type);
        QFETCH(int, shown);
        QFETCH(QString, port);
        QFETCH(int, expectedPort);
        TKeltroSiteDefinition site;
        site.FPType = static_cast<TFTPProxyType>(type);
        site.FPHost = "fp.example.com";
        site.FPPort = 2121;
        site.FPUserName = "fpuser";
        site.FPPassword = "fppw";
        TFTPProxySettingsForm dialog(nullptr);
        dialog.Values = TFTPProxyValues::FromDefinition(site);
        dialog.show();
        auto* list = child<QComboBox>(&dialog, "cmbFPType");
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            QVERIFY2(label->buddy(), qPrintable(label->text()));
        QCOMPARE(list->count(), 9);
        QCOMPARE(list->itemText(0), "No proxy");
        QCOMPARE(list->currentIndex(), shown);
        QCOMPARE(child<QLineEdit>(&dialog, "edtFPPort")->text(), "2121");
        QCOMPARE(child<QLineEdit>(&dialog, "edtFPUser")->text(), "fpuser");
        setText(&dialog, "edtFPPort", port);
        child<QPushButton>(&dialog, "OKButton")->click();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        // Default-built rather than copied from site, so the host, user and password checks prove
        // that those values came through the dialog.
        TKeltroSiteDefinition edited;
        dialog.Values.StoreInto(edited);
        QCOMPARE(static_cast<int>(edited.FPType), shown);
        QCOMPARE(edited.FPPort, expectedPort);
        QCOMPARE(edited.FPHost, "fp.example.com");
        QCOMPARE(edited.FPUserName, "fpuser");
        QCOMPARE(edited.FPPassword, "fppw");
    }

    // The time picker is expected to show hours and minutes only.
    void scheduleFrameRoundTripAndSentence() {
        TScheduleFrame frame;
        // No frequency is chosen before a definition is loaded.
        QCOMPARE(child<QComboBox>(&frame, "cmbScheduleFrequency")->currentIndex(), -1);
        TKeltroSiteDefinition d;
        d.ScheduleEnabled = true;
        d.ScheduleFrequency = TScheduleFrequency::Weekly;
        // Full date-time values, each with the half its picker does not show.
        d.StartDate = TDateTime::Encode(2024, 3, 31, 2, 30, 0); // a daylight-saving change day
        d.StartTime = TDateTime::Encode(2001, 2, 3, 23, 59, 58);
        frame.LoadSchedule(d);
        TKeltroSiteDefinition read;
        frame.ReadSchedule(read);
        QCOMPARE(read, d);
        QCOMPARE(child<QComboBox>(&frame, "cmbScheduleFrequency")->currentText(), "Every week");
        QCOMPARE(child<QDateTimeEdit>(&frame, "dtpStartTime")->text(), "23:59");
        // The frame's sentence must match ScheduleText word for word for the same inputs.
        QCOMPARE(frame.ScheduleSentence().toStdString(),
                 ScheduleText(true, d.ScheduleFrequency, d.StartDate, d.StartTime));

        // The controls' changes reach the sentence; unticking disables the three and says never.
        child<QComboBox>(&frame, "cmbScheduleFrequency")->setCurrentIndex(3);
        // Index 3 is expected to be yearly. The sentence follows the list without a ReadSchedule
        // call.
        QCOMPARE(frame.ScheduleSentence().toStdString(),
                 ScheduleText(true, TScheduleFrequency::Yearly, d.StartDate, d.StartTime));
        child<QDateTimeEdit>(&frame, "dtpStartTime")->setTime(QTime(7, 5));
        frame.ReadSchedule(read);
        // Only the time part is compared: the date half of StartTime is not expected to change
        // with the picker.
        QCOMPARE(read.StartTime.TimePart(), TDateTime::EncodeTime(7, 5, 0));
        QCOMPARE(frame.ScheduleSentence().toStdString(),
                 ScheduleText(true, TScheduleFrequency::Yearly, d.StartDate, read.StartTime));
        // The definition was loaded enabled, so one click unticks the box.
        child<QCheckBox>(&frame, "chkScheduleEnabled")->click();
        QCOMPARE(frame.ScheduleSentence(), TranslateText("TXT_SCHEDULENEVER"));
        for (const char* name : {"cmbScheduleFrequency", "dtpStartDate", "dtpStartTime"})
            QVERIFY(!child<QWidget>(&frame, name)->isEnabled());
        // Read again after unticking, so the stored flag follows the box and not only the
        // sentence.
        frame.ReadSchedule(read);
        QVERIFY(!read.ScheduleEnabled);
    }
};

// QTEST_MAIN builds main around the test object. The .moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(SiteDialogsTests)
#include "SiteDialogsTests.moc"
