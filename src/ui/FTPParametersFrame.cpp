/*
 * Builds the wizard's server page: protocol, address, port, login and proxy boxes, plus an SSH
 * login frame that is shown only for SFTP. CheckFTP gathers the boxes and the proxy dialog's
 * values into a TFTPPageValues and runs tlv::CheckFTP on the TLiveCheck worker. On completion it
 * either offers a refused host key and checks again, or records an accepted outcome together with
 * the proxy and SFTP settings it ran with, then emits Checked. WriteDefinition copies only those
 * accepted values, never the live boxes, into a site definition. Changing the protocol shows or
 * hides the SSH frame, enables the proxy button only for FTP and adjusts the port.
 */
#include "ui/FTPParametersFrame.h"

#include "ui/LiveCheck.h"
#include "ui/Localizable.h"
#include "ui/SftpLoginFrame.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tlv {

TFTPParametersFrame::TFTPParametersFrame(QWidget* parent)
    : QWidget(parent), m_check(new TLiveCheck(this)), StaticText1(new QLabel(this)),
      StaticText2(new QLabel(this)), StaticText3(new QLabel(this)), StaticText4(new QLabel(this)),
      lblProtocol(new QLabel(this)), cmbFTPProtocol(new QComboBox(this)), lblURL(new QLabel(this)),
      edtURL(new QLineEdit(this)), lblPort(new QLabel(this)), edtPort(new QLineEdit("21", this)),
      lblUsername(new QLabel(this)), edtUsername(new QLineEdit(this)),
      lblPassword(new QLabel(this)), edtPassword(new QLineEdit(this)),
      ProxyButton(new QPushButton(this)), SftpLoginFrame(new TSftpLoginFrame(this, false)),
      OperationLabel(new QLabel(this)) {
    setObjectName("FTPParametersFrame");
    // Each widget gets its member's name as object name, set in the loop below.
    const std::pair<QWidget*, const char*> names[] = {
        {StaticText1, "StaticText1"}, {StaticText2, "StaticText2"},
        {StaticText3, "StaticText3"}, {StaticText4, "StaticText4"},
        {lblProtocol, "lblProtocol"}, {cmbFTPProtocol, "cmbFTPProtocol"},
        {lblURL, "lblURL"},           {edtURL, "edtURL"},
        {lblPort, "lblPort"},         {edtPort, "edtPort"},
        {lblUsername, "lblUsername"}, {edtUsername, "edtUsername"},
        {lblPassword, "lblPassword"}, {edtPassword, "edtPassword"},
        {ProxyButton, "ProxyButton"}, {OperationLabel, "OperationLabel"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(name);
    StaticText1->setWordWrap(true);
    StaticText4->setWordWrap(true);
    lblProtocol->setBuddy(cmbFTPProtocol);
    lblURL->setBuddy(edtURL);
    lblPort->setBuddy(edtPort);
    lblUsername->setBuddy(edtUsername);
    lblPassword->setBuddy(edtPassword);
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPort->setMaximumWidth(60);
    // Disabled text keeps the active colour, so the operation message stays readable while the
    // page is disabled during a check.
    QPalette palette = OperationLabel->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText,
                     palette.color(QPalette::Active, QPalette::WindowText));
    OperationLabel->setPalette(palette);

    // Kept in m_fields so LocalizeForm can set column 0's minimum width once the labels carry
    // their translated text.
    auto* fields = m_fields = new QGridLayout;
    fields->addWidget(lblProtocol, 0, 0);
    fields->addWidget(cmbFTPProtocol, 0, 1, Qt::AlignLeft);
    fields->addWidget(lblURL, 1, 0);
    fields->addWidget(edtURL, 1, 1);
    fields->addWidget(lblPort, 1, 2);
    fields->addWidget(edtPort, 1, 3);
    fields->addWidget(StaticText2, 2, 1, 1, 3);
    fields->addWidget(StaticText3, 3, 1, 1, 3);
    fields->addWidget(StaticText4, 4, 0, 1, 4);
    fields->addWidget(lblUsername, 5, 0);
    fields->addWidget(edtUsername, 5, 1, 1, 3);
    fields->addWidget(lblPassword, 6, 0);
    fields->addWidget(edtPassword, 6, 1);
    fields->addWidget(ProxyButton, 6, 2, 1, 2);
    fields->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StaticText1);
    layout->addLayout(fields);
    layout->addWidget(SftpLoginFrame);
    layout->addStretch();
    layout->addWidget(OperationLabel);

    // Until a check has accepted a host, the site downloads nothing.
    m_accepted.Download = false;
    connect(ProxyButton, &QPushButton::clicked, this, &TFTPParametersFrame::ProxyButtonClick);
    connect(cmbFTPProtocol, &QComboBox::currentIndexChanged, this,
            &TFTPParametersFrame::cmbFTPProtocolChange);
    // Only the end of a run is handled here: the label is cleared when the check stops, while
    // CheckFTP and the outcome set its text.
    connect(m_check, &TLiveCheck::RunningChanged, OperationLabel, [this](bool running) {
        if (!running)
            OperationLabel->clear();
    });
    LocalizeForm();
    // Run once by hand so the SSH frame, the proxy button and the initial port "21" match the
    // protocol the combo starts on; the signal only covers later changes.
    cmbFTPProtocolChange();
}

