// The log viewer's snapshot and its save through the real save dialog.
#include "ModalAnswers.h"

#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "ui/OKRightDlg.h"

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

using namespace tlv;
using namespace tlv::test;

class LogViewerTests : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
    }
    void cleanup() { m_sandbox.reset(); }

    // Each line given to ShowLogLines is written as one line ending in a newline. The line with
    // "Ärger" shows that non-ASCII text is written back unchanged, since ReadFile's bytes must
    // equal the literal.
    void savesTheLinesAndAsksBeforeOverwriting() {
        TOKRightDlg viewer;
        viewer.ShowLogLines({"[01/02 03:04:05] first", "[01/02 03:04:06] Ärger: second"});
        viewer.show();
        const QString file = QString::fromStdString(m_sandbox->Path("log.txt").string());

        // TModalAnswers handles the modals that open, in the order its handlers are given.
        // Answered counts how many were handled, so 1 here means only the save dialog came up.
        TModalAnswers first({ChooseFile(file)});
        viewer.findChild<QPushButton*>("btnSaveAsText")->click();
        QCOMPARE(first.Answered(), 1);
        QCOMPARE(m_sandbox->ReadFile("log.txt"),
                 "[01/02 03:04:05] first\n[01/02 03:04:06] Ärger: second\n");

        // The second save to the same file asks first; declining keeps the file as it was.
        viewer.ShowLogLines({"newer"});
        // Three modals are expected in turn: the file dialog, the overwrite question answered No,
        // and a third modal that is closed without a choice. Answered must reach 3, so declining
        // alone does not end the save.
        TModalAnswers declined({ChooseFile(file), PressButton(QMessageBox::No),
                                [](QWidget* modal) { modal->close(); }});
        viewer.findChild<QPushButton*>("btnSaveAsText")->click();
        QCOMPARE(declined.Answered(), 3);
        // The first recorded text must be the overwrite question. If the check fails, the message
        // prints every recorded text joined by '|'.
        QVERIFY2(declined.Texts().value(0).contains("already exists"),
                 qPrintable(declined.Texts().join('|')));
        // Only a prefix is compared: the file still starts with the old first line, not with
        // "newer".
        QCOMPARE(m_sandbox->ReadFile("log.txt").substr(0, 5), "[01/0");

        TModalAnswers accepted({ChooseFile(file), PressButton(QMessageBox::Yes)});
        viewer.findChild<QPushButton*>("btnSaveAsText")->click();
        QCOMPARE(accepted.Answered(), 2);
        QVERIFY(!accepted.TimedOut());
        // Once Yes is pressed, the file holds only the lines from the latest ShowLogLines call.
        QCOMPARE(m_sandbox->ReadFile("log.txt"), "newer\n");
        // Saving, overwriting or declining never closes the viewer.
        QVERIFY(viewer.isVisible());
    }

    // SaveTo called directly throws EInOutError for a folder that does not exist. The button path
    // below must turn the same kind of failure into a message box and keep the viewer open.
    void aFileThatCannotBeWrittenIsReportedAndTheViewerStays() {
        TOKRightDlg viewer;
        viewer.ShowLogLines({"line"});
        viewer.show();
        const QString file =
            QString::fromStdString(m_sandbox->Path("missing-folder/log.txt").string());
        QVERIFY_THROWS_EXCEPTION(EInOutError, viewer.SaveTo(file));

        // The same save through the button, to a folder that goes away once the name is
        // chosen: the reason comes up in a box.
        m_sandbox->WriteFile("vanishing/keep.txt", "");
        const std::filesystem::path folder = m_sandbox->Path("vanishing");
        const QString chosen = QString::fromStdString((folder / "log.txt").string());
        // The handler picks the name while the folder still exists and deletes the folder before
        // the dialog returns. The write that follows then has no folder to write into.
        TModalAnswers answers({[&](QWidget* modal) {
                                   ChooseFile(chosen)(modal);
                                   std::filesystem::remove_all(folder);
                               },
                               PressButton(QMessageBox::Ok)});
        // The save dialog comes first, then the failure box answered with Ok: two modals.
        viewer.findChild<QPushButton*>("btnSaveAsText")->click();
        QCOMPARE(answers.Answered(), 2);
        // The failure text must name the chosen path.
        QVERIFY2(answers.Texts().value(0).contains(chosen),
                 qPrintable(answers.Texts().join('|')));
        QVERIFY(viewer.isVisible());
        // A failed save leaves no file behind.
        QVERIFY(!QFileInfo::exists(chosen));
    }

    void anEmptyLogShowsAndSavesNothing() {
        TOKRightDlg viewer;
        viewer.ShowLogLines({"old"});
        // An empty list clears the text shown by the earlier call rather than keeping it.
        viewer.ShowLogLines({});
        QCOMPARE(viewer.findChild<QPlainTextEdit*>("memLog")->toPlainText(), "");
        // Saving an empty log still creates the file, with zero bytes.
        viewer.SaveTo(QString::fromStdString(m_sandbox->Path("empty.txt").string()));
        QCOMPARE(m_sandbox->ReadFile("empty.txt"), "");
    }

    // The title stays the catalogue's "Log Viewer" even after a site caption is set. The button
    // label is the catalogue text with its & accelerator.
    void textsComeFromTheCatalogue() {
        TOKRightDlg viewer;
        viewer.SetSiteCaption("Example site");
        QCOMPARE(viewer.windowTitle(), "Log Viewer");
        QCOMPARE(viewer.findChild<QPushButton*>("btnSaveAsText")->text(), "&Save as text file...");
    }

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

QTEST_MAIN(LogViewerTests)
#include "LogViewerTests.moc"
