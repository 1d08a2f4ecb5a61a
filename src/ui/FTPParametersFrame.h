#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/FtpCheck.h"
#include "model/SiteDefinition.h"
#include "ui/FTPProxySettingsForm.h"
#endif

#include <QWidget>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

class TLiveCheck;
class TSftpLoginFrame;

// The wizard's FTP page: the FTP or SFTP server that backups are downloaded from, left blank to
// skip downloading; checked by logging in before the wizard takes it. An SFTP server's host key
// is shown to the user, and only a key they trusted lets the check log in.
class TFTPParametersFrame : public QWidget {
    Q_OBJECT
public:
    explicit TFTPParametersFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // Starts the check with the boxes' current contents on a worker; Checked tells whether the
    // wizard may take the values, unless the check is cancelled first. A refusal has shown its
    // message by then.
    void CheckFTP();
    TLiveCheck& Check() const { return *m_check; }

    // The values of the last accepted check, into the new site's definition.
    void WriteDefinition(TKeltroSiteDefinition& definition) const;
    // The SFTP settings of the last accepted check (not Enabled: FTP), the host key the user
    // trusted with them.
    const TSftpSiteSettings& AcceptedSftp() const { return m_acceptedSftp; }

    void ProxyButtonClick();
    void cmbFTPProtocolChange();

signals:
    void Checked(bool accepted);

private:
    // What the last accepted check took; a refused check leaves them as they were.
    TCheckFTPOutcome m_accepted;
    TFTPProxyValues m_acceptedProxy;
    TSftpSiteSettings m_acceptedSftp;
    // The proxy dialog's values, for the next check.
    TFTPProxyValues m_proxy;
    TLiveCheck* m_check;
    QGridLayout* m_fields = nullptr;

    QLabel* StaticText1;
    QLabel* StaticText2;
    QLabel* StaticText3;
    QLabel* StaticText4;
    QLabel* lblProtocol;
    QComboBox* cmbFTPProtocol;
    QLabel* lblURL;
    QLineEdit* edtURL;
    QLabel* lblPort;
    QLineEdit* edtPort;
    QLabel* lblUsername;
    QLineEdit* edtUsername;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QPushButton* ProxyButton;
    TSftpLoginFrame* SftpLoginFrame;
    QLabel* OperationLabel;
};

} // namespace tlv
