/*
 * Implements the site definition editor. Load fills six tabs of boxes from a TKeltroSiteDefinition
 * and Read builds one back from them, while the schedule, retention, FTPS trust and SFTP login
 * frames also keep their own per-site records. Values that no widget shows sit in m_kept, so Read
 * returns them unchanged. Each tool button (profiles, HTTPS certificate, FTP test, FTPS check)
 * reads the current boxes and runs a remote call on m_check; while that call runs,
 * checkRunningChanged locks the tabs and OK, and Cancel stops it. EditSite opens the editor
 * modally and then saves the definition and the frames' settings in one transaction.
 */
#include "ui/EditSiteForm.h"

#include "core/Convert.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "download/FtpCheck.h"
#include "download/FtpsCertificate.h"
#include "model/SiteDefinition.h"
#include "model/SiteFieldTable.h"
#include "remote/CertificateInfo.h"
#include "remote/RemoteQueries.h"
#include "sites/KeltroSite.h"
#include "sites/SiteErrors.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Paths.h"
#include "storage/Translate.h"
#include "ui/CertificateDisplayForm.h"
#include "ui/FTPProxySettingsForm.h"
#include "ui/FtpsTrustFrame.h"
#include "ui/LiveCheck.h"
#include "ui/LiveHelpForm.h"
#include "ui/RetentionFrame.h"
#include "ui/ScheduleFrame.h"
#include "ui/SftpLoginFrame.h"
#include "ui/SiteRecordTexts.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace tlv {

// Holds the state the editor carries without a widget: Load sets it, Read copies it back, and
// btnGetProfilesClick fills Profiles. Entry i of Profiles matches entry i of cmbProfile, which is
// how cmbProfileChange turns a selection into an id.
struct TEditSiteForm::TKeptValues {
    int32_t SiteID = 0;
    std::string CertificateSignature;
    TDateTime LastBackup = TKeltroSiteDefinition::DefaultSiteDate();
    TKeltroProfileArray Profiles; // in the order of cmbProfile's entries
};

namespace {

// The lookup result is dereferenced without a check, so every name passed here must exist in the
// site field table.
const TSiteField& field(std::string_view name) { return *SiteFieldByName(name); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }
std::string stdtext(const QLineEdit* edit) { return edit->text().toStdString(); }

// A port box: its arrows and typing stay within the field's range, so it always holds a valid
// position.
QSpinBox* portBox(QWidget* parent, const char* name, std::string_view fieldName) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    // Because the range comes from the site field table, the box cannot hold a port that the
    // stored field would reject.
    box->setRange(field(fieldName).Min, field(fieldName).Max);
    box->setGroupSeparatorShown(false);
    return box;
}

QLineEdit* textBox(QWidget* parent, const char* name, bool secret = false) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    if (secret)
        edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression.
template <typename Widget> Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// The whole number a text box holds; EConvertError naming the box otherwise, or when the
// number lies outside `fieldName`'s range.
int32_t boxNumber(const QString& text, std::string_view fieldName) {
    const int32_t number = StrToInt(text.toStdString());
    if (!InRange(field(fieldName), number))
        throw EConvertError(std::string(fieldName) + ": " + std::to_string(number) +
                            " is out of range");
    return number;
}

} // namespace

// Construction happens in two phases: the tabs build their widgets with empty texts, then
// LocalizeForm sets every text, and loadRecords(0) loads the frames for a site that has not been
// saved yet.
TEditSiteForm::TEditSiteForm(QWidget* parent)
    : QDialog(parent), m_kept(std::make_unique<TKeptValues>()), m_check(new TLiveCheck(this)),
      PropertiesPageControl(new QTabWidget(this)), tsBasic(new QWidget),
      tsDownloads(new QWidget), tsScheduling(new QWidget), tsHTTPProxy(new QWidget),
      tsFTPProxy(new QWidget), tsRetention(new QWidget), lblOperation(new QLabel(this)),
      OKButton(new QPushButton(this)), CancelButton(new QPushButton(this)),
      BitBtn1(new QToolButton(this)) {
    setObjectName("EditSiteForm");
    setWindowTitle("Site Definition Editor");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    PropertiesPageControl->setObjectName("PropertiesPageControl");
    tsBasic->setObjectName("tsBasic");
    tsDownloads->setObjectName("tsDownloads");
    tsScheduling->setObjectName("tsScheduling");
    tsHTTPProxy->setObjectName("tsHTTPProxy");
    tsFTPProxy->setObjectName("tsFTPProxy");
    tsRetention->setObjectName("tsRetention");
    buildBasicTab(tsBasic);
    buildDownloadsTab(tsDownloads);
    // The schedule and retention tabs each hold a single frame, which fills the tab through the
    // tab's own layout.
    ScheduleFrame = new TScheduleFrame(tsScheduling);
    (new QVBoxLayout(tsScheduling))->addWidget(ScheduleFrame);
    buildProxyTabs(tsHTTPProxy, tsFTPProxy);
    RetentionFrame = new TRetentionFrame(tsRetention);
    (new QVBoxLayout(tsRetention))->addWidget(RetentionFrame);
    // Tabs are added without titles; LocalizeForm names them later, finding each tab's position
    // with indexOf.
    for (QWidget* tab : {tsBasic, tsDownloads, tsScheduling, tsHTTPProxy, tsFTPProxy, tsRetention})
        PropertiesPageControl->addTab(tab, QString());

    lblOperation->setObjectName("lblOperation");
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton->setObjectName("CancelButton");
    BitBtn1->setObjectName("BitBtn1");
    // When the desktop theme has no help icon, the button shows a plain question mark instead.
    const QIcon helpIcon = QIcon::fromTheme("help-contents");
    if (helpIcon.isNull())
        BitBtn1->setText("?");
    else
        BitBtn1->setIcon(helpIcon);
    BitBtn1->setToolTip("Help");
    BitBtn1->setAccessibleName("Help");

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BitBtn1);
    buttons->addWidget(lblOperation, 1);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PropertiesPageControl);
    layout->addLayout(buttons);

    connect(OKButton, &QPushButton::clicked, this, &TEditSiteForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &TEditSiteForm::reject);
    connect(BitBtn1, &QToolButton::clicked, this, &TEditSiteForm::BitBtn1Click);
    // The platform's help key presses the help button, so both routes open the same page.
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, BitBtn1,
            &QToolButton::click);
    // All of the busy state follows the check: the tabs and OK are locked and unlocked in
    // checkRunningChanged, not in the tool handlers.
    connect(m_check, &TLiveCheck::RunningChanged, this, &TEditSiteForm::checkRunningChanged);
    LocalizeForm();
    // Site id 0 stands for an unsaved site; the loading constructor loads again with the real id
    // through Load.
    loadRecords(0);
}

