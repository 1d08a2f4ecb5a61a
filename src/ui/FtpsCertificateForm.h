#pragma once

#include "ui/Localizable.h"

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

namespace tlv {

struct TFtpsCertificate;

// "FTP Server Certificate": the certificate an FTP server presented over implicit TLS, with the
// verdict of the site's check on it, and the one step of trust that fits it. A certificate the
// check refused can have its public key pinned for the site; one that passes (or whose key is
// pinned already) can be checked from now on. exec() gives QDialog::Accepted for that step;
// anything else, closing the window included, means no. UI thread.
class TFtpsCertificateForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    enum class TOffer {
        PinKey, // the check refuses it: trust its key for the site
        Verify, // the check passes it: check certificates from now on
    };

    explicit TFtpsCertificateForm(QWidget* parent);

    void LocalizeForm() override;
    // `pinSet`: the site pins a key already; a refused certificate's key is then not that one.
    void Fill(const TFtpsCertificate& certificate, bool pinSet);
    TOffer Offer() const { return m_offer; }

private:
    // The verdict in the current language.
    void showVerdict();

    TOffer m_offer = TOffer::PinKey;
    bool m_verified = false;
    bool m_pinned = false;
    bool m_pinSet = false;
    std::string m_verifyError;
    std::string m_notBefore;
    std::string m_notAfter;

    QLabel* lblVerdictIcon;
    QLabel* lblVerdict;
    QLabel* LabelSubject;
    QLabel* lblSubject;
    QLabel* LabelIssuer;
    QLabel* lblIssuer;
    QLabel* LabelValidity;
    QLabel* lblValidity;
    QLabel* LabelFingerprint;
    QLabel* lblFingerprint;
    QLabel* LabelPublicKey;
    QLabel* lblPublicKey;
    QLabel* LabelQuestion;
    QPushButton* ButtonTrust;
    QPushButton* ButtonCancel;
};

} // namespace tlv
