#include "ui/FTPParametersFrame.h"

#include "ui/LiveCheck.h"
#include "ui/Localizable.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlv {

TFTPParametersFrame::TFTPParametersFrame(QWidget* parent)
    : QWidget(parent), m_check(new TLiveCheck(this)), StaticText1(new QLabel(this)),
      StaticText2(new QLabel(this)), StaticText3(new QLabel(this)), StaticText4(new QLabel(this)),
      lblURL(new QLabel(this)), edtURL(new QLineEdit(this)), lblPort(new QLabel(this)),
      edtPort(new QLineEdit("21", this)), lblUsername(new QLabel(this)),
      edtUsername(new QLineEdit(this)), lblPassword(new QLabel(this)),
      edtPassword(new QLineEdit(this)), ProxyButton(new QPushButton(this)),
      OperationLabel(new QLabel(this)) {
    setObjectName("FTPParametersFrame");
    const std::pair<QWidget*, const char*> names[] = {
        {StaticText1, "StaticText1"}, {StaticText2, "StaticText2"}, {StaticText3, "StaticText3"},
        {StaticText4, "StaticText4"}, {lblURL, "lblURL"},           {edtURL, "edtURL"},
        {lblPort, "lblPort"},         {edtPort, "edtPort"},         {lblUsername, "lblUsername"},
        {edtUsername, "edtUsername"}, {lblPassword, "lblPassword"}, {edtPassword, "edtPassword"},
        {ProxyButton, "ProxyButton"}, {OperationLabel, "OperationLabel"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(name);
    StaticText1->setWordWrap(true);
    StaticText4->setWordWrap(true);
    lblURL->setBuddy(edtURL);
    lblPort->setBuddy(edtPort);
    lblUsername->setBuddy(edtUsername);
    lblPassword->setBuddy(edtPassword);
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPort->setMaximumWidth(60);
    QPalette palette = OperationLabel->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText,
                     palette.color(QPalette::Active, QPalette::WindowText));
    OperationLabel->setPalette(palette);

    auto* fields = new QGridLayout;
    fields->addWidget(lblURL, 0, 0);
    fields->addWidget(edtURL, 0, 1);
    fields->addWidget(lblPort, 0, 2);
    fields->addWidget(edtPort, 0, 3);
    fields->addWidget(StaticText2, 1, 1, 1, 3);
    fields->addWidget(StaticText3, 2, 1, 1, 3);
    fields->addWidget(StaticText4, 3, 0, 1, 4);
    fields->addWidget(lblUsername, 4, 0);
    fields->addWidget(edtUsername, 4, 1, 1, 3);
    fields->addWidget(lblPassword, 5, 0);
    fields->addWidget(edtPassword, 5, 1);
    fields->addWidget(ProxyButton, 5, 2, 1, 2);
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StaticText1);
    layout->addLayout(fields);
    layout->addStretch();
    layout->addWidget(OperationLabel);

    // Until a check has accepted a host, the site downloads nothing.
    m_accepted.Download = false;
    connect(ProxyButton, &QPushButton::clicked, this, &TFTPParametersFrame::ProxyButtonClick);
    connect(m_check, &TLiveCheck::RunningChanged, OperationLabel, [this](bool running) {
        if (!running)
            OperationLabel->clear();
    });
    LocalizeForm();
}

void TFTPParametersFrame::LocalizeForm() {
    StaticText1->setText(TranslateText("LBL_NSFFTP_STATIC1"));
    StaticText2->setText(TranslateText("LBL_NSFFTP_STATIC2"));
    StaticText3->setText(TranslateText("LBL_NSFFTP_STATIC3"));
    StaticText4->setText(TranslateText("LBL_NSFFTP_STATIC4"));
    lblURL->setText(TranslateText("LBL_NSFFTP_ADDRESS"));
    lblPort->setText(TranslateText("LBL_NSFFTP_PORT"));
    lblUsername->setText(TranslateText("LBL_NSFFTP_USERNAME"));
    lblPassword->setText(TranslateText("LBL_NSFFTP_PASSWORD"));
    ProxyButton->setText(TranslateText("LBL_NSF_PROXY"));
}

void TFTPParametersFrame::CheckFTP() {
    TFTPPageValues page;
    page.Host = edtURL->text().toStdString();
    page.PortText = edtPort->text().toStdString();
    page.Username = edtUsername->text().toStdString();
    page.Password = edtPassword->text().toStdString();
    page.ProxyType = m_proxy.Type;
    page.ProxyHost = m_proxy.Host;
    page.ProxyUsername = m_proxy.Username;
    page.ProxyPassword = m_proxy.Password;
    page.ProxyPort = m_proxy.Port;
    m_check->Start(
        [page](std::stop_token stop, const TLiveCheck::Post&) {
            return tlv::CheckFTP(page, stop);
        },
        [this, proxy = m_proxy](const TCheckFTPOutcome& outcome) {
            OperationLabel->setText(QString::fromStdString(outcome.OperationLabel));
            if (!outcome.ErrorMessage.empty())
                ShowCheckError(this, outcome.ErrorMessage);
            if (outcome.Result) {
                m_accepted = outcome;
                m_acceptedProxy = proxy;
            }
            emit Checked(outcome.Result);
        });
    OperationLabel->setText(TranslateText("TXT_NS_OP_CHECKFTP"));
}

void TFTPParametersFrame::WriteDefinition(TKeltroSiteDefinition& d) const {
    d.FTPHost = m_accepted.Host;
    d.FTPPort = m_accepted.Port;
    d.FTPUsername = m_accepted.Username;
    d.FTPPassword = m_accepted.Password;
    d.DownloadWhenDone = m_accepted.Download;
    d.DownloadLogOnFailure = m_accepted.Download;
    m_acceptedProxy.StoreInto(d);
}

void TFTPParametersFrame::ProxyButtonClick() {
    TFTPProxySettingsForm dialog(this);
    dialog.Values = m_proxy;
    if (dialog.exec() == QDialog::Accepted)
        m_proxy = dialog.Values;
}

} // namespace tlv