TEditSiteForm::TEditSiteForm(QWidget* parent, const TKeltroSiteDefinition& definition)
    : TEditSiteForm(parent) {
    // Load runs only after the full default construction, so every widget it fills already exists.
    Load(definition);
}

TEditSiteForm::~TEditSiteForm() = default;

void TEditSiteForm::buildBasicTab(QWidget* tab) {
    lblSiteName = new QLabel(tab);
    edtSiteName = textBox(tab, "edtSiteName");
    QFont bold = edtSiteName->font();
    bold.setBold(true);
    edtSiteName->setFont(bold);
    lblURL = new QLabel(tab);
    edtURL = textBox(tab, "edtURL");
    lblPort = new QLabel(tab);
    // With wrapping on, the arrows run from one end of the range to the other. The starting port
    // of 80 matches the unchecked SSL box, the case cbUseSSLClick swaps with 443.
    edtPort = portBox(tab, "edtPort", "Port");
    edtPort->setWrapping(true);
    edtPort->setValue(80);
    cbUseSSL = named(new QCheckBox(tab), "cbUseSSL");
    bnGetSSLCertificate = named(new QPushButton(tab), "bnGetSSLCertificate");
    // The button is enabled only while SSL is checked; Load and cbUseSSLClick keep the two in
    // step.
    bnGetSSLCertificate->setEnabled(false);
    bnGetSSLCertificate->setToolTip("Get the server's SSL certificate and authorize it to be able "
                                    "to use the HTTPS connection mode");
    lblUsername = new QLabel(tab);
    edtUsername = textBox(tab, "edtUsername");
    lblPassword = new QLabel(tab);
    edtPassword = textBox(tab, "edtPassword", true);
    lblPreferredProfile = new QLabel(tab);
    edtPreferredProfile = textBox(tab, "edtPreferredProfile");
    edtPreferredProfile->setText("1");
    cmbProfile = named(new QComboBox(tab), "cmbProfile");
    cmbProfile->setEnabled(false);
    cmbProfile->setAccessibleName("Profiles");
    btnGetProfiles = named(new QPushButton(tab), "btnGetProfiles");
    lblThrottling = named(new QLabel(tab), "lblThrottling");
    lblThrottling->setWordWrap(true);
    // The range comes from the field table, so typing and the arrows stay within the stored
    // field's limits.
    edtThrottling = named(new TUpDownEdit(field("Throttling").Min, field("Throttling").Max, tab),
                          "edtThrottling");
    edtThrottling->setText("0");

    auto* grid = new QGridLayout(tab);
    int row = 0;
    // addRow puts a captioned box in column 1, lets it span column 2 unless an extra widget takes
    // that cell, and moves on to the next row.
    auto addRow = [&](QLabel* label, QWidget* edit, QWidget* extra = nullptr) {
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1, 1, extra ? 1 : 2);
        if (extra)
            grid->addWidget(extra, row, 2);
        ++row;
    };
    addRow(lblSiteName, edtSiteName);
    addRow(lblURL, edtURL);
    addRow(lblPort, edtPort);
    // The SSL box and its certificate button share an uncaptioned row.
    grid->addWidget(cbUseSSL, row, 1);
    grid->addWidget(bnGetSSLCertificate, row++, 2);
    addRow(lblUsername, edtUsername);
    addRow(lblPassword, edtPassword);
    addRow(lblPreferredProfile, edtPreferredProfile);
    grid->addWidget(cmbProfile, row, 1);
    grid->addWidget(btnGetProfiles, row++, 2);
    addRow(lblThrottling, edtThrottling);
    grid->setColumnStretch(1, 1);
    // An empty row below the last one takes all the stretch, which keeps the fields at the top of
    // the tab.
    grid->setRowStretch(row, 1);

    connect(cbUseSSL, &QCheckBox::clicked, this, &TEditSiteForm::cbUseSSLClick);
    // Once the address or the login changes, the fetched profiles may no longer apply, so the list
    // stays disabled until it is fetched again.
    for (QLineEdit* edit : {edtURL, edtUsername, edtPassword})
        connect(edit, &QLineEdit::editingFinished, this, &TEditSiteForm::disableProfiles);
    connect(btnGetProfiles, &QPushButton::clicked, this, &TEditSiteForm::btnGetProfilesClick);
    // activated fires only when the user picks an entry, not while the list is being filled, so
    // filling the list never overwrites the preferred profile box.
    connect(cmbProfile, &QComboBox::activated, this, &TEditSiteForm::cmbProfileChange);
    connect(bnGetSSLCertificate, &QPushButton::clicked, this,
            &TEditSiteForm::bnGetSSLCertificateClick);
}

