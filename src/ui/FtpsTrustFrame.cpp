/*
 * Keeps two copies of the site's FTPS trust: m_loaded, as LoadSite read it, and m_trust, which
 * after loading only Offer changes, and only once the user accepts the certificate dialog.
 * ChangedSettings compares the two to produce the settings to store, each passed through the
 * site-setting validator. updateNote compares the same pair to choose the note, the warning icon
 * and the check button. The constructor runs LoadSite(0), so a fresh frame acts as a new site
 * until its owner loads a real one, and every change of state ends in updateNote so the note never
 * lags behind m_trust.
 */
#include "ui/FtpsTrustFrame.h"

#include "download/FtpsCertificate.h"
#include "sites/SiteSettingNames.h"
#include "storage/DatabaseConnection.h"
#include "ui/FtpsCertificateForm.h"
#include "ui/Localizable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace tlv {

namespace {

// Precondition: `key` must name a known site setting, since the lookup's result is dereferenced
// directly; both callers pass the frame's own setting constants.
std::string validated(const char* key, const std::string& value) {
    return ValidateSiteSetting(*FindSiteSettingName(key), value);
}

} // namespace

TFtpsTrustFrame::TFtpsTrustFrame(QWidget* parent)
    : QWidget(parent), lblFtpsIcon(new QLabel(this)), lblFtpsNote(new QLabel(this)),
      btnFtpsCheck(new QPushButton(this)) {
    setObjectName("FtpsTrustFrame");
    lblFtpsIcon->setObjectName("lblFtpsIcon");
    lblFtpsNote->setObjectName("lblFtpsNote");
    lblFtpsNote->setWordWrap(true);
    lblFtpsNote->setTextFormat(Qt::PlainText);
    btnFtpsCheck->setObjectName("btnFtpsCheck");
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    lblFtpsIcon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(size, size));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lblFtpsIcon);
    layout->addWidget(lblFtpsNote, 1);
    layout->addWidget(btnFtpsCheck);
    connect(btnFtpsCheck, &QPushButton::clicked, this, &TFtpsTrustFrame::CheckRequested);
    LocalizeForm();
    // Puts the frame in the new-site state, check set to Verify, until the owner loads a stored
    // site.
    LoadSite(0);
}

void TFtpsTrustFrame::LocalizeForm() {
    btnFtpsCheck->setText(TranslateText("FTPS_BTN_CHECK"));
    updateNote();
}

void TFtpsTrustFrame::LoadSite(int32_t siteID) {
    m_newSite = siteID == 0;
    m_loaded = {};
    m_trust = {};
    if (m_newSite) {
        m_trust.Check = TFtpsCertificateCheck::Verify;
    } else {
        try {
            m_loaded = ReadFtpsTrust(DatabaseConnection(), siteID);
            m_trust = m_loaded;
        } catch (const std::exception&) {
            // The Retention tab says why the site's records cannot be read; here the site's
            // FTP test merely stays on the safe side.
            m_loaded.Check = m_trust.Check = TFtpsCertificateCheck::Verify;
        }
    }
    updateNote();
}

void TFtpsTrustFrame::SetTlsUsed(bool used) {
    m_tlsUsed = used;
    updateNote();
}

std::vector<TSiteSettingChange> TFtpsTrustFrame::ChangedSettings() const {
    std::vector<TSiteSettingChange> changes;
    // A new site stores its check even when it is still the default: LoadSite(0) followed by no
    // Offer still yields a check change with the Verify name.
    if (m_newSite || m_trust.Check != m_loaded.Check)
        changes.push_back({kFtpsCertificateCheckSetting,
                           validated(kFtpsCertificateCheckSetting,
                                     FtpsCertificateCheckName(m_trust.Check))});
    // Compared with what was loaded, not with empty, so a pin that Offer replaced is stored; on a
    // new site an unpinned trust matches the empty loaded pin and nothing is stored.
    if (m_trust.PublicKeyPin != m_loaded.PublicKeyPin)
        changes.push_back({kFtpsPublicKeyPinSetting,
                           validated(kFtpsPublicKeyPinSetting, m_trust.PublicKeyPin)});
    return changes;
}

bool TFtpsTrustFrame::Offer(QWidget* parent, const TFtpsCertificate& certificate) {
    TFtpsCertificateForm form(parent);
    // The form is told whether a pin exists, so it can present a refused certificate's key as
    // different from the pinned one.
    form.Fill(certificate, !m_trust.PublicKeyPin.empty());
    if (form.exec() != QDialog::Accepted)
        return false;
    // The key seen replaces any pinned before: a server whose key changed no longer holds the
    // old one, and keeping it would let a certificate with that key pass unseen.
    if (form.Offer() == TFtpsCertificateForm::TOffer::PinKey)
        m_trust.PublicKeyPin = certificate.PublicKeyPin;
    // Both offers end in Verify, so pinning a key also moves a site that accepted anything to
    // checking.
    m_trust.Check = TFtpsCertificateCheck::Verify;
    updateNote();
    return true;
}

void TFtpsTrustFrame::updateNote() {
    const char* note = nullptr;
    bool warn = false;
    // Order matters: Accept gets the warning with icon and button; otherwise a new non-empty pin
    // announces pinning; otherwise a stored site loaded as Accept, now checking, announces the
    // switch.
    if (m_tlsUsed) {
        if (m_trust.Check == TFtpsCertificateCheck::Accept) {
            note = "FTPS_LBL_UNCHECKED";
            warn = true;
        } else if (m_trust.PublicKeyPin != m_loaded.PublicKeyPin &&
                   !m_trust.PublicKeyPin.empty()) {
            note = "FTPS_LBL_WILLPIN";
        } else if (m_loaded.Check == TFtpsCertificateCheck::Accept && !m_newSite) {
            note = "FTPS_LBL_WILLVERIFY";
        }
    }
    lblFtpsNote->setText(note ? TranslateText(note) : QString());
    lblFtpsIcon->setVisible(warn);
    btnFtpsCheck->setVisible(warn);
    // With TLS off, or none of the cases above, the whole frame hides rather than leaving an empty
    // row.
    setVisible(note != nullptr);
}

} // namespace tlv
