/*
 * Builds the certificate trust dialog: bold captions over copyable value fields, a scrolling box
 * for the signature, and a Yes/No row whose buttons end exec() with Accepted or Rejected. The
 * constructor creates every widget in its initializer list, names them, links each caption to its
 * field and stacks them all in one vertical layout. LocalizeForm sets every caption from the
 * translation table and can run again after a language change. Fill only writes the five value
 * widgets, so callers fill the form before exec() and the captions stay untouched.
 */
#include "ui/CertificateDisplayForm.h"

#include "remote/CertificateInfo.h"
#include "ui/TrustPrompt.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlv {

namespace {
// The user compares these texts with what the site's host told them, so they can be copied.
QLabel* valueLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel("XXXXX", parent);
    label->setObjectName(name);
    // Only selection flags are set, so the label stays read-only, and wrapping keeps a long
    // subject or issuer from widening the dialog.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    return label;
}
} // namespace

// Members are initialized in declaration order, which this list follows, and each widget is
// parented to the dialog so Qt deletes it with the dialog.
TCertificateDisplayForm::TCertificateDisplayForm(QWidget* parent)
    : QDialog(parent), LabelCertificateSignature(NewBoldCaption(this, "LabelCertificateSignature")),
      lblSignature(new QPlainTextEdit("XXXXX", this)), LabelMD5(NewBoldCaption(this, "LabelMD5")),
      lblFingerprint(valueLabel(this, "lblFingerprint")),
      LabelSubject(NewBoldCaption(this, "LabelSubject")), lblSubject(valueLabel(this, "lblSubject")),
      LabelIssuer(NewBoldCaption(this, "LabelIssuer")), lblIssuer(valueLabel(this, "lblIssuer")),
      LabelSerialNumber(NewBoldCaption(this, "LabelSerialNumber")),
      lblSerialNumber(valueLabel(this, "lblSerialNumber")), LabelDoYouTrust(new QLabel(this)),
      ButtonYes(new QPushButton(this)), ButtonNo(new QPushButton(this)) {
    setObjectName("CertificateDisplayForm");
    // Removes the context-help button from the title bar, which this dialog does not use.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    lblSignature->setObjectName("lblSignature");
    lblSignature->setReadOnly(true);
    // The signature is one long unbroken text: it is not wrapped, and both scroll bars stay
    // visible so the box keeps the same size whatever it holds.
    lblSignature->setLineWrapMode(QPlainTextEdit::NoWrap);
    lblSignature->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lblSignature->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The height is fixed at three text lines plus a constant margin, so a long signature scrolls
    // inside the box instead of growing the dialog.
    lblSignature->setFixedHeight(lblSignature->fontMetrics().lineSpacing() * 3 + 30);
    // Buddies give each caption's mnemonic, once the translated text carries one, a field to move
    // focus to.
    LabelCertificateSignature->setBuddy(lblSignature);
    LabelMD5->setBuddy(lblFingerprint);
    LabelSubject->setBuddy(lblSubject);
    LabelIssuer->setBuddy(lblIssuer);
    LabelSerialNumber->setBuddy(lblSerialNumber);
    LabelDoYouTrust->setObjectName("LabelDoYouTrust");
    ButtonYes->setObjectName("ButtonYes");
    // As the default button, Yes is pressed by Enter.
    ButtonYes->setDefault(true);
    ButtonNo->setObjectName("ButtonNo");

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* buttons = new QHBoxLayout;
    // With stretch 1 the question takes the spare width and pushes both buttons to the right edge.
    buttons->addWidget(LabelDoYouTrust, 1);
    buttons->addWidget(ButtonYes);
    buttons->addWidget(ButtonNo);
    auto* layout = new QVBoxLayout(this);
    for (QWidget* widget : std::initializer_list<QWidget*>{
             LabelCertificateSignature, lblSignature, LabelMD5, lblFingerprint, LabelSubject,
             lblSubject, LabelIssuer, lblIssuer, LabelSerialNumber, lblSerialNumber, line})
        layout->addWidget(widget);
    layout->addLayout(buttons);
    setMinimumWidth(446);

    // Closing the window also ends exec() through reject, so only Yes yields Accepted.
    connect(ButtonYes, &QPushButton::clicked, this, &QDialog::accept);
    connect(ButtonNo, &QPushButton::clicked, this, &QDialog::reject);
    // Called once here so the dialog has captions before it is first shown.
    LocalizeForm();
}

void TCertificateDisplayForm::LocalizeForm() {
    setWindowTitle(TranslateText("CERTFORMCAPTION"));
    LabelCertificateSignature->setText(TranslateText("LBL_CERTIFICATESIGNATURE"));
    LabelMD5->setText(TranslateText("LBL_MD5"));
    LabelSubject->setText(TranslateText("LBL_SUBJECT"));
    LabelIssuer->setText(TranslateText("LBL_ISSUER"));
    LabelSerialNumber->setText(TranslateText("LBL_SERIALNUMBER"));
    LabelDoYouTrust->setText(TranslateText("LBL_DOYOUTRUST"));
    ButtonYes->setText(TranslateText("BUTTON_YES"));
    ButtonNo->setText(TranslateText("BUTTON_NO"));
}

void TCertificateDisplayForm::Fill(const TCertificateInfo& certificate) {
    // The signature goes to the plain-text box and the other four texts go to labels;
    // fromStdString reads each std::string as UTF-8.
    lblSignature->setPlainText(QString::fromStdString(certificate.Signature));
    lblFingerprint->setText(QString::fromStdString(certificate.Fingerprint));
    lblSubject->setText(QString::fromStdString(certificate.Subject));
    lblIssuer->setText(QString::fromStdString(certificate.Issuer));
    lblSerialNumber->setText(QString::fromStdString(certificate.SerialNumber));
}

} // namespace tlv