void TEditSiteForm::buildDownloadsTab(QWidget* tab) {
    DownloadOptionsGroupBox = named(new QGroupBox(tab), "DownloadOptionsGroupBox");
    chkDownloadWhenDone = named(new QCheckBox(DownloadOptionsGroupBox), "chkDownloadWhenDone");
    chkDownloadLogOnFailure =
        named(new QCheckBox(DownloadOptionsGroupBox), "chkDownloadLogOnFailure");
    chkDeleteAfterDownload =
        named(new QCheckBox(DownloadOptionsGroupBox), "chkDeleteAfterDownload");
    lblLeadTime = named(new QLabel(DownloadOptionsGroupBox), "lblLeadTime");
    edtLeadTime = named(new TUpDownEdit(field("DownloadLeadTime").Min,
                                        field("DownloadLeadTime").Max, DownloadOptionsGroupBox),
                        "edtLeadTime");
    edtLeadTime->setText("0");
    lblLeadTime->setBuddy(edtLeadTime);
    lblDownloadDirectory = new QLabel(DownloadOptionsGroupBox);
    edtDownloadDirectory = textBox(DownloadOptionsGroupBox, "edtDownloadDirectory");
    lblDownloadDirectory->setBuddy(edtDownloadDirectory);
    btnBrowseForDownloadDirectory =
        named(new QPushButton(DownloadOptionsGroupBox), "btnBrowseForDownloadDirectory");

    auto* options = new QGridLayout(DownloadOptionsGroupBox);
    options->addWidget(chkDownloadWhenDone, 0, 0, 1, 3);
    options->addWidget(chkDownloadLogOnFailure, 1, 0, 1, 3);
    options->addWidget(chkDeleteAfterDownload, 2, 0, 1, 3);
    options->addWidget(lblLeadTime, 3, 0);
    options->addWidget(edtLeadTime, 3, 1, 1, 2);
    options->addWidget(lblDownloadDirectory, 4, 0);
    options->addWidget(edtDownloadDirectory, 4, 1);
    options->addWidget(btnBrowseForDownloadDirectory, 4, 2);
    lblLastCopy = named(new QLabel(DownloadOptionsGroupBox), "lblLastCopy");
    // Plain text, so a retention problem message is never read as markup.
    lblLastCopy->setTextFormat(Qt::PlainText);
    lblLastCopy->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblLastCopy->setWordWrap(true);
    options->addWidget(lblLastCopy, 5, 0, 1, 3);
    options->setColumnStretch(1, 1);

    FTPConnectionGroupBox = named(new QGroupBox(tab), "FTPConnectionGroupBox");
    QWidget* box = FTPConnectionGroupBox;
    lblFTPHost = new QLabel(box);
    edtFTPHost = textBox(box, "edtFTPHost");
    lblFTPPort = new QLabel(box);
    edtFTPPort = portBox(box, "edtFTPPort", "FTPPort");
    lblFTPProtocol = new QLabel(box);
    cmbFTPProtocol = named(new QComboBox(box), "cmbFTPProtocol");
    // The protocol choice shows what the box says; the box stays the stored form of FTPS.
    edtFTPUseSSL = named(new QCheckBox(box), "edtFTPUseSSL");
    edtFTPUseSSL->hide();
    lblFTPUsername = new QLabel(box);
    edtFTPUsername = textBox(box, "edtFTPUsername");
    lblFTPPassword = new QLabel(box);
    edtFTPPassword = textBox(box, "edtFTPPassword", true);
    lblFTPInitialDirectory = new QLabel(box);
    edtFTPInitialDirectory = textBox(box, "edtFTPInitialDirectory");
    btnFTPTest = named(new QPushButton(box), "btnFTPTest");
    chkFTPActiveMode = named(new QCheckBox(box), "chkFTPActiveMode");
    chkFTPKeepAlive = named(new QCheckBox(box), "chkFTPKeepAlive");
    FtpsTrustFrame = new TFtpsTrustFrame(box);
    SftpLoginFrame = new TSftpLoginFrame(box, true);

    auto* ftp = new QGridLayout(box);
    int row = 0;
    // Each caption is linked to its box, and the SFTP login frame goes directly below the password
    // row, across all three columns.
    for (auto [label, edit] : std::initializer_list<std::pair<QLabel*, QWidget*>>{
             {lblFTPProtocol, cmbFTPProtocol},
             {lblFTPHost, edtFTPHost},
             {lblFTPPort, edtFTPPort},
             {lblFTPUsername, edtFTPUsername},
             {lblFTPPassword, edtFTPPassword},
             {lblFTPInitialDirectory, edtFTPInitialDirectory}}) {
        label->setBuddy(edit);
        ftp->addWidget(label, row, 0);
        ftp->addWidget(edit, row++, 1, 1, 2);
        if (edit == edtFTPPassword)
            ftp->addWidget(SftpLoginFrame, row++, 0, 1, 3);
    }
    ftp->addWidget(chkFTPActiveMode, row, 1);
    ftp->addWidget(btnFTPTest, row++, 2);
    ftp->addWidget(chkFTPKeepAlive, row++, 1);
    ftp->addWidget(FtpsTrustFrame, row++, 0, 1, 3);
    ftp->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(DownloadOptionsGroupBox);
    layout->addWidget(FTPConnectionGroupBox);
    layout->addStretch();

    connect(btnBrowseForDownloadDirectory, &QPushButton::clicked, this,
            &TEditSiteForm::btnBrowseForDownloadDirectoryClick);
    connect(btnFTPTest, &QPushButton::clicked, this, &TEditSiteForm::btnFTPTestClick);
    // The hidden FTPS box has two listeners: the trust frame learns whether TLS is used, and the
    // protocol list follows the box.
    connect(edtFTPUseSSL, &QCheckBox::toggled, FtpsTrustFrame, &TFtpsTrustFrame::SetTlsUsed);
    connect(edtFTPUseSSL, &QCheckBox::toggled, this, &TEditSiteForm::edtFTPUseSSLToggled);
    // currentIndexChanged also fires when code changes the list, which is why LocalizeForm and
    // showProtocol block the list's signals while they set it.
    connect(cmbFTPProtocol, &QComboBox::currentIndexChanged, this,
            &TEditSiteForm::cmbFTPProtocolChange);
    connect(FtpsTrustFrame, &TFtpsTrustFrame::CheckRequested, this,
            &TEditSiteForm::btnFtpsCheckClick);
}

