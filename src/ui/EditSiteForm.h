#pragma once

#include "ui/Localizable.h"
#include "ui/RetentionFrame.h"
// moc stumbles over the C++20 library headers behind it and needs none of it.
#ifndef Q_MOC_RUN
#include "download/SftpSiteSettings.h"
#endif

#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QToolButton;
class QWidget;

namespace tlv {

struct TKeltroSiteDefinition;
class TFtpsTrustFrame;
class TLiveCheck;
class TScheduleFrame;
class TSftpLoginFrame;
class TUpDownEdit;

// "Site Definition Editor": every field of one site definition on five tabs, with the tools to
// fetch the site's profiles and certificate, pick the download folder and test the FTP login;
// a sixth tab holds the site's settings of our own (its retention rule, with a preview over its
// recorded copies, its staleness threshold and its health-check address). Over implicit TLS the
// FTP server's certificate is checked as the site's trust says; the FTP test and "Check it..."
// show a certificate that needs the user's decision, and a choice made there is stored with
// the site's other settings. Over SFTP the FTP test shows a host key the site does not trust,
// which the user may trust for the site; it is stored the same way, as is "Forget".
// The editor never writes to the database; its caller stores what Read and ChangedSettings give
// back. It reads the site's records and settings when loaded. UI thread.
class TEditSiteForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    explicit TEditSiteForm(QWidget* parent);
    // A form loaded with `definition` (the new-site wizard's expert mode).
    TEditSiteForm(QWidget* parent, const TKeltroSiteDefinition& definition);
    ~TEditSiteForm() override;

    // The main window's Edit action on the site `siteID`: refuses a busy site with
    // "ERR_CANTEDITRUNNING", else edits a copy of its definition and, after OK, sets and saves
    // it. True when the site was changed and saved.
    static bool EditSite(QWidget* parent, int32_t siteID);

    void LocalizeForm() override;

    // Every field into its control; SiteID, CertificateSignature and LastBackup are kept as
    // they are for Read. A stored site's SFTP access comes from its settings.
    void Load(const TKeltroSiteDefinition& definition);
    // The SFTP access of a site not stored yet (the new-site wizard's expert mode), all of it
    // to store on OK.
    void LoadSftp(const TSftpSiteSettings& sftp);
    // The definition the controls show. Raises EConvertError, naming the box, when the profile,
    // throttling or lead-time box holds no whole number or one outside the field's range.
    TKeltroSiteDefinition Read() const;

    // The settings of the Retention tab that the user changed from what was loaded, in the form
    // to store; a box left as it was loaded stores nothing, not even its default. Raises
    // EConvertError naming the setting when one does not read. With them the FTP server's
    // certificate trust the user changed, and for a new site its check (FTPSCertificateCheck).
    std::vector<TSiteSettingChange> ChangedSettings() const;
    // Stores `changes` as settings of the site `siteID`, all or none.
    static void StoreSettings(int32_t siteID, const std::vector<TSiteSettingChange>& changes);
    // The rule the Retention tab's counts make.
    TRetentionRule RetentionRule() const;

    // Whether a profile request, certificate request or FTP test is running.
    bool Busy() const;

    // The tools, as their buttons run them.
    void btnGetProfilesClick();
    void bnGetSSLCertificateClick();
    void btnBrowseForDownloadDirectoryClick();
    void btnFTPTestClick();
    // "Check it...": fetches the FTP server's certificate without logging in and offers to
    // check certificates from now on, or to pin the key of one the check refuses.
    void btnFtpsCheckClick();
    // Stops the running tool; its result is dropped. The Cancel button does this while a tool
    // runs, and closing the window does it before the window closes.
    void CancelCheck();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    struct TKeptValues;

