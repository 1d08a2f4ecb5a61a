/*
 * Shows an FTPS server's certificate and asks whether to trust it: subject, issuer, validity,
 * fingerprint and public-key pin beside bold captions, with a verdict and an icon above them. Fill
 * stores the certificate's state in members and chooses the offer: verifying when the certificate
 * was verified or pinned, pinning the key otherwise. showVerdict builds every state-dependent text
 * from those members. It runs after both Fill and LocalizeForm, so a language change redraws the
 * verdict too. The layout itself comes from LayOutTrustPrompt.
 */
#include "ui/FtpsCertificateForm.h"

#include "core/Text.h"
#include "download/FtpsCertificate.h"
#include "storage/Translate.h"
#include "ui/TrustPrompt.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace tlv {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Subjects and issuers can be long: they wrap.
QLabel* valueLabel(QWidget* parent, const char* name) {
    QLabel* label = NewSelectableValue(parent, name);
    label->setWordWrap(true);
    return label;
}

// A fingerprint is one long word of 95 characters: zero-width spaces after its colons let it
// wrap rather than widen the window. (A key's pin, at 52, fits and stays whole.)
QString breakable(const std::string& text) {
    QString result;
    // Example: "AB:CD:EF" becomes "AB:", a zero-width space, "CD:", another, then "EF"; it reads
    // the same but may wrap after any colon.
    for (const QChar c : qtext(text)) {
        result += c;
        if (c == ':')
            result += QChar(0x200B);
    }
    return result;
}

} // namespace

TFtpsCertificateForm::TFtpsCertificateForm(QWidget* parent)
    : QDialog(parent), lblVerdictIcon(new QLabel(this)), lblVerdict(new QLabel(this)),
      LabelSubject(NewBoldCaption(this, "LabelSubject")), lblSubject(valueLabel(this, "lblSubject")),
      LabelIssuer(NewBoldCaption(this, "LabelIssuer")), lblIssuer(valueLabel(this, "lblIssuer")),
      LabelValidity(NewBoldCaption(this, "LabelValidity")),
      lblValidity(valueLabel(this, "lblValidity")),
      LabelFingerprint(NewBoldCaption(this, "LabelFingerprint")),
      lblFingerprint(valueLabel(this, "lblFingerprint")),
      LabelPublicKey(NewBoldCaption(this, "LabelPublicKey")),
      lblPublicKey(valueLabel(this, "lblPublicKey")), LabelQuestion(new QLabel(this)),
      ButtonTrust(new QPushButton(this)), ButtonCancel(new QPushButton(this)) {
    setObjectName("FtpsCertificateForm");
    LayOutTrustPrompt(*this, lblVerdictIcon, lblVerdict,
                      {{LabelSubject, lblSubject},
                       {LabelIssuer, lblIssuer},
                       {LabelValidity, lblValidity},
                       {LabelFingerprint, lblFingerprint},
                       {LabelPublicKey, lblPublicKey}},
                      LabelQuestion, ButtonTrust, ButtonCancel);
    // Localizing here gives the captions text before Fill; showVerdict then runs on the members'
    // default values.
    LocalizeForm();
}

void TFtpsCertificateForm::LocalizeForm() {
    setWindowTitle(TranslateText("FTPS_CERTFORMCAPTION"));
    LabelSubject->setText(TranslateText("LBL_SUBJECT"));
    LabelIssuer->setText(TranslateText("LBL_ISSUER"));
    LabelValidity->setText(TranslateText("FTPS_LBL_VALIDITY"));
    LabelFingerprint->setText(TranslateText("FTPS_LBL_FINGERPRINT"));
    LabelPublicKey->setText(TranslateText("FTPS_LBL_PUBLICKEY"));
    ButtonCancel->setText(TranslateText("BUTTON_CANCEL"));
    // The verdict, validity, question and button texts depend on the certificate, so they are
    // rebuilt from the stored state in the new language.
    showVerdict();
}

void TFtpsCertificateForm::Fill(const TFtpsCertificate& certificate, bool pinSet) {
    m_verified = certificate.Verified;
    m_pinned = certificate.Pinned;
    m_pinSet = pinSet;
    m_verifyError = certificate.VerifyError;
    m_notBefore = certificate.NotBefore;
    m_notAfter = certificate.NotAfter;
    // A certificate that is verified or matches the pin gets the Verify offer; one that is neither
    // is only offered a key pin.
    m_offer = m_verified || m_pinned ? TOffer::Verify : TOffer::PinKey;
    lblSubject->setText(qtext(certificate.Subject));
    lblIssuer->setText(qtext(certificate.Issuer));
    lblFingerprint->setText(breakable(certificate.Fingerprint));
    lblPublicKey->setText(qtext(certificate.PublicKeyPin));
    showVerdict();
}

void TFtpsCertificateForm::showVerdict() {
    // Built here rather than in Fill so the validity line follows the current language.
    lblValidity->setText(
        qtext(FormatTemplate(Translate("FTPS_TXT_VALIDITY"), {m_notBefore, m_notAfter})));
    QString verdict;
    if (m_offer == TOffer::PinKey) {
        // An empty verify error is shown as "?" in the template.
        verdict = qtext(FormatTemplate(Translate("FTPS_TXT_REFUSED"),
                                       {m_verifyError.empty() ? "?" : m_verifyError}));
        // A key other than the pinned one may be the server's new key, or another server.
        if (m_pinSet)
            verdict += '\n' + TranslateText("FTPS_TXT_NOTPINNED");
    } else {
        // Within the Verify offer, a verified certificate gets the verified wording even when it
        // is also pinned.
        verdict = TranslateText(m_verified ? "FTPS_TXT_VERIFIED" : "FTPS_TXT_PINNED");
    }
    lblVerdict->setText(verdict);
    const bool refused = m_offer == TOffer::PinKey;
    // The icon size comes from the style's message-box icon metric, so it matches the platform's
    // message boxes.
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    lblVerdictIcon->setPixmap(style()
                          ->standardIcon(refused ? QStyle::SP_MessageBoxWarning
                                                 : QStyle::SP_MessageBoxInformation,
                                         nullptr, this)
                          .pixmap(size, size));
    // The question and the trust button follow the same refused flag as the icon, so the three
    // never disagree.
    LabelQuestion->setText(TranslateText(refused ? "FTPS_LBL_ASKPIN" : "FTPS_LBL_ASKVERIFY"));
    ButtonTrust->setText(TranslateText(refused ? "FTPS_BTN_TRUSTKEY" : "FTPS_BTN_VERIFY"));
}

} // namespace tlv