void TEditSiteForm::buildProxyTabs(QWidget* httpTab, QWidget* ftpTab) {
    lblProxyHost = new QLabel(httpTab);
    edtProxyHost = textBox(httpTab, "edtProxyHost");
    lblProxyPort = new QLabel(httpTab);
    edtProxyPort = portBox(httpTab, "edtProxyPort", "ProxyPort");
    chkBasicAuthentication = named(new QCheckBox(httpTab), "chkBasicAuthentication");
    lblProxyUser = new QLabel(httpTab);
    edtProxyUser = textBox(httpTab, "edtProxyUser");
    lblProxyPass = new QLabel(httpTab);
    edtProxyPass = textBox(httpTab, "edtProxyPass", true);
    auto* http = new QFormLayout(httpTab);
    http->addRow(lblProxyHost, edtProxyHost);
    http->addRow(lblProxyPort, edtProxyPort);
    http->addRow(chkBasicAuthentication);
    http->addRow(lblProxyUser, edtProxyUser);
    http->addRow(lblProxyPass, edtProxyPass);

    lblFPHost = new QLabel(ftpTab);
    edtFPHost = textBox(ftpTab, "edtFPHost");
    lblFPPort = new QLabel(ftpTab);
    edtFPPort = portBox(ftpTab, "edtFPPort", "FPPort");
    lblFPUser = new QLabel(ftpTab);
    edtFPUser = textBox(ftpTab, "edtFPUser");
    lblFPPass = new QLabel(ftpTab);
    edtFPPass = textBox(ftpTab, "edtFPPass", true);
    lblFPType = new QLabel(ftpTab);
    cmbFPType = named(new QComboBox(ftpTab), "cmbFPType");
    FillProxyTypeList(cmbFPType);
    for (auto [label, edit] : {std::pair<QLabel*, QWidget*>{lblProxyHost, edtProxyHost},
                               {lblProxyPort, edtProxyPort},
                               {lblProxyUser, edtProxyUser},
                               {lblProxyPass, edtProxyPass},
                               {lblFPHost, edtFPHost},
                               {lblFPPort, edtFPPort},
                               {lblFPUser, edtFPUser},
                               {lblFPPass, edtFPPass},
                               {lblFPType, cmbFPType}})
        label->setBuddy(edit);
    auto* ftp = new QFormLayout(ftpTab);
    ftp->addRow(lblFPHost, edtFPHost);
    ftp->addRow(lblFPPort, edtFPPort);
    ftp->addRow(lblFPUser, edtFPUser);
    ftp->addRow(lblFPPass, edtFPPass);
    ftp->addRow(lblFPType, cmbFPType);
}

void TEditSiteForm::LocalizeForm() {
    OKButton->setText(TranslateText("BUTTON_OK"));
    CancelButton->setText(TranslateText("BUTTON_CANCEL"));
    const std::pair<QWidget*, const char*> tabs[] = {{tsBasic, "TAB_BASIC"},
                                                     {tsDownloads, "TAB_DOWNLOADS"},
                                                     {tsScheduling, "TAB_SCHEDULING"},
                                                     {tsHTTPProxy, "TAB_HTTPPROXY"},
                                                     {tsFTPProxy, "TAB_FTPPROXY"},
                                                     {tsRetention, "TAB_RETENTION"}};
    for (const auto& [tab, key] : tabs)
        PropertiesPageControl->setTabText(PropertiesPageControl->indexOf(tab), TranslateText(key));
    const std::pair<QLabel*, const char*> labels[] = {
        {lblSiteName, "LBL_EDTSITENAME"},
        {lblURL, "LBL_EDTSITEURL"},
        {lblPort, "LBL_EDTPORT"},
        {lblUsername, "LBL_EDTUSERNAME"},
        {lblPassword, "LBL_EDTPASSWORD"},
        {lblPreferredProfile, "LBL_PROFILE"},
        {lblThrottling, "LBL_THROTTLING"},
        {lblLeadTime, "LBL_LEADTIME"},
        {lblDownloadDirectory, "LBL_EDTDOWNLOADDIRECTORY"},
        {lblFTPHost, "LBL_EDTFTPHOST"},
        {lblFTPPort, "LBL_EDTFTPPORT"},
        {lblFTPUsername, "LBL_EDTFTPUSERNAME"},
        {lblFTPPassword, "LBL_EDTFTPPASSWORD"},
        {lblFTPInitialDirectory, "LBL_EDTFTPINITIALDIRECTORY"},
        {lblProxyHost, "LBL_EDTPROXYHOST"},
        {lblProxyPort, "LBL_EDTPROXYPORT"},
        {lblProxyUser, "LBL_EDTPROXYUSER"},
        {lblProxyPass, "LBL_EDTPROXYPASS"},
        {lblFPHost, "LBL_EDTFPHOST"},
        {lblFPPort, "LBL_EDTFPPORT"},
        {lblFPUser, "LBL_EDTFPUSER"},
        {lblFPPass, "LBL_EDTFPPASS"},
        {lblFPType, "LBL_CMBFPTYPE"},
    };
    for (const auto& [label, key] : labels)
        label->setText(TranslateText(key));
    const std::pair<QAbstractButton*, const char*> buttons[] = {
        {btnBrowseForDownloadDirectory, "BUTTON_BROWSE"},
        {cbUseSSL, "LBL_CBUSESSL"},
        {bnGetSSLCertificate, "LBL_BNGETSSLCERTIFICATE"},
        {btnGetProfiles, "LBL_BTNGETPROFILES"},
        {chkDownloadLogOnFailure, "LBL_CHKDOWNLOADLOG"},
        {chkDownloadWhenDone, "LBL_CHKDOWNLOADWHENDONE"},
        {edtFTPUseSSL, "LBL_EDTFTPUSESSL"},
        {btnFTPTest, "LBL_BTNFTPTEST"},
        {chkBasicAuthentication, "LBL_CHKBASICAUTHENTICATION"},
        {chkFTPActiveMode, "LBL_FTPACTIVEMODE"},
        {chkFTPKeepAlive, "LBL_FTPKEEPALIVE"},
        {chkDeleteAfterDownload, "LBL_DELAFTERDL"},
    };
    for (const auto& [button, key] : buttons)
        button->setText(TranslateText(key));
    DownloadOptionsGroupBox->setTitle(TranslateText("LBL_DOWNLOADOPTIONS"));
    FTPConnectionGroupBox->setTitle(TranslateText("LBL_EDTFTPCONNECTION"));
    ScheduleFrame->LocalizeForm();
    RetentionFrame->LocalizeForm();
    FtpsTrustFrame->LocalizeForm();
    // Without the block, refilling the list would run cmbFTPProtocolChange, which sets the FTPS
    // box and moves the port as if the user had chosen a protocol.
    cmbFTPProtocol->blockSignals(true);
    FillProtocolChoice(cmbFTPProtocol, true);
    cmbFTPProtocol->blockSignals(false);
    lblFTPProtocol->setText(TranslateText("LBL_FTPPROTOCOL"));
    SftpLoginFrame->LocalizeForm();
    // The SSH boxes line up with the group's own.
    int captions = SftpLoginFrame->LabelWidth();
    for (const QLabel* label : {lblFTPProtocol, lblFTPHost, lblFTPPort, lblFTPUsername,
                                lblFTPPassword, lblFTPInitialDirectory})
        captions = std::max(captions, label->sizeHint().width());
    // The cast holds because buildDownloadsTab gave this group a QGridLayout.
    static_cast<QGridLayout*>(FTPConnectionGroupBox->layout())
        ->setColumnMinimumWidth(0, captions);
    SftpLoginFrame->SetLabelWidth(captions);
    // The last-copy line is rebuilt together with the other texts.
    showLastCopy();
}

