#pragma once

#include "ui/Localizable.h"

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace tlv {

class TKeltroSite;
struct TSftpHostKeyRefusal;

// "SFTP Server's Host Key": the fingerprint of a host key that a site does not trust (yet), in
// the style of the certificate window, with the one step that fits it: trust it for the site. A
// key that replaced a trusted one is shown as a warning naming both fingerprints. exec() gives
// QDialog::Accepted when the user trusts it; anything else, closing the window included, means
// no. The window stores nothing itself. UI thread.
class TSftpHostKeyForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    explicit TSftpHostKeyForm(QWidget* parent);

    void LocalizeForm() override;
    void Fill(const TSftpHostKeyRefusal& refusal);

    // Shows `refusal` over `parent`; true when the user trusts its key.
    static bool Ask(QWidget* parent, const TSftpHostKeyRefusal& refusal);

private:
    void showVerdict();

    std::string m_offered;
    std::string m_previous;

    QLabel* lblVerdictIcon;
    QLabel* lblVerdict;
    QLabel* LabelFingerprint;
    QLabel* lblFingerprint;
    QLabel* LabelPrevious;
    QLabel* lblPrevious;
    QLabel* LabelQuestion;
    QPushButton* ButtonTrust;
    QPushButton* ButtonCancel;
};

// The host key that the last download of `site` failed on, while the site still does not trust
// it (Previous: the key it trusts now); nullopt otherwise. Reads the site's settings only when
// such a download failed. UI thread.
std::optional<TSftpHostKeyRefusal> PendingHostKey(const TKeltroSite& site);
// "Review the server's key...": shows PendingHostKey of the site `siteID` over `parent` and
// stores it as trusted when the user says so; true then. A failure to store is shown.
bool ReviewPendingHostKey(QWidget* parent, int32_t siteID);

} // namespace tlv
