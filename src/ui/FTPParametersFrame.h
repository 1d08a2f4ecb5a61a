#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/FtpCheck.h"
#include "model/SiteDefinition.h"
#include "ui/FTPProxySettingsForm.h"
#endif

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

class TLiveCheck;

// The wizard's FTP page: the FTP server that backups are downloaded from, left blank to skip
// downloading; checked by logging in before the wizard takes it.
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

    void ProxyButtonClick();

signals:
    void Checked(bool accepted);

private:
    // What the last accepted check took; a refused check leaves them as they were.
    TCheckFTPOutcome m_accepted;
    TFTPProxyValues m_acceptedProxy;
    // The proxy dialog's values, for the next check.
    TFTPProxyValues m_proxy;
    TLiveCheck* m_check;

    QLabel* StaticText1;
    QLabel* StaticText2;
    QLabel* StaticText3;
    QLabel* StaticText4;
    QLabel* lblURL;
    QLineEdit* edtURL;
    QLabel* lblPort;
    QLineEdit* edtPort;
    QLabel* lblUsername;
    QLineEdit* edtUsername;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QPushButton* ProxyButton;
    QLabel* OperationLabel;
};

} // namespace tlv