void TEditSiteForm::Load(const TKeltroSiteDefinition& d) {
    // Values without a widget go to m_kept, so Read can return them unchanged.
    m_kept->SiteID = d.SiteID;
    edtSiteName->setText(qtext(d.SiteName));
    edtURL->setText(qtext(d.URL));
    // setValue clamps a stored port outside the field's range to the nearer limit.
    edtPort->setValue(d.Port);
    cbUseSSL->setChecked(d.UseSSL);
    bnGetSSLCertificate->setEnabled(d.UseSSL);
    edtUsername->setText(qtext(d.Username));
    edtPassword->setText(qtext(d.Password));
    edtPreferredProfile->setText(QString::number(d.Profile));
    edtFTPHost->setText(qtext(d.FTPHost));
    edtFTPUsername->setText(qtext(d.FTPUsername));
    edtFTPPassword->setText(qtext(d.FTPPassword));
    edtFTPPort->setValue(d.FTPPort);
    edtFTPInitialDirectory->setText(qtext(d.FTPInitialDirectory));
    chkDownloadWhenDone->setChecked(d.DownloadWhenDone);
    chkDownloadLogOnFailure->setChecked(d.DownloadLogOnFailure);
    m_kept->CertificateSignature = d.CertificateSignature;
    edtDownloadDirectory->setText(qtext(d.DownloadDirectory));
    edtProxyHost->setText(qtext(d.ProxyServer));
    edtProxyPort->setValue(d.ProxyPort);
    chkBasicAuthentication->setChecked(d.BasicAuthentication);
    edtProxyUser->setText(qtext(d.ProxyUsername));
    edtProxyPass->setText(qtext(d.ProxyPassword));
    edtFPHost->setText(qtext(d.FPHost));
    edtFPPort->setValue(d.FPPort);
    edtFPUser->setText(qtext(d.FPUserName));
    edtFPPass->setText(qtext(d.FPPassword));
    // The list does not offer the custom type; such a site keeps the list's selection.
    const int type = static_cast<int>(d.FPType);
    // Example: if the list holds three entries, a stored type of 3 or more leaves the current
    // index as it is.
    if (type < cmbFPType->count())
        cmbFPType->setCurrentIndex(type);
    ScheduleFrame->LoadSchedule(d);
    m_kept->LastBackup = d.LastBackup;
    chkFTPActiveMode->setChecked(d.FTPActiveMode);
    chkFTPKeepAlive->setChecked(d.FTPKeepAlive);
    edtThrottling->setText(QString::number(d.Throttling));
    edtLeadTime->setText(QString::number(d.DownloadLeadTime));
    chkDeleteAfterDownload->setChecked(d.DeleteAfterDownload);
    edtFTPUseSSL->setChecked(d.FTPUseSSL);
    // toggled fires only when the check state changes, so this direct call also covers a stored
    // value that equals the box's current state.
    FtpsTrustFrame->SetTlsUsed(d.FTPUseSSL);
    // Reloads the frames for this site's id, which also decides the protocol shown: SFTP when its
    // stored settings are enabled, otherwise FTPS or FTP from the box set above.
    loadRecords(d.SiteID);
}

void TEditSiteForm::LoadSftp(const TSftpSiteSettings& sftp) {
    // The second argument tells the frame whether the site is new, meaning it has id 0.
    SftpLoginFrame->Load(sftp, m_kept->SiteID == 0);
    if (sftp.Enabled) {
        // SFTP and FTPS exclude each other, so the FTPS box is cleared before the list shows SFTP.
        edtFTPUseSSL->setChecked(false);
        showProtocol(TDownloadProtocol::SFTP);
    }
}

void TEditSiteForm::showProtocol(TDownloadProtocol protocol) {
    // Only a choice the user makes moves the port: a loaded one stays as it is.
    {
        // The blocker releases the list at the end of this inner scope, before sftpChosen reads
        // it.
        const QSignalBlocker quiet(cmbFTPProtocol);
        ChooseProtocol(cmbFTPProtocol, protocol);
    }
    const bool sftp = sftpChosen();
    // The SSH login frame is visible only while SFTP is chosen.
    SftpLoginFrame->setVisible(sftp);
    // Neither applies to SFTP, which has no data connections and keeps its session busy.
    chkFTPActiveMode->setEnabled(!sftp);
}

bool TEditSiteForm::sftpChosen() const {
    return ChosenProtocol(cmbFTPProtocol) == TDownloadProtocol::SFTP;
}

void TEditSiteForm::cmbFTPProtocolChange() {
    const TDownloadProtocol protocol = ChosenProtocol(cmbFTPProtocol);
    // The hidden box is kept equal to whether FTPS is chosen. Its toggled handler then calls
    // showProtocol with the protocol the list already shows.
    edtFTPUseSSL->setChecked(protocol == TDownloadProtocol::FTPS);
    edtFTPPort->setValue(FollowingPort(edtFTPPort->value(), protocol));
    showProtocol(protocol);
}

void TEditSiteForm::edtFTPUseSSLToggled(bool checked) {
    // Unchecking falls back to FTP only while the list shows FTPS; an SFTP choice is left as it
    // is.
    if (checked)
        showProtocol(TDownloadProtocol::FTPS);
    else if (ChosenProtocol(cmbFTPProtocol) == TDownloadProtocol::FTPS)
        showProtocol(TDownloadProtocol::FTP);
}

