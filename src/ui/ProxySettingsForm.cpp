/*
 * Lets the user edit a site's HTTP proxy: host, port, whether to use basic authentication, user
 * name and password. THTTPProxyValues copies these five fields out of and into a site definition.
 * The dialog puts Values into the controls each time it is shown and writes the controls back into
 * Values only when OK is pressed, so the opener reads Values after exec() returns Accepted.
 */
#include "ui/ProxySettingsForm.h"

#include "core/Convert.h"
#include "model/SiteDefinition.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace tlv {

namespace {
// What an unreadable port text becomes: the usual port of an HTTP proxy.
constexpr int kDefaultProxyPort = 8080;
// The port box's upper bound, the largest TCP port number.
constexpr int kMaxPort = 65535;
} // namespace

THTTPProxyValues THTTPProxyValues::FromDefinition(const TKeltroSiteDefinition& definition) {
    return {definition.ProxyServer, definition.ProxyPort, definition.BasicAuthentication,
            definition.ProxyUsername, definition.ProxyPassword};
}

// Copies every field back, the credentials included, whether or not basic authentication is on.
void THTTPProxyValues::StoreInto(TKeltroSiteDefinition& definition) const {
    definition.ProxyServer = Host;
    definition.ProxyPort = Port;
    definition.BasicAuthentication = BasicAuthentication;
    definition.ProxyUsername = Username;
    definition.ProxyPassword = Password;
}

TProxySettingsForm::TProxySettingsForm(QWidget* parent)
    : QDialog(parent), lblProxyHost(new QLabel("Proxy server host", this)),
      edtProxyHost(new QLineEdit(this)), lblProxyPort(new QLabel("Port", this)),
      edtProxyPort(new TUpDownEdit(0, kMaxPort, this)),
      chkBasicAuthentication(new QCheckBox("Use basic authentication", this)),
      lblProxyUser(new QLabel("&Username", this)), edtProxyUser(new QLineEdit(this)),
      lblProxyPass(new QLabel("&Password", this)), edtProxyPass(new QLineEdit(this)),
      OKButton(new QPushButton("&OK", this)), CancelButton(new QPushButton("&Cancel", this)) {
    setObjectName("ProxySettingsForm");
    setWindowTitle("Proxy Settings");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    edtProxyHost->setObjectName("edtProxyHost");
    edtProxyPort->setObjectName("edtProxyPort");
    // Shows 0 until showEvent puts in the port from Values.
    edtProxyPort->setText("0");
    chkBasicAuthentication->setObjectName("chkBasicAuthentication");
    edtProxyUser->setObjectName("edtProxyUser");
    edtProxyPass->setObjectName("edtProxyPass");
    edtProxyPass->setEchoMode(QLineEdit::Password);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton->setObjectName("CancelButton");

    // Buddies let each label's mnemonic, such as the U of "&Username", move focus to its box.
    for (auto [label, edit] : {std::pair<QLabel*, QWidget*>{lblProxyHost, edtProxyHost},
                               {lblProxyPort, edtProxyPort},
                               {lblProxyUser, edtProxyUser},
                               {lblProxyPass, edtProxyPass}})
        label->setBuddy(edit);
    auto* form = new QFormLayout;
    form->addRow(lblProxyHost, edtProxyHost);
    form->addRow(lblProxyPort, edtProxyPort);
    form->addRow(chkBasicAuthentication);
    form->addRow(lblProxyUser, edtProxyUser);
    form->addRow(lblProxyPass, edtProxyPass);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(390);

    connect(OKButton, &QPushButton::clicked, this, &TProxySettingsForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TProxySettingsForm::showEvent(QShowEvent* event) {
    // The controls are filled on every showing, not once in the constructor, so a reused dialog
    // shows the current Values and drops any edits an earlier showing did not accept.
    edtProxyHost->setText(QString::fromStdString(Values.Host));
    edtProxyPort->setText(QString::number(Values.Port));
    edtProxyUser->setText(QString::fromStdString(Values.Username));
    edtProxyPass->setText(QString::fromStdString(Values.Password));
    chkBasicAuthentication->setChecked(Values.BasicAuthentication);
    QDialog::showEvent(event);
}

void TProxySettingsForm::OKButtonClick() {
    Values.Host = edtProxyHost->text().toStdString();
    // The typed port is kept when it parses as a whole number, so "3128" gives 3128; anything
    // else, an empty box included, becomes 8080.
    if (!TryStrToInt(edtProxyPort->text().toStdString(), Values.Port))
        Values.Port = kDefaultProxyPort;
    Values.BasicAuthentication = chkBasicAuthentication->isChecked();
    // The user name and password are kept even when basic authentication is off.
    Values.Username = edtProxyUser->text().toStdString();
    Values.Password = edtProxyPass->text().toStdString();
    // Values is complete before accept(), so the opener can read it as soon as exec() returns.
    accept();
}

} // namespace tlv