    void buildBasicTab(QWidget* tab);
    void buildDownloadsTab(QWidget* tab);
    void buildProxyTabs(QWidget* httpTab, QWidget* ftpTab);
    // The site's last verified copy, settings of its own and recorded copies, for the Downloads
    // and Retention tabs; a site never stored (SiteID 0) has none.
    void loadRecords(int32_t siteID);
    // The Downloads tab's line about the loaded site's last verified copy.
    void showLastCopy();
    // The box of the first setting that does not read, after telling the user so and showing
    // it; null when all read.
    QWidget* rejectBadSetting();
    void cbUseSSLClick();
    // The protocol choice drives the TLS box (FTPUseSSL stays the stored form of FTPS), the SSH
    // fields and a standard port.
    void cmbFTPProtocolChange();
    void edtFTPUseSSLToggled(bool checked);
    bool sftpChosen() const;
    // Shows `protocol` as chosen, with the fields it uses; the port stays.
    void showProtocol(TDownloadProtocol protocol);
    void disableProfiles();
    void cmbProfileChange(int index);
    void OKButtonClick();
    void BitBtn1Click();
    // Shows the busy state of a running tool ("Working...", what it does, a busy cursor, the
    // other controls disabled), or ends it.
    void setBusy(const QString& operation);
    void checkRunningChanged(bool running);
    // The first number box holding no whole number within its field's range, after telling the
    // user so and showing the box; null when all hold one.
    QWidget* rejectBadNumber();

    // What no control shows: SiteID, CertificateSignature, LastBackup and the profiles of the
    // last profile request.
    std::unique_ptr<TKeptValues> m_kept;
    TLiveCheck* m_check;

    QTabWidget* PropertiesPageControl;
    QWidget* tsBasic;
    QWidget* tsDownloads;
    QWidget* tsScheduling;
    QWidget* tsHTTPProxy;
    QWidget* tsFTPProxy;
    QWidget* tsRetention;
    // Basic
    QLabel* lblSiteName;
    QLineEdit* edtSiteName;
    QLabel* lblURL;
    QLineEdit* edtURL;
    QLabel* lblPort;
    QSpinBox* edtPort;
    QCheckBox* cbUseSSL;
    QPushButton* bnGetSSLCertificate;
    QLabel* lblUsername;
    QLineEdit* edtUsername;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QLabel* lblPreferredProfile;
    QLineEdit* edtPreferredProfile;
    QComboBox* cmbProfile;
    QPushButton* btnGetProfiles;
    QLabel* lblThrottling;
    TUpDownEdit* edtThrottling;
    // Downloads
    QGroupBox* DownloadOptionsGroupBox;
    QCheckBox* chkDownloadWhenDone;
    QCheckBox* chkDownloadLogOnFailure;
    QCheckBox* chkDeleteAfterDownload;
    QLabel* lblLeadTime;
    TUpDownEdit* edtLeadTime;
    QLabel* lblDownloadDirectory;
    QLineEdit* edtDownloadDirectory;
    QPushButton* btnBrowseForDownloadDirectory;
    QGroupBox* FTPConnectionGroupBox;
    QLabel* lblFTPHost;
    QLineEdit* edtFTPHost;
    QLabel* lblFTPPort;
    QSpinBox* edtFTPPort;
    QLabel* lblFTPProtocol;
    QComboBox* cmbFTPProtocol;
    QCheckBox* edtFTPUseSSL;
    QLabel* lblFTPUsername;
    QLineEdit* edtFTPUsername;
    QLabel* lblFTPPassword;
    QLineEdit* edtFTPPassword;
    QLabel* lblFTPInitialDirectory;
    QLineEdit* edtFTPInitialDirectory;
    QPushButton* btnFTPTest;
    QCheckBox* chkFTPActiveMode;
    QCheckBox* chkFTPKeepAlive;
    TFtpsTrustFrame* FtpsTrustFrame;
    TSftpLoginFrame* SftpLoginFrame;
    QLabel* lblLastCopy;
    // Scheduling
    TScheduleFrame* ScheduleFrame;
    // HTTP proxy
    QLabel* lblProxyHost;
    QLineEdit* edtProxyHost;
    QLabel* lblProxyPort;
    QSpinBox* edtProxyPort;
    QCheckBox* chkBasicAuthentication;
    QLabel* lblProxyUser;
    QLineEdit* edtProxyUser;
    QLabel* lblProxyPass;
    QLineEdit* edtProxyPass;
    // FTP proxy
    QLabel* lblFPHost;
    QLineEdit* edtFPHost;
    QLabel* lblFPPort;
    QSpinBox* edtFPPort;
    QLabel* lblFPUser;
    QLineEdit* edtFPUser;
    QLabel* lblFPPass;
    QLineEdit* edtFPPass;
    QLabel* lblFPType;
    QComboBox* cmbFPType;
    // Retention
    TRetentionFrame* RetentionFrame;
    // Below the tabs
    QLabel* lblOperation;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    QToolButton* BitBtn1;
};

} // namespace tlv