void TEditSiteForm::loadRecords(int32_t siteID) {
    RetentionFrame->LoadSite(siteID);
    FtpsTrustFrame->LoadSite(siteID);
    SftpLoginFrame->LoadSite(siteID);
    // SFTP takes precedence when its loaded settings are enabled; otherwise the FTPS box decides
    // between FTPS and FTP.
    showProtocol(SftpLoginFrame->Loaded().Enabled ? TDownloadProtocol::SFTP
                 : edtFTPUseSSL->isChecked()      ? TDownloadProtocol::FTPS
                                                  : TDownloadProtocol::FTP);
    showLastCopy();
}

void TEditSiteForm::showLastCopy() {
    const QString& problem = RetentionFrame->LoadProblem();
    // When the retention frame reports a load problem, that problem replaces the last-copy text.
    lblLastCopy->setText(problem.isEmpty() ? LastCopyText(RetentionFrame->LastCopy()) : problem);
}

TRetentionRule TEditSiteForm::RetentionRule() const { return RetentionFrame->RetentionRule(); }

std::vector<TSiteSettingChange> TEditSiteForm::ChangedSettings() const {
    // The three frames' changes are joined into one list; the SFTP frame is told whether SFTP is
    // chosen, which decides what it reports.
    std::vector<TSiteSettingChange> changes = RetentionFrame->ChangedSettings();
    for (TSiteSettingChange& change : FtpsTrustFrame->ChangedSettings())
        changes.push_back(std::move(change));
    for (TSiteSettingChange& change : SftpLoginFrame->ChangedSettings(sftpChosen()))
        changes.push_back(std::move(change));
    return changes;
}

void TEditSiteForm::StoreSettings(int32_t siteID, const std::vector<TSiteSettingChange>& changes) {
    // With no changes the database is not touched at all.
    if (changes.empty())
        return;
    TSQLiteDatabase& db = DatabaseConnection();
    auto write = [&] {
        for (const TSiteSettingChange& change : changes)
            WriteSiteSetting(db, siteID, change.Key, change.Value);
    };
    // The writes join a transaction that is already open, as in EditSite, or else run in a write
    // transaction of their own, so all of them belong to one transaction.
    if (db.TransactionOpen())
        write();
    else
        db.InWriteTransaction(write);
}

// Returns the widget at fault after switching to its tab, focusing it and showing a warning, or
// null when every check passes. Retention is checked first, and the SFTP settings are checked only
// while SFTP is chosen.
QWidget* TEditSiteForm::rejectBadSetting() {
    auto bad = RetentionFrame->BadSetting();
    QWidget* tab = tsRetention;
    if (!bad && sftpChosen()) {
        bad = SftpLoginFrame->BadSetting();
        tab = tsDownloads;
    }
    if (!bad)
        return nullptr;
    PropertiesPageControl->setCurrentWidget(tab);
    bad->first->setFocus();
    QMessageBox::warning(this, windowTitle(), bad->second);
    return bad->first;
}

// boxNumber throws EConvertError for bad number text. Every caller in this file runs
// rejectBadNumber first, either directly or through OKButtonClick before accept.
TKeltroSiteDefinition TEditSiteForm::Read() const {
    TKeltroSiteDefinition d;
    d.SiteID = m_kept->SiteID;
    d.SiteName = stdtext(edtSiteName);
    d.URL = stdtext(edtURL);
    d.Port = edtPort->value();
    d.UseSSL = cbUseSSL->isChecked();
    d.Username = stdtext(edtUsername);
    d.Password = stdtext(edtPassword);
    d.Profile = boxNumber(edtPreferredProfile->text(), "Profile");
    d.CertificateSignature = m_kept->CertificateSignature;
    d.FTPHost = stdtext(edtFTPHost);
    d.FTPUsername = stdtext(edtFTPUsername);
    d.FTPPassword = stdtext(edtFTPPassword);
    d.FTPPort = edtFTPPort->value();
    d.FTPInitialDirectory = stdtext(edtFTPInitialDirectory);
    d.DownloadWhenDone = chkDownloadWhenDone->isChecked();
    d.DownloadLogOnFailure = chkDownloadLogOnFailure->isChecked();
    d.DownloadDirectory = stdtext(edtDownloadDirectory);
    d.BasicAuthentication = chkBasicAuthentication->isChecked();
    d.ProxyPassword = stdtext(edtProxyPass);
    d.ProxyPort = edtProxyPort->value();
    d.ProxyServer = stdtext(edtProxyHost);
    d.ProxyUsername = stdtext(edtProxyUser);
    // The proxy type is the list index cast back to TFTPProxyType, so the list's order has to
    // follow the enum's order, just as Load assumes in the other direction.
    d.FPType = static_cast<TFTPProxyType>(cmbFPType->currentIndex());
    d.FPHost = stdtext(edtFPHost);
    d.FPUserName = stdtext(edtFPUser);
    d.FPPassword = stdtext(edtFPPass);
    d.FPPort = edtFPPort->value();
    ScheduleFrame->ReadSchedule(d);
    d.LastBackup = m_kept->LastBackup;
    d.FTPActiveMode = chkFTPActiveMode->isChecked();
    d.FTPKeepAlive = chkFTPKeepAlive->isChecked();
    d.Throttling = boxNumber(edtThrottling->text(), "Throttling");
    d.DownloadLeadTime = boxNumber(edtLeadTime->text(), "DownloadLeadTime");
    d.DeleteAfterDownload = chkDeleteAfterDownload->isChecked();
    d.FTPUseSSL = edtFTPUseSSL->isChecked();
    return d;
}

