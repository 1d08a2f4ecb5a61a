/*
 * Converts a site definition's FTP proxy fields to and from TFTPProxyValues and runs the dialog
 * that edits them. The opener sets Values, and showEvent copies them into the boxes each time the
 * dialog appears. OK copies the boxes back into Values before accepting, while Cancel only
 * rejects. The proxy type travels as the combo's row index, matching the order in which
 * FillProxyTypeList adds the captions.
 */
#include "ui/FTPProxySettingsForm.h"

#include "core/Convert.h"
#include "model/SiteDefinition.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace tlv {

namespace {
// What an unreadable port text becomes, as in the HTTP proxy dialog.
constexpr int kDefaultProxyPort = 8080;
} // namespace

TFTPProxyValues TFTPProxyValues::FromDefinition(const TKeltroSiteDefinition& definition) {
    // The braced list must follow the struct's field order (Host, Port, Type, Username, Password),
    // or values land in the wrong fields.
    return {definition.FPHost, definition.FPPort, definition.FPType, definition.FPUserName,
            definition.FPPassword};
}

void TFTPProxyValues::StoreInto(TKeltroSiteDefinition& definition) const {
    definition.FPHost = Host;
    definition.FPPort = Port;
    definition.FPType = Type;
    definition.FPUserName = Username;
    definition.FPPassword = Password;
}

void FillProxyTypeList(QComboBox* list) {
    // The wording of the FTP client's login schemes; not translated, as the commands are not.
    static const char* const kCaptions[] = {
        "No proxy",
        "Send command USER user@hostname - USER after login",
        "Send command SITE (with logon)",
        "Send command OPEN",
        "USER user@firewalluser@hostname / PASS pass@firewallpass",
        "First firewall USER/PASS, then target host USER/PASS.",
        "USER hostuserId@hostname firewallUsername",
        "Novell BorderManager Proxy",
        "HTTP Proxy with FTP support",
    };
    // Cleared first so a refill never appends a second set; row i stands for FPType value i.
    list->clear();
    for (const char* caption : kCaptions)
        list->addItem(caption);
    // Row 0, "No proxy", stays selected until showEvent picks the stored type.
    list->setCurrentIndex(0);
}

TFTPProxySettingsForm::TFTPProxySettingsForm(QWidget* parent)
    : QDialog(parent), lblFPHost(new QLabel("FTP Proxy host", this)),
      edtFPHost(new QLineEdit(this)), lblFPPort(new QLabel("Port", this)),
      edtFPPort(new QLineEdit("0", this)), lblFPType(new QLabel("Proxy Type", this)),
      cmbFPType(new QComboBox(this)), lblFPUser(new QLabel("&Username", this)),
      edtFPUser(new QLineEdit(this)), lblFPPass(new QLabel("&Password", this)),
      edtFPPass(new QLineEdit(this)), OKButton(new QPushButton("&OK", this)),
      CancelButton(new QPushButton("&Cancel", this)) {
    setObjectName("FTPProxySettingsForm");
    setWindowTitle("FTP Proxy Settings");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    edtFPHost->setObjectName("edtFPHost");
    edtFPPort->setObjectName("edtFPPort");
    cmbFPType->setObjectName("cmbFPType");
    FillProxyTypeList(cmbFPType);
    edtFPUser->setObjectName("edtFPUser");
    edtFPPass->setObjectName("edtFPPass");
    edtFPPass->setEchoMode(QLineEdit::Password);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton->setObjectName("CancelButton");

    // A label whose text has a mnemonic, such as "&Username", moves focus to its box.
    for (auto [label, edit] : {std::pair<QLabel*, QWidget*>{lblFPHost, edtFPHost},
                               {lblFPPort, edtFPPort},
                               {lblFPType, cmbFPType},
                               {lblFPUser, edtFPUser},
                               {lblFPPass, edtFPPass}})
        label->setBuddy(edit);
    auto* form = new QFormLayout;
    form->addRow(lblFPHost, edtFPHost);
    form->addRow(lblFPPort, edtFPPort);
    form->addRow(lblFPType, cmbFPType);
    form->addRow(lblFPUser, edtFPUser);
    form->addRow(lblFPPass, edtFPPass);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(390);

    connect(OKButton, &QPushButton::clicked, this, &TFTPProxySettingsForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TFTPProxySettingsForm::showEvent(QShowEvent* event) {
    // Filled on every show rather than in the constructor, because the opener sets Values after
    // construction and before exec.
    edtFPHost->setText(QString::fromStdString(Values.Host));
    edtFPUser->setText(QString::fromStdString(Values.Username));
    edtFPPass->setText(QString::fromStdString(Values.Password));
    const int type = static_cast<int>(Values.Type);
    // A stored type at or past the list's count, such as the custom type 9 against nine rows,
    // keeps the current row instead of clearing the selection.
    if (type < cmbFPType->count())
        cmbFPType->setCurrentIndex(type);
    edtFPPort->setText(QString::number(Values.Port));
    QDialog::showEvent(event);
}

void TFTPProxySettingsForm::OKButtonClick() {
    Values.Host = edtFPHost->text().toStdString();
    // Example: "2121" gives 2121, while "" or "abc" gives 8080.
    if (!TryStrToInt(edtFPPort->text().toStdString(), Values.Port))
        Values.Port = kDefaultProxyPort;
    Values.Username = edtFPUser->text().toStdString();
    Values.Password = edtFPPass->text().toStdString();
    // The row index is taken as the type value, which relies on FillProxyTypeList's caption order.
    Values.Type = static_cast<TFTPProxyType>(cmbFPType->currentIndex());
    accept();
}

} // namespace tlv
