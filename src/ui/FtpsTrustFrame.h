#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/FtpSettings.h"
#include "ui/RetentionFrame.h"
#endif

#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;

namespace tlv {

struct TFtpsCertificate;

// The site editor's part in checking the FTP server's certificate over implicit TLS: the trust
// the site keeps (FTPSCertificateCheck, FTPSPublicKeyPin) and the user's changes to it, which
// are only ever made after the user has seen the certificate in question. It shows a note while
// the site accepts any certificate unchecked (sites stored before certificates were checked),
// with a button that asks its owner to fetch the certificate (CheckRequested), and says what
// OK will store. It reads the site's settings when loaded and never writes; its owner stores
// what ChangedSettings gives back and runs LocalizeForm when its own texts change. UI thread.
class TFtpsTrustFrame : public QWidget {
    Q_OBJECT
public:
    explicit TFtpsTrustFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // The trust of the site `siteID`. A site not stored yet (0) checks certificates, as every
    // site made from now on does. A database that cannot be read leaves the safe side: checked,
    // and nothing to store.
    void LoadSite(int32_t siteID);
    // Whether the editor's FTP connection uses implicit TLS: the note concerns only such a one.
    void SetTlsUsed(bool used);

    // The trust as the user left it; the editor's FTP test and certificate check go by it.
    const TFtpsTrust& Trust() const { return m_trust; }
    // The settings that differ from what was loaded, in the form to store. A new site always
    // stores its check, so that it never falls back to accepting any certificate.
    std::vector<TSiteSettingChange> ChangedSettings() const;

    // Shows `certificate`, as the check with Trust() judged it, over `parent` and offers what
    // fits: pinning its key when refused, checking from now on when it passes. True when the
    // user took the offer; the trust has changed then.
    bool Offer(QWidget* parent, const TFtpsCertificate& certificate);

signals:
    // The user asked to see the server's certificate ("Check it...").
    void CheckRequested();

private:
    void updateNote();

    TFtpsTrust m_loaded;
    TFtpsTrust m_trust;
    bool m_newSite = true;
    bool m_tlsUsed = false;

    QLabel* lblFtpsIcon;
    QLabel* lblFtpsNote;
    QPushButton* btnFtpsCheck;
};

} // namespace tlv