void TFTPParametersFrame::LocalizeForm() {
    // Implicit TLS is the site editor's: the wizard's check logs in over plain FTP or SFTP.
    cmbFTPProtocol->blockSignals(true);
    FillProtocolChoice(cmbFTPProtocol, false);
    cmbFTPProtocol->blockSignals(false);
    lblProtocol->setText(TranslateText("LBL_FTPPROTOCOL"));
    SftpLoginFrame->LocalizeForm();
    StaticText1->setText(TranslateText("LBL_NSFFTP_STATIC1"));
    StaticText2->setText(TranslateText("LBL_NSFFTP_STATIC2"));
    StaticText3->setText(TranslateText("LBL_NSFFTP_STATIC3"));
    StaticText4->setText(TranslateText("LBL_NSFFTP_STATIC4"));
    lblURL->setText(TranslateText("LBL_NSFFTP_ADDRESS"));
    lblPort->setText(TranslateText("LBL_NSFFTP_PORT"));
    lblUsername->setText(TranslateText("LBL_NSFFTP_USERNAME"));
    lblPassword->setText(TranslateText("LBL_NSFFTP_PASSWORD"));
    ProxyButton->setText(TranslateText("LBL_NSF_PROXY"));
    // The SSH boxes line up with the page's own.
    int labels = SftpLoginFrame->LabelWidth();
    // The widest of the page's labels and the SSH frame's labels sets both column 0 and the
    // frame's label width, so both sets of boxes start at the same x. It is recomputed here
    // because translation changes label widths.
    for (const QLabel* label : {lblProtocol, lblURL, lblUsername, lblPassword})
        labels = std::max(labels, label->sizeHint().width());
    m_fields->setColumnMinimumWidth(0, labels);
    SftpLoginFrame->SetLabelWidth(labels);
}

void TFTPParametersFrame::cmbFTPProtocolChange() {
    const TDownloadProtocol protocol = ChosenProtocol(cmbFTPProtocol);
    const bool sftp = protocol == TDownloadProtocol::SFTP;
    SftpLoginFrame->setVisible(sftp);
    // The FTP proxy speaks FTP only.
    ProxyButton->setEnabled(!sftp);
    // An empty port gets the protocol's standard port; a whole number is replaced by FollowingPort
    // of it for the new protocol; any other text is left for the user.
    int port = 0;
    const QString text = edtPort->text().trimmed();
    if (text.isEmpty())
        edtPort->setText(QString::number(StandardPort(protocol)));
    else if (bool number = false; (port = text.toInt(&number)), number)
        edtPort->setText(QString::number(FollowingPort(port, protocol)));
}

void TFTPParametersFrame::CheckFTP() {
    const bool sftp = ChosenProtocol(cmbFTPProtocol) == TDownloadProtocol::SFTP;
    // The SSH settings are only validated when SFTP is chosen and a host is given; a blank host
    // means no download and needs no login.
    if (sftp && !edtURL->text().trimmed().isEmpty()) {
        if (const auto bad = SftpLoginFrame->BadSetting()) {
            bad->first->setFocus();
            // The pair's first member is the widget to fix and its second the message; the check
            // is not started.
            QMessageBox::warning(this, window()->windowTitle(), bad->second);
            return;
        }
    }
    // The page is copied into one struct that the worker captures by value, so edits made while
    // the check runs do not reach it.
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
    page.Sftp = SftpLoginFrame->Settings(sftp);
    m_check->Start(
        [page](std::stop_token stop, const TLiveCheck::Post&) {
            return tlv::CheckFTP(page, stop);
        },
        [this, proxy = sftp ? TFTPProxyValues{} : m_proxy,
         sftp = page.Sftp](const TCheckFTPOutcome& outcome) {
            OperationLabel->setText(QString::fromStdString(outcome.OperationLabel));
            if (outcome.RefusedHostKey) {
                // Nothing was sent but the key exchange. Once the user trusts the key they saw,
                // the check runs again with it and logs in; otherwise the page stays as it is.
                if (SftpLoginFrame->Offer(this, *outcome.RefusedHostKey))
                    CheckFTP();
                return;
            }
            if (!outcome.ErrorMessage.empty())
                ShowCheckError(this, outcome.ErrorMessage);
            // Only a positive result replaces the accepted values; a refusal keeps the previous
            // accepted check, though Checked(false) is still emitted.
            if (outcome.Result) {
                m_accepted = outcome;
                m_acceptedProxy = proxy;
                // SFTP settings are kept only when the outcome downloads; otherwise defaults are
                // stored, which AcceptedSftp then returns.
                m_acceptedSftp = outcome.Download ? sftp : TSftpSiteSettings{};
            }
            emit Checked(outcome.Result);
        });
    // Shows the check's operation text while it runs; the outcome's own label replaces it on
    // completion.
    OperationLabel->setText(TranslateText("TXT_NS_OP_CHECKFTP"));
}

void TFTPParametersFrame::WriteDefinition(TKeltroSiteDefinition& d) const {
    // Host, port and login come from the accepted outcome rather than from the boxes, so edits
    // after the check do not reach the definition.
    d.FTPHost = m_accepted.Host;
    d.FTPPort = m_accepted.Port;
    d.FTPUsername = m_accepted.Username;
    d.FTPPassword = m_accepted.Password;
    // Both flags follow Download, which stays false until a check accepts a host.
    d.DownloadWhenDone = m_accepted.Download;
    d.DownloadLogOnFailure = m_accepted.Download;
    // The proxy stored is the one the accepted check used: empty values for SFTP.
    m_acceptedProxy.StoreInto(d);
}

void TFTPParametersFrame::ProxyButtonClick() {
    TFTPProxySettingsForm dialog(this);
    dialog.Values = m_proxy;
    // Cancel keeps m_proxy; accepted values take effect only at the next CheckFTP.
    if (dialog.exec() == QDialog::Accepted)
        m_proxy = dialog.Values;
}

} // namespace tlv
