/*
 * Runs the wizard's connection page, which collects the site's name, address and login, lets the
 * proxy dialog change the proxy values, and checks all of them against the site with a
 * TConnectionProbe on a TLiveCheck worker. m_probe carries state from one step to the next:
 * ProxyButtonClick stores the proxy values in it, and each finished probe replaces it with what
 * that run found. WriteDefinition copies from m_probe, not from the boxes. While a probe runs, its
 * progress keys reach OperationLabel through the check's post function, and the result handler
 * reports failures and then emits Validated.
 */
#include "ui/ConnectFrame.h"

#include "ui/LiveCheck.h"
#include "ui/Localizable.h"
#include "ui/ProxySettingsForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlv {

namespace {
// Converts to a UTF-8 std::string.
std::string stdtext(const QString& s) { return s.toStdString(); }
} // namespace

TConnectFrame::TConnectFrame(QWidget* parent)
    : QWidget(parent), m_check(new TLiveCheck(this)), StaticText1(new QLabel(this)),
      StaticText2(new QLabel(this)), StaticText3(new QLabel(this)), StaticText4(new QLabel(this)),
      lblSiteName(new QLabel(this)), edtSiteName(new QLineEdit(this)), lblURL(new QLabel(this)),
      edtURL(new QLineEdit(this)), lblUsername(new QLabel(this)), edtUsername(new QLineEdit(this)),
      lblPassword(new QLabel(this)), edtPassword(new QLineEdit(this)),
      ProxyButton(new QPushButton(this)), OperationLabel(new QLabel(this)) {
    setObjectName("ConnectFrame");
    const std::pair<QWidget*, const char*> names[] = {
        {StaticText1, "StaticText1"}, {StaticText2, "StaticText2"}, {StaticText3, "StaticText3"},
        {StaticText4, "StaticText4"}, {lblSiteName, "lblSiteName"}, {edtSiteName, "edtSiteName"},
        {lblURL, "lblURL"},           {edtURL, "edtURL"},           {lblUsername, "lblUsername"},
        {edtUsername, "edtUsername"}, {lblPassword, "lblPassword"}, {edtPassword, "edtPassword"},
        {ProxyButton, "ProxyButton"}, {OperationLabel, "OperationLabel"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(name);
    for (QLabel* text : {StaticText1, StaticText4})
        text->setWordWrap(true);
    lblSiteName->setBuddy(edtSiteName);
    lblURL->setBuddy(edtURL);
    lblUsername->setBuddy(edtUsername);
    lblPassword->setBuddy(edtPassword);
    edtPassword->setEchoMode(QLineEdit::Password);
    // The line stays readable while the page is disabled during the check it describes.
    QPalette palette = OperationLabel->palette();
    // The active text colour is copied into the disabled state, so the label keeps its normal
    // colour instead of turning grey when the page is disabled.
    palette.setColor(QPalette::Disabled, QPalette::WindowText,
                     palette.color(QPalette::Active, QPalette::WindowText));
    OperationLabel->setPalette(palette);

    auto* fields = new QGridLayout;
    fields->addWidget(lblSiteName, 0, 0);
    fields->addWidget(edtSiteName, 0, 1, 1, 2);
    fields->addWidget(lblURL, 1, 0);
    fields->addWidget(edtURL, 1, 1, 1, 2);
    fields->addWidget(StaticText2, 2, 1, 1, 2);
    fields->addWidget(StaticText3, 3, 1, 1, 2);
    fields->addWidget(StaticText4, 4, 0, 1, 3);
    fields->addWidget(lblUsername, 5, 0);
    fields->addWidget(edtUsername, 5, 1, 1, 2);
    fields->addWidget(lblPassword, 6, 0);
    // The other boxes span columns 1 and 2; on the password row, column 2 holds the proxy button
    // instead.
    fields->addWidget(edtPassword, 6, 1);
    fields->addWidget(ProxyButton, 6, 2);
    // Column 1 takes all the extra width, so the captions and the proxy button keep their natural
    // size.
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StaticText1);
    layout->addLayout(fields);
    layout->addStretch();
    layout->addWidget(OperationLabel);

    connect(ProxyButton, &QPushButton::clicked, this, &TConnectFrame::ProxyButtonClick);
    // A cancelled check leaves no operation behind.
    connect(m_check, &TLiveCheck::RunningChanged, OperationLabel, [this](bool running) {
        if (!running)
            OperationLabel->clear();
    });
    LocalizeForm();
}

void TConnectFrame::LocalizeForm() {
    StaticText1->setText(TranslateText("LBL_NSF_STATIC1"));
    StaticText2->setText(TranslateText("LBL_NSF_STATIC2"));
    StaticText3->setText(TranslateText("LBL_NSF_STATIC3"));
    StaticText4->setText(TranslateText("LBL_NSF_STATIC4"));
    lblSiteName->setText(TranslateText("LBL_NSF_SITENAME"));
    lblURL->setText(TranslateText("LBL_NSF_ADDRESS"));
    lblUsername->setText(TranslateText("LBL_NSF_USERNAME"));
    lblPassword->setText(TranslateText("LBL_NSF_PASSWORD"));
    ProxyButton->setText(TranslateText("LBL_NSF_PROXY"));
}

void TConnectFrame::showOperation(const std::string& key) {
    // An empty key clears the line instead of looking up a translation for it.
    OperationLabel->setText(key.empty() ? QString() : TranslateText(key));
}

void TConnectFrame::Validate() {
    // The run starts from the stored probe, so the proxy values and the last run's findings carry
    // over; only the four typed fields are replaced.
    TConnectionProbe probe = m_probe;
    probe.SiteName = stdtext(edtSiteName->text());
    probe.Address = stdtext(edtURL->text());
    probe.Username = stdtext(edtUsername->text());
    probe.Password = stdtext(edtPassword->text());
    // The first function runs on the worker with its own copy of probe; the second receives that
    // function's return value unless the check is cancelled.
    m_check->Start(
        [this, probe](std::stop_token stop, const TLiveCheck::Post& post) mutable {
            // Progress keys are not shown from the worker directly: each one is passed to post,
            // wrapped in a call to showOperation.
            probe.OnOperation = [this, post](const std::string& key) {
                post([this, key] { showOperation(key); });
            };
            TProbeResult result = probe.Validate(stop);
            // The callback is cleared before the probe is returned, so the copy that ends up in
            // m_probe holds no function capturing this and post.
            probe.OnOperation = nullptr;
            return std::make_pair(std::move(result), std::move(probe));
        },
        [this](const std::pair<TProbeResult, TConnectionProbe>& outcome) {
            const auto& [result, found] = outcome;
            // The next run starts from what this one found: the certificate signature and the
            // address are rebuilt each time, so nothing adds up.
            m_probe = found;
            // The failure message is shown before Validated is emitted, so listeners only act
            // after the user has seen the reason.
            if (!result.Passed)
                ShowCheckError(this, result.Message());
            emit Validated(result.Passed);
        });
}

void TConnectFrame::WriteDefinition(TKeltroSiteDefinition& d) const {
    d.SiteName = m_probe.SiteName;
    d.URL = m_probe.URL;
    d.Port = m_probe.Port;
    d.UseSSL = m_probe.UseSSL;
    d.Username = m_probe.Username;
    d.Password = m_probe.Password;
    d.ProxyServer = m_probe.ProxyServer;
    d.ProxyPort = m_probe.ProxyPort;
    d.ProxyUsername = m_probe.ProxyUsername;
    d.ProxyPassword = m_probe.ProxyPassword;
    d.BasicAuthentication = m_probe.BasicAuthentication;
    // A new site always starts with profile 1, because this page has no profile box.
    d.Profile = 1;
}

void TConnectFrame::ProxyButtonClick() {
    // The modal dialog starts from the five proxy values kept in m_probe.
    TProxySettingsForm dialog(this);
    dialog.Values = {m_probe.ProxyServer, m_probe.ProxyPort, m_probe.BasicAuthentication,
                     m_probe.ProxyUsername, m_probe.ProxyPassword};
    // Cancel leaves m_probe unchanged; OK copies all five values back, where the next Validate and
    // WriteDefinition read them.
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_probe.ProxyServer = dialog.Values.Host;
    m_probe.ProxyPort = dialog.Values.Port;
    m_probe.BasicAuthentication = dialog.Values.BasicAuthentication;
    m_probe.ProxyUsername = dialog.Values.Username;
    m_probe.ProxyPassword = dialog.Values.Password;
}

} // namespace tlv
