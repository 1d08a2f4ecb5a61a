/*
 * Builds the about dialog once, in its constructor: the program icon, the translated product name,
 * a version line, a notice, the terms and a link to the local manual, laid out in a sunken panel
 * above an OK button. All texts are set when the dialog is built. VersionLine is static, so it can
 * be used without creating the dialog.
 */
#include "ui/AboutBox.h"

#include "ui/LiveHelpForm.h"
#include "ui/Localizable.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tlv {

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent), ProgramIcon(new QLabel(this)), ProductName(new QLabel(this)),
      Version(new QLabel(this)), lblNotice(new QLabel(this)), lblTerms(new QLabel(this)),
      lblHelpLink(new QLabel(this)),
      OKButton(new QPushButton("OK", this)) {
    setObjectName("AboutBox");
    // Removes the title-bar "?" button that Qt can add to dialogs.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(TranslateText("APP_TITLE_SE"));

    ProgramIcon->setObjectName("ProgramIcon");
    const QIcon icon = QApplication::windowIcon();
    ProgramIcon->setPixmap(icon.pixmap(64, 64));
    ProgramIcon->setAlignment(Qt::AlignTop);
    // Without an application icon the label is hidden, so the texts start at the left edge of the
    // panel.
    ProgramIcon->setHidden(icon.isNull());

    ProductName->setObjectName("ProductName");
    ProductName->setText(TranslateText("APP_TITLE_SE"));
    QFont bold = ProductName->font();
    bold.setBold(true);
    // The title is 1.3 times the default size; for example, a 9 pt font becomes 11.7 pt.
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    ProductName->setFont(bold);

    Version->setObjectName("Version");
    Version->setText(VersionLine());
    Version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblNotice->setObjectName("lblNotice");
    lblNotice->setText(TranslateText("ABOUT_LBL_NOTICE"));
    lblTerms->setObjectName("lblTerms");
    lblTerms->setWordWrap(true);
    lblTerms->setText(TranslateText("ABOUT_LBL_TERMS"));
    lblHelpLink->setObjectName("lblHelpLink");
    lblHelpLink->setOpenExternalLinks(true);
    lblHelpLink->setTextFormat(Qt::RichText);
    // fromLocalFile turns the manual's path into a file URL; FullyEncoded percent-encodes
    // characters such as spaces so that the href stays valid.
    const QUrl manual = QUrl::fromLocalFile(HelpBaseAddress() + "index.html");
    // The translated text is escaped because the label reads rich text, where a '<' or '&' in a
    // translation would otherwise be taken as markup.
    lblHelpLink->setText("<a href=\"" + manual.toString(QUrl::FullyEncoded) + "\">" +
                         TranslateText("ABOUT_LBL_HELPINDEX").toHtmlEscaped() + "</a>");

    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFrameShadow(QFrame::Sunken);
    auto* texts = new QVBoxLayout;
    texts->addWidget(ProductName);
    texts->addWidget(Version);
    texts->addWidget(lblNotice);
    texts->addStretch();
    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    head->addWidget(ProgramIcon);
    // Stretch factor 1 gives any extra width to the text column, so the icon keeps its size.
    head->addLayout(texts, 1);
    auto* panel = new QVBoxLayout(Panel1);
    panel->addLayout(head);
    panel->addWidget(lblTerms);
    panel->addWidget(lblHelpLink);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Panel1);
    layout->addLayout(buttons);
    setMinimumWidth(400);
}

QString TAboutBox::VersionLine() {
    // QStringLiteral accepts only a string literal, so TOLVANE_VERSION must expand to one.
    return TranslateText("COMMON_LABEL_VERSION") + " " + QStringLiteral(TOLVANE_VERSION);
}

} // namespace tlv
