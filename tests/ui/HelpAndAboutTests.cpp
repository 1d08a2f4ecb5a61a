// The help window over help pages in the sandbox, and the about box.
#include "common/Sandbox.h"
#include "storage/Options.h"
#include "ui/AboutBox.h"
#include "ui/LiveHelpForm.h"

#include <QLabel>
#include <QTextBrowser>
#include <QtTest>

#include <memory>

using namespace tlv;
using namespace tlv::test;

namespace {
// Clicks the link whose text is `text` the way a user does, with the mouse.
bool clickLink(QTextBrowser* browser, const QString& text) {
    // find returns a cursor selecting the first match of the text, or a null cursor when there is
    // none; returning false lets the caller's QVERIFY report a missing link instead of clicking
    // nowhere.
    QTextCursor cursor = browser->document()->find(text);
    if (cursor.isNull())
        return false;
    // Moves one character into the match so the rectangle falls inside the link's text rather than
    // at its edge.
    cursor.setPosition(cursor.selectionStart() + 1);
    // cursorRect gives viewport coordinates, which is why the click is sent to the viewport and
    // not to the browser.
    const QPoint point = browser->cursorRect(cursor).center();
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, point);
    return true;
}
} // namespace

class HelpAndAboutTests : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->UseDatabase();
        m_sandbox->InstallLanguages();
        // Each test gets a fresh sandbox with an English page that links to an existing page and a
        // missing one, the existing target, and a German page; no French pages are written, which
        // the french row below relies on.
        m_sandbox->WriteFile("help/english/ch03s03.html",
                             "<h1>Options</h1><p><a href=\"ch03s04.html\">Site editor</a></p>"
                             "<p><a href=\"gone.html\">Gone</a></p>");
        m_sandbox->WriteFile("help/english/ch03s04.html", "<h1>The site editor</h1>");
        m_sandbox->WriteFile("help/german/ch03s03.html", "<h1>Optionen</h1>");
    }
    void cleanup() {
        // The help window is released before the sandbox that holds its pages is removed.
        TLiveHelpForm::Release();
        m_sandbox.reset();
    }

    void showsAPageAndFollowsItsLinks() {
        TLiveHelpForm& help = TLiveHelpForm::Instance();
        QVERIFY(!help.isVisible());
        ShowHelpPage("ch03s03");
        QVERIFY(help.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        auto* browser = help.findChild<QTextBrowser*>("WebBrowser1");
        QVERIFY(browser->toPlainText().contains("Options"));

        QVERIFY(clickLink(browser, "Site editor"));
        // Following the link is waited for rather than assumed to happen at once.
        QTRY_COMPARE_WITH_TIMEOUT(help.CurrentPage().fileName(), "ch03s04.html", 5000);
        QVERIFY(browser->toPlainText().contains("The site editor"));
    }

    void aMissingPageSaysSo() {
        TLiveHelpForm& help = TLiveHelpForm::Instance();
        auto* browser = help.findChild<QTextBrowser*>("WebBrowser1");
        ShowHelpPage("ch03s03");
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        QVERIFY(clickLink(browser, "Gone"));
        // An empty CurrentPage marks a link to a missing page, and the browser shows a message
        // instead of content.
        QTRY_VERIFY_WITH_TIMEOUT(help.CurrentPage().isEmpty(), 5000);
        QVERIFY2(browser->toPlainText().contains("not found"), qPrintable(browser->toPlainText()));

        // A page asked for directly that doesn't exist is named in the message with ".html" added.
        ShowHelpPage("no-such-page");
        QVERIFY(browser->toPlainText().contains("no-such-page.html"));
        // The window still works afterwards.
        ShowHelpPage("ch03s04");
        QCOMPARE(help.CurrentPage().fileName(), "ch03s04.html");
    }

    void pagesFollowTheChosenLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("folder");
        QTest::newRow("english") << "english" << "help/english/";
        QTest::newRow("german has its own pages") << "german" << "help/german/";
        QTest::newRow("no pages in the language") << "french" << "help/english/";
    }
    void pagesFollowTheChosenLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, folder);
        // Writing, saving and releasing the registry makes HelpBaseAddress read the language from
        // the stored options; "french" falls back to the English folder because no French pages
        // exist.
        TOptionsRegistry::Instance().WriteOption("Language", language.toStdString());
        TOptionsRegistry::Instance().Save();
        TOptionsRegistry::Release();
        QCOMPARE(HelpBaseAddress(), QString::fromStdString(m_sandbox->Path(folder.toStdString())
                                                               .generic_string()));
        // Reading the language leaves a store with unsaved writes alone.
        TOptionsRegistry::Instance().WriteOption("Unsaved", "1");
        HelpBaseAddress();
        QCOMPARE(TOptionsRegistry::Instance().ReadOption("Unsaved", ""), "1");
    }

    void aboutBoxShowsNameAndVersion() {
        TAboutBox box;
        QCOMPARE(box.findChild<QLabel*>("ProductName")->text(), "Tolvane");
        QCOMPARE(box.findChild<QLabel*>("Version")->text(), "Version " TOLVANE_VERSION);
        // The version must be three dot-separated numbers, such as 1.4.0.
        QVERIFY(QString(TOLVANE_VERSION).contains(QRegularExpression("^\\d+\\.\\d+\\.\\d+$")));
        auto* link = box.findChild<QLabel*>("lblHelpLink");
        QVERIFY(link->openExternalLinks());
        // The link opens in an outside browser and points at the English index page.
        QVERIFY2(link->text().contains("/help/english/index.html"), qPrintable(link->text()));
    }

private:
    std::unique_ptr<Sandbox> m_sandbox;
};

QTEST_MAIN(HelpAndAboutTests)
#include "HelpAndAboutTests.moc"