QWidget* TEditSiteForm::rejectBadNumber() {
    // Each entry holds the box to focus, its text, the caption used in the message, and the field
    // whose range applies.
    const std::tuple<QWidget*, QString, QLabel*, std::string_view> boxes[] = {
        {edtPreferredProfile, edtPreferredProfile->text(), lblPreferredProfile, "Profile"},
        {edtThrottling, edtThrottling->text(), lblThrottling, "Throttling"},
        {edtLeadTime, edtLeadTime->text(), lblLeadTime, "DownloadLeadTime"},
    };
    for (const auto& [box, text, label, fieldName] : boxes) {
        int number = 0;
        const TSiteField& f = field(fieldName);
        // TryStrToInt reports bad text instead of throwing, so the first failing box is found
        // without an exception.
        if (TryStrToInt(text.toStdString(), number) && InRange(f, number))
            continue;
        // The lead time box lives on the Downloads tab; the profile and throttling boxes live on
        // Basic.
        PropertiesPageControl->setCurrentWidget(box == edtLeadTime ? tsDownloads : tsBasic);
        box->setFocus();
        // Removes the mnemonic marker '&' so it does not appear in the message.
        const std::string caption = label->text().remove('&').toStdString();
        // The profile id has no range of its own: any whole number names a profile.
        const bool unbounded = f.Min == std::numeric_limits<int32_t>::min();
        // Example: the text x in the Throttling box gets the out-of-range message with the field's
        // Min and Max, while x in the Profile box gets the not-a-number message.
        QMessageBox::warning(
            this, windowTitle(),
            qtext(unbounded ? FormatTemplate(Translate("ERR_EDITSITE_NOTANUMBER"), {caption})
                            : FormatTemplate(Translate("ERR_EDITSITE_OUTOFRANGE"),
                                             {caption, std::to_string(f.Min),
                                              std::to_string(f.Max)})));
        return box;
    }
    return nullptr;
}

void TEditSiteForm::OKButtonClick() {
    // A name made only of whitespace counts as empty.
    if (edtSiteName->text().trimmed().isEmpty()) {
        PropertiesPageControl->setCurrentWidget(tsBasic);
        edtSiteName->setFocus();
        QMessageBox::warning(this, windowTitle(), TranslateText("ERR_NS_NONAMEGIVEN"));
        return;
    }
    // The number boxes are checked first, then the frame settings; each check stops at the first
    // fault it shows.
    if (rejectBadNumber() || rejectBadSetting())
        return;
    accept();
}

void TEditSiteForm::cbUseSSLClick() {
    const bool https = cbUseSSL->isChecked();
    bnGetSSLCertificate->setEnabled(https);
    // Only the default ports swap: 80 and 443 follow the checkbox, and any other port the user set
    // stays as it is.
    if (https && edtPort->value() == 80)
        edtPort->setValue(443);
    else if (!https && edtPort->value() == 443)
        edtPort->setValue(80);
}

void TEditSiteForm::disableProfiles() { cmbProfile->setEnabled(false); }

void TEditSiteForm::cmbProfileChange(int index) {
    // This guard rejects -1, which an empty list reports, and any index past the kept profiles.
    if (index >= 0 && static_cast<size_t>(index) < m_kept->Profiles.size())
        edtPreferredProfile->setText(QString::number(m_kept->Profiles[index].id));
}

void TEditSiteForm::btnGetProfilesClick() {
    // The list stays disabled until the new profiles arrive, so a stale entry cannot rewrite the
    // preferred profile.
    disableProfiles();
    if (rejectBadNumber())
        return;
    // The worker receives a copy of the definition and never touches the widgets.
    const TKeltroSiteDefinition definition = Read();
    setBusy(TranslateText("TXT_NS_OP_CHECKCONNECT"));
    m_check->Start(
        [definition](std::stop_token stop, TLiveCheck::Post) {
            return RequestProfiles(definition, stop);
        },
        [this](const TProfileRequestOutcome& outcome) {
            // A cancelled request leaves the list and m_kept unchanged.
            if (outcome.Cancelled)
                return;
            if (!outcome.Success) {
                ShowCheckError(this, outcome.ErrorMessage);
                return;
            }
            // A successful reply replaces the list and the kept profiles even when it is empty; an
            // empty reply leaves the list cleared and disabled.
            cmbProfile->clear();
            m_kept->Profiles = outcome.Profiles;
            if (outcome.Profiles.empty())
                return;
            // This text passed rejectBadNumber before the request started, and the tabs stayed
            // locked while it ran, so StrToInt receives a valid number here.
            const int preferred = StrToInt(edtPreferredProfile->text().toStdString());
            for (const TKeltroProfile& profile : outcome.Profiles) {
                cmbProfile->addItem(qtext(profile.description));
                // The entry whose id matches the preferred profile becomes current. With no match,
                // the first entry added stays current, because adding to an empty list selects
                // that first entry.
                if (profile.id == preferred)
                    cmbProfile->setCurrentIndex(cmbProfile->count() - 1);
            }
            cmbProfile->setEnabled(true);
        });
}

void TEditSiteForm::bnGetSSLCertificateClick() {
    if (rejectBadNumber())
        return;
    const TKeltroSiteDefinition definition = Read();
    setBusy(TranslateText("TXT_NS_OP_CHECKCONNECT"));
    m_check->Start(
        [definition](std::stop_token stop, TLiveCheck::Post) {
            return FetchCertificates(definition, stop);
        },
        [this](const TCertificateFetch& fetched) {
            if (fetched.Cancelled)
                return;
            // DecideCertificates asks the user through this callback, which shows each certificate
            // in a modal dialog; only Yes counts as trust.
            const TCertificateDecision decision =
                DecideCertificates(fetched, [this](const TCertificateInfo& certificate) {
                    TCertificateDisplayForm dialog(this);
                    dialog.Fill(certificate);
                    return dialog.exec() == QDialog::Accepted;
                });
            // The decision's signature is stored whether or not a failure is reported, and it is
            // saved with the definition on OK.
            m_kept->CertificateSignature = decision.CertificateSignature;
            if (!decision.Failure.empty())
                ShowCheckError(this, decision.Failure);
        });
}

void TEditSiteForm::btnBrowseForDownloadDirectoryClick() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, TranslateText("SELECT_OUTPUT_DIRECTORY"),
        qtext(ResolveStoredFolder(stdtext(edtDownloadDirectory))));
    if (!chosen.isEmpty())
        edtDownloadDirectory->setText(qtext(StoredFolderPath(chosen.toStdString())));
}

