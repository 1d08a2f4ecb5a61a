#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

class QTextBrowser;

namespace tlv {

// The folder of the help pages for the chosen language, with a trailing "/": "help/<language>/"
// beside the program, else in the installed data folder; English where the language has none.
QString HelpBaseAddress();

// The help window: one for the program's life, shown on demand at the page asked for.
class TLiveHelpForm : public QWidget {
    Q_OBJECT
public:
    // The window, created hidden on first use.
    static TLiveHelpForm& Instance();
    // Closes and frees the window (process end, tests).
    static void Release();

    // Shows the window (not modal) with HelpBaseAddress() + pageId + ".html".
    void ShowHelpPage(const QString& pageId);

    // The page on show; empty while a "page not found" text stands in for it.
    QUrl CurrentPage() const;

private:
    TLiveHelpForm();

    void navigate(const QUrl& page);
    void WebBrowser1AnchorClicked(const QUrl& link);

    QTextBrowser* m_browser;
    QUrl m_page;
};

// Shorthand for TLiveHelpForm::Instance().ShowHelpPage(pageId).
void ShowHelpPage(const QString& pageId);

} // namespace tlv
