#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/SftpSiteSettings.h"
#include "ui/RetentionFrame.h"
#endif

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

// The protocol choice of a site's download server (FTP, FTP over implicit TLS, SFTP) as a combo
// box whose entries carry the protocol. The wizard leaves out TLS: its check speaks plain FTP
// or SFTP only. Filling it again (another language) keeps the choice.
void FillProtocolChoice(QComboBox* box, bool withTls);
TDownloadProtocol ChosenProtocol(const QComboBox* box);
void ChooseProtocol(QComboBox* box, TDownloadProtocol protocol);
// 21, 990 or 22.
int StandardPort(TDownloadProtocol protocol);
// The port to show once the choice became `protocol`: a protocol's standard port follows the
// choice, a port the user typed stays.
int FollowingPort(int port, TDownloadProtocol protocol);

// The settings to store for a site's SFTP access `now` where `loaded` was stored (`newSite`:
// nothing was), in the form to store: those that differ, for a new site those set. Not Enabled
// (FTP chosen): only the protocol; the SSH settings stay as they were, unused, for a way back.
// Raises EConvertError naming the setting when one does not read.
std::vector<TSiteSettingChange> SftpSettingChanges(const TSftpSiteSettings& now,
                                                   const TSftpSiteSettings& loaded, bool newSite);

// The SFTP login of a site, for the wizard's FTP page and the site editor: by password (the
// FTP password box of its owner), by a private key file with its passphrase, or by the keys of
// the ssh-agent; in the editor also the host key the site trusts, with "Forget" so that the
// next connection asks again. A host key is only ever trusted after the user has seen its
// fingerprint (Offer). The frame reads the site's settings when loaded and never writes; its
// owner stores what ChangedSettings gives back. UI thread.
class TSftpLoginFrame : public QWidget {
    Q_OBJECT
public:
    enum class TAuth { Password, KeyFile, Agent };

    // `showHostKey`: the editor's line with the trusted host key.
    TSftpLoginFrame(QWidget* parent, bool showHostKey);

    void LocalizeForm();
    // The width its captions need, and the width to give them, so that its boxes line up with
    // those of the owner's grid above and below (the captions change with the language).
    int LabelWidth() const;
    void SetLabelWidth(int width);

    // The values to show, and what ChangedSettings compares with; `newSite`: nothing stored
    // yet, so that everything set counts as changed.
    void Load(const TSftpSiteSettings& settings, bool newSite);
    // The stored settings of the site `siteID` (0: a new site, nothing stored). A database that
    // cannot be read leaves the boxes empty and nothing to compare with.
    void LoadSite(int32_t siteID);

    // The login and trusted host key as the boxes hold them, Enabled as given: a key file and
    // passphrase only with key file login, the agent only with agent login.
    TSftpSiteSettings Settings(bool enabled) const;
    // The settings as loaded (Enabled: the site downloads by SFTP).
    const TSftpSiteSettings& Loaded() const { return m_loaded; }
    TAuth Auth() const;
    void SetAuth(TAuth auth);

    // Shows the host key that was refused over `parent`; when the user trusts it, it becomes
    // the trusted one (stored with the owner's other settings) and true is returned.
    bool Offer(QWidget* parent, const TSftpHostKeyRefusal& refusal);
    // Forgets the trusted host key: the next connection asks again.
    void ForgetHostKey();

    // SftpSettingChanges of what the boxes hold against what was loaded.
    std::vector<TSiteSettingChange> ChangedSettings(bool sftpChosen) const;
    // The box that holds what cannot be used for an SFTP login, and the message that says so;
    // nullopt when all can.
    std::optional<std::pair<QWidget*, QString>> BadSetting() const;

    void btnSSHKeyFileClick();

private:
    void authChanged();
    void showHostKey();

    TSftpSiteSettings m_loaded;
    bool m_newSite = true;
    std::string m_hostKey;
    bool m_showHostKey;
    QGridLayout* m_grid;

    QLabel* lblSSHAuth;
    QComboBox* cmbSSHAuth;
    QLabel* lblSSHKeyFile;
    QLineEdit* edtSSHKeyFile;
    QPushButton* btnSSHKeyFile;
    QLabel* lblSSHKeyPassphrase;
    QLineEdit* edtSSHKeyPassphrase;
    QLabel* lblSSHHostKey;
    QLineEdit* edtSSHHostKey;
    QPushButton* btnSSHForgetHostKey;
};

} // namespace tlv
