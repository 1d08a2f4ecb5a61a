#include "ui/LiveHelpForm.h"

#include "storage/Options.h"
#include "storage/Paths.h"
#include "ui/Localizable.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace tlv {

namespace {
std::unique_ptr<TLiveHelpForm> g_helpForm;

QString chosenLanguage() {
    // Reading must not drop options another window has written but not saved yet, so a store
    // that existed before is left alone, and only one opened here is released again.
    const bool existed = TOptionsRegistry::Exists();
    const std::string language = TOptionsRegistry::Instance().ReadOption("Language", "english");
    if (!existed)
        TOptionsRegistry::Release();
    return QString::fromStdString(language);
}
} // namespace

QString HelpBaseAddress() {
    const QString language = chosenLanguage();
    const QStringList roots = {QString::fromStdString(ProgramFolder()) + "/help/",
                               QStringLiteral(TOLVANE_HELP_INSTALL_DIR "/")};
    // A help folder beside the program belongs to that copy of the program, so it wins over
    // an installed one even when only its English pages exist.
    for (const QString& root : roots)
        for (const QString& folder : {language, QStringLiteral("english")})
            if (!folder.isEmpty() && QFileInfo(root + folder).isDir())
                return root + folder + "/";
    return roots.front() + "english/";
}

TLiveHelpForm& TLiveHelpForm::Instance() {
    if (!g_helpForm)
        g_helpForm.reset(new TLiveHelpForm());
    return *g_helpForm;
}

void TLiveHelpForm::Release() { g_helpForm.reset(); }

TLiveHelpForm::TLiveHelpForm() : m_browser(new QTextBrowser(this)) {
    setObjectName("LiveHelpForm");
    setWindowTitle("Help");
    // An open help window must not keep the program running once the main window has gone.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(671, 446);
    m_browser->setObjectName("WebBrowser1");
    // Links are followed here so that a link to a missing page gets the same answer as a
    // missing page asked for by a help button.
    m_browser->setOpenLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this,
            &TLiveHelpForm::WebBrowser1AnchorClicked);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_browser);
}

void TLiveHelpForm::ShowHelpPage(const QString& pageId) {
    show();
    raise();
    activateWindow();
    navigate(QUrl::fromLocalFile(HelpBaseAddress() + pageId + ".html"));
}

QUrl TLiveHelpForm::CurrentPage() const { return m_page; }

void TLiveHelpForm::navigate(const QUrl& page) {
    if (QFileInfo(page.toLocalFile()).isFile()) {
        m_page = page;
        m_browser->setSource(page);
        return;
    }
    m_page = QUrl();
    m_browser->setHtml("<h3>" + TranslateText("HLP_PAGENOTFOUND").toHtmlEscaped() + "</h3><p>" +
                       page.fileName().toHtmlEscaped() + "</p>");
}

void TLiveHelpForm::WebBrowser1AnchorClicked(const QUrl& link) {
    const QUrl target = m_page.resolved(link);
    if (!target.isLocalFile()) {
        QDesktopServices::openUrl(target);
        return;
    }
    if (target.adjusted(QUrl::RemoveFragment) == m_page.adjusted(QUrl::RemoveFragment))
        m_browser->scrollToAnchor(target.fragment());
    else
        navigate(target);
}

void ShowHelpPage(const QString& pageId) { TLiveHelpForm::Instance().ShowHelpPage(pageId); }

} // namespace tlv
