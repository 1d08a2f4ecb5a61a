#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "model/SiteDefinition.h"
#include "remote/ConnectionProbe.h"
#endif

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

class TLiveCheck;

// The wizard's first page: the site's name, address and login, checked against the site (the
// connection probe) before the wizard goes on.
class TConnectFrame : public QWidget {
    Q_OBJECT
public:
    explicit TConnectFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // Starts the probe with the boxes' current contents on a worker; Validated tells the
    // outcome unless the check is cancelled first. A failing step has shown its message by then.
    void Validate();
    TLiveCheck& Check() const { return *m_check; }

    // The page's values after a passed Validate, into the new site's definition.
    void WriteDefinition(TKeltroSiteDefinition& definition) const;

    void ProxyButtonClick();

signals:
    void Validated(bool passed);

private:
    void showOperation(const std::string& key);

    // The proxy values and the results of the last finished run.
    TConnectionProbe m_probe;
    TLiveCheck* m_check;

    QLabel* StaticText1;
    QLabel* StaticText2;
    QLabel* StaticText3;
    QLabel* StaticText4;
    QLabel* lblSiteName;
    QLineEdit* edtSiteName;
    QLabel* lblURL;
    QLineEdit* edtURL;
    QLabel* lblUsername;
    QLineEdit* edtUsername;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QPushButton* ProxyButton;
    QLabel* OperationLabel;
};

} // namespace tlv