void TEditSiteForm::btnFTPTestClick() {
    // When SFTP is chosen, its login settings must also pass before the test starts.
    if (rejectBadNumber() || (sftpChosen() && rejectBadSetting()))
        return;
    const TKeltroSiteDefinition definition = Read();
    setBusy(TranslateText("TXT_NS_OP_CHECKFTP"));
    m_check->Start(
        [definition, trust = FtpsTrustFrame->Trust(),
         sftp = SftpLoginFrame->Settings(sftpChosen())](std::stop_token stop, TLiveCheck::Post) {
            return TestFTPConnection(definition, stop, trust, sftp);
        },
        [this](const TFTPTestOutcome& outcome) {
            if (outcome.Cancelled)
                return;
            if (outcome.RefusedHostKey) {
                // Nothing but the key exchange has run; once the user trusts the key they saw
                // (stored on OK), the test runs again and logs in.
                if (SftpLoginFrame->Offer(this, *outcome.RefusedHostKey))
                    btnFTPTestClick();
                return;
            }
            if (outcome.RefusedCertificate) {
                // The certificate form says why it was refused; trusting it tests again, now
                // with the login and the folder.
                if (FtpsTrustFrame->Offer(this, *outcome.RefusedCertificate))
                    btnFTPTestClick();
                return;
            }
            if (outcome.Passed)
                QMessageBox::information(this, windowTitle(), qtext(outcome.Message));
            else
                ShowCheckError(this, outcome.Message);
        });
}

void TEditSiteForm::btnFtpsCheckClick() {
    if (rejectBadNumber())
        return;
    // The verdict shown is the one the site's downloads meet once it checks certificates.
    TFtpsTrust trust = FtpsTrustFrame->Trust();
    // Verify is set only on this copy; the frame's own setting is left unchanged.
    trust.Check = TFtpsCertificateCheck::Verify;
    const TFtpSettings settings = FtpSettingsOf(Read(), trust);
    setBusy(TranslateText("TXT_NS_OP_CHECKFTP"));
    m_check->Start(
        [settings](std::stop_token stop, TLiveCheck::Post) {
            return FetchFtpsCertificate(settings, stop);
        },
        [this](const TFtpsCertificateFetch& fetched) {
            if (fetched.Cancelled)
                return;
            if (!fetched.Certificate) {
                ShowCheckError(this,
                               Translate("FTPS_ERR_NOCERTIFICATE") + "\n" + fetched.Failure);
                return;
            }
            FtpsTrustFrame->Offer(this, *fetched.Certificate);
        });
}

bool TEditSiteForm::Busy() const { return m_check->Running(); }

void TEditSiteForm::CancelCheck() { m_check->Cancel(); }

void TEditSiteForm::setBusy(const QString& operation) {
    // The text stays until checkRunningChanged clears it when the check stops.
    lblOperation->setText(TranslateText("LBL_NSFFB_WORKING") + ' ' + operation);
}

void TEditSiteForm::checkRunningChanged(bool running) {
    // Only the tabs and OK are locked; Cancel stays active, because through reject it stops the
    // check.
    PropertiesPageControl->setEnabled(!running);
    OKButton->setEnabled(!running);
    if (running) {
        setCursor(Qt::BusyCursor);
        // Focus moves to Cancel, the one button that still acts while the check runs.
        CancelButton->setFocus();
    } else {
        unsetCursor();
        lblOperation->clear();
    }
}

void TEditSiteForm::reject() {
    // While a tool runs, Cancel and Escape stop the tool and leave the editor open.
    if (Busy()) {
        CancelCheck();
        return;
    }
    QDialog::reject();
}

void TEditSiteForm::closeEvent(QCloseEvent* event) {
    // Closing the window stops a running check before the dialog closes.
    CancelCheck();
    QDialog::closeEvent(event);
}

void TEditSiteForm::BitBtn1Click() { ShowHelpPage("ch03s04"); }

namespace {

// The site with that id now, or null when it has left the list.
TKeltroSite* siteWithID(int32_t siteID) {
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    try {
        // IndexOfID throws EKTSiteIDNotFound for an id that is not in the list, and that is turned
        // into null here.
        return &manager.Items(manager.IndexOfID(siteID));
    } catch (const EKTSiteIDNotFound&) {
        return nullptr;
    }
}

} // namespace

bool TEditSiteForm::EditSite(QWidget* parent, int32_t siteID) {
    auto warn = [parent](const QString& text) {
        QMessageBox::warning(parent, TranslateText("APP_TITLE_SE"), text);
        return false;
    };
    const TKeltroSite* shown = siteWithID(siteID);
    if (!shown)
        return false;
    // A site that is running a backup cannot be edited.
    if (!shown->IsNotBusy())
        return warn(TranslateText("ERR_CANTEDITRUNNING"));
    // The modal editor loads from the site's definition; the site itself stays unchanged until OK.
    TEditSiteForm form(parent, shown->Definition());
    if (form.exec() != QDialog::Accepted)
        return false;
    // The site may have started a scheduled backup, or left the list, while the editor was open.
    TKeltroSite* site = siteWithID(siteID);
    // The site is looked up by id again rather than reusing the pointer from before exec.
    if (!site)
        return warn(TranslateText("BUADMIN_ERR_SITEGONE"));
    // The previous definition is kept so the site can be put back if anything below fails.
    const TKeltroSiteDefinition previous = site->Definition();
    try {
        const std::vector<TSiteSettingChange> settings = form.ChangedSettings();
        site->SetDefinition(form.Read());
        try {
            site->ResetProgress();
            // The definition and the settings reach the file together or not at all. The site
            // takes its row over as soon as it is written, so the settings go first: a failure
            // among them leaves the site as it was.
            DatabaseConnection().InWriteTransaction([&] {
                StoreSettings(siteID, settings);
                site->Save();
            });
        } catch (...) {
            // The site in memory goes on matching its stored row.
            site->SetDefinition(previous);
            // The exception is rethrown to the outer handlers, which turn it into a warning and a
            // false result.
            throw;
        }
    } catch (const EKTAlreadyRunning&) {
        return warn(TranslateText("ERR_CANTEDITRUNNING"));
    } catch (const std::exception& e) {
        // A database that is locked or gone: the user needs its reason, not a guess.
        return warn(TranslateText("ERR_CANTEDITRUNNING") + "\n\n" +
                    QString::fromStdString(e.what()));
    }
    // True only after the definition and the settings have been committed.
    return true;
}

} // namespace tlv
