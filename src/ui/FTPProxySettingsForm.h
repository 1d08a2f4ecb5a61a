#pragma once

#include "model/FtpProxyType.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

struct TKeltroSiteDefinition;

// A site's FTP proxy: the five values the FTP proxy dialog exchanges.
struct TFTPProxyValues {
    std::string Host;
    int32_t Port = 0;
    TFTPProxyType Type = TFTPProxyType::NoProxy;
    std::string Username;
    std::string Password;

    static TFTPProxyValues FromDefinition(const TKeltroSiteDefinition& definition);
    void StoreInto(TKeltroSiteDefinition& definition) const;
};

// Fills a list with the captions of the proxy types a user may choose, in FPType order
// (position = FPType, 0 to 8); the custom type 9 is not offered.
void FillProxyTypeList(QComboBox* list);

// "FTP Proxy Settings": edits Values. The opener fills Values, runs exec(), and takes Values
// back only when it returned Accepted; Cancel leaves them as they were.
class TFTPProxySettingsForm : public QDialog {
    Q_OBJECT
public:
    explicit TFTPProxySettingsForm(QWidget* parent);

    TFTPProxyValues Values;

    // The port typed when it is a whole number, else 8080; the type is the list position.
    void OKButtonClick();

protected:
    // Values into the controls (FormShow); a type the list does not offer leaves its selection.
    void showEvent(QShowEvent* event) override;

private:
    QLabel* lblFPHost;
    QLineEdit* edtFPHost;
    QLabel* lblFPPort;
    QLineEdit* edtFPPort;
    QLabel* lblFPType;
    QComboBox* cmbFPType;
    QLabel* lblFPUser;
    QLineEdit* edtFPUser;
    QLabel* lblFPPass;
    QLineEdit* edtFPPass;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

} // namespace tlv
