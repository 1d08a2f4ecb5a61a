#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/SftpSiteSettings.h"
#include "model/SiteDefinition.h"
#include "ui/RetentionFrame.h"
#endif
#include "ui/Localizable.h"

#include <QDialog>

#include <array>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tlv {

class TConnectFrame;
class TCongratulationsFrame;
class TDownloadsLocationFrame;
class TFTPDirectoryFrame;
class TFTPParametersFrame;
class TLiveCheck;
class TScheduleFrame;

// The new-site wizard: six pages from the site's address and login to its schedule, each
// checked live where it can be, collecting one new site definition.
//
// It ends with Accepted (the opener creates the site from NewDefinition), Rejected (nothing is
// created) or ExpertModeResult: the user wants the full site editor, which the opener shows
// loaded with NewDefinition as collected so far; the editor's OK then creates the site and
// anything else creates nothing.
class TAddSiteForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    static constexpr int ExpertModeResult = 2;

    explicit TAddSiteForm(QWidget* parent = nullptr);

    void LocalizeForm() override;

    int CurrentPage() const { return m_currentPage; }
    const TKeltroSiteDefinition& NewDefinition() const { return m_newDefinition; }
    // The new site's SFTP access as collected so far (not Enabled: FTP).
    const TSftpSiteSettings& NewSftp() const { return m_newSftp; }
    // The settings of our own that the opener stores with the new site, in the same
    // transaction as its first save.
    std::vector<TSiteSettingChange> NewSettings() const;
    // Whether a live check of a page is under way; the other controls wait meanwhile.
    bool Busy() const;

    void bnNextClick();
    void BackButtonClick();
    // Stops a running check; without one, asks whether to leave the wizard.
    void bnCancelClick();
    void ExpertModeButtonClick();
    void BitBtn1Click();

    // Stops every running check before the wizard ends.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showPage(int page);
    void connectValidated(bool passed);
    void ftpChecked(bool accepted);
    void updateBusy();
    std::array<TLiveCheck*, 3> checks() const;

    int m_currentPage = 0;
    TKeltroSiteDefinition m_newDefinition;
    // The new site's SFTP access (not Enabled: FTP) with the host key the user trusted.
    TSftpSiteSettings m_newSftp;

    QWidget* HeaderBand;
    QLabel* HeaderLabel;
    QToolButton* BitBtn1;
    QStackedWidget* Pages;
    TConnectFrame* ConnectFrame;
    TFTPParametersFrame* FTPParametersFrame;
    TFTPDirectoryFrame* FTPDirectoryFrame;
    TDownloadsLocationFrame* DownloadsLocationFrame1;
    QWidget* SchedulePage;
    QLabel* lblScheduleIntro;
    TScheduleFrame* ScheduleFrame;
    TCongratulationsFrame* CongratulationsFrame;
    QWidget* ButtonsPanel;
    QPushButton* ExpertModeButton;
    QPushButton* bnNext;
    QPushButton* BackButton;
    QPushButton* bnCancel;
};

} // namespace tlv
