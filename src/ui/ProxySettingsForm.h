#pragma once


#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

struct TKeltroSiteDefinition;

class TUpDownEdit;

// A site's HTTP proxy: the five values the proxy dialog exchanges.
struct THTTPProxyValues {
    std::string Host; // empty: no proxy
    int32_t Port = 0;
    bool BasicAuthentication = false;
    std::string Username;
    std::string Password;

    static THTTPProxyValues FromDefinition(const TKeltroSiteDefinition& definition);
    void StoreInto(TKeltroSiteDefinition& definition) const;
};

// "Proxy Settings": edits Values. The opener fills Values, runs exec(), and takes Values back
// only when it returned Accepted; Cancel leaves them as they were.
class TProxySettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TProxySettingsForm(QWidget* parent);

    THTTPProxyValues Values;

    // The port typed when it is a whole number, else 8080, the usual proxy port.
    void OKButtonClick();

protected:
    // Values into the controls (FormShow).
    void showEvent(QShowEvent* event) override;

private:
    QLabel* lblProxyHost;
    QLineEdit* edtProxyHost;
    QLabel* lblProxyPort;
    TUpDownEdit* edtProxyPort;
    QCheckBox* chkBasicAuthentication;
    QLabel* lblProxyUser;
    QLineEdit* edtProxyUser;
    QLabel* lblProxyPass;
    QLineEdit* edtProxyPass;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

} // namespace tlv
