/*
 * Runs the new-site wizard as a QStackedWidget of six pages. m_currentPage is counted from 1, with
 * 0 meaning the dialog has not been shown yet, and page n sits at stack index n-1. On pages 1 and
 * 2, Next only starts a live check; the Validated and Checked signals then copy the frame's values
 * into m_newDefinition and move on. Pages 3 to 5 copy their values and move on at once. While any
 * of the three TLiveCheck objects runs, updateBusy disables everything except Cancel, and done
 * cancels the checks whichever way the wizard ends.
 */
#include "ui/AddSiteForm.h"

#include "download/FtpsCertificate.h"
#include "ui/CongratulationsFrame.h"
#include "ui/ConnectFrame.h"
#include "ui/DownloadsLocationFrame.h"
#include "ui/FTPDirectoryFrame.h"
#include "ui/FTPParametersFrame.h"
#include "ui/LiveCheck.h"
#include "ui/LiveHelpForm.h"
#include "ui/ScheduleFrame.h"
#include "ui/SftpLoginFrame.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlv {

namespace {
// Equals the number of widgets added to Pages, so case kPageCount in bnNextClick is the last page.
constexpr int kPageCount = 6;
// The classic desktop background, behind the white page titles.
const QColor kHeaderColour(0x3a, 0x6e, 0xa5);
} // namespace

TAddSiteForm::TAddSiteForm(QWidget* parent)
    : QDialog(parent), HeaderBand(new QWidget(this)), HeaderLabel(new QLabel(HeaderBand)),
      BitBtn1(new QToolButton(HeaderBand)), Pages(new QStackedWidget(this)),
      ConnectFrame(new TConnectFrame(Pages)), FTPParametersFrame(new TFTPParametersFrame(Pages)),
      FTPDirectoryFrame(new TFTPDirectoryFrame(Pages)),
      DownloadsLocationFrame1(new TDownloadsLocationFrame(Pages)), SchedulePage(new QWidget(Pages)),
      lblScheduleIntro(new QLabel(SchedulePage)), ScheduleFrame(new TScheduleFrame(SchedulePage)),
      CongratulationsFrame(new TCongratulationsFrame(Pages)), ButtonsPanel(new QWidget(this)),
      ExpertModeButton(new QPushButton(ButtonsPanel)), bnNext(new QPushButton(ButtonsPanel)),
      BackButton(new QPushButton(ButtonsPanel)), bnCancel(new QPushButton(ButtonsPanel)) {
    setObjectName("AddSiteForm");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    HeaderBand->setObjectName("HeaderBand");
    HeaderBand->setAutoFillBackground(true);
    QPalette band = HeaderBand->palette();
    band.setColor(QPalette::Window, kHeaderColour);
    band.setColor(QPalette::WindowText, Qt::white);
    HeaderBand->setPalette(band);
    HeaderBand->setFixedHeight(50);
    HeaderLabel->setObjectName("HeaderLabel");
    QFont title = HeaderLabel->font();
    title.setBold(true);
    title.setPixelSize(16);
    HeaderLabel->setFont(title);
    BitBtn1->setObjectName("BitBtn1");
    // Desktops without an icon theme have no fitting picture; a question mark says the same.
    const QIcon helpIcon = QIcon::fromTheme("help-contents");
    // fromTheme returns a null icon when the current theme has no such picture.
    if (helpIcon.isNull())
        BitBtn1->setText("?");
    else
        BitBtn1->setIcon(helpIcon);
    BitBtn1->setFixedSize(25, 25);
    BitBtn1->setToolTip("Help");
    BitBtn1->setAccessibleName("Help");
    auto* header = new QHBoxLayout(HeaderBand);
    header->setContentsMargins(11, 0, 8, 0);
    header->addWidget(HeaderLabel, 1);
    header->addWidget(BitBtn1);

    Pages->setObjectName("Pages");
    SchedulePage->setObjectName("SchedulePage");
    lblScheduleIntro->setObjectName("StaticText1");
    lblScheduleIntro->setWordWrap(true);
    ScheduleFrame->setObjectName("ScheduleFrame");
    auto* schedule = new QVBoxLayout(SchedulePage);
    schedule->addWidget(lblScheduleIntro);
    schedule->addWidget(ScheduleFrame);
    schedule->addStretch();
    // The order of addWidget fixes the stack indexes: page 1 is index 0, and so on up to page 6 at
    // index 5. showPage relies on this.
    for (QWidget* page : {static_cast<QWidget*>(ConnectFrame),
                          static_cast<QWidget*>(FTPParametersFrame),
                          static_cast<QWidget*>(FTPDirectoryFrame),
                          static_cast<QWidget*>(DownloadsLocationFrame1), SchedulePage,
                          static_cast<QWidget*>(CongratulationsFrame)})
        Pages->addWidget(page);

    // A new site backs up daily at 00:42 unless the user says otherwise on page 5.
    TKeltroSiteDefinition schedule0;
    schedule0.ScheduleEnabled = true;
    schedule0.ScheduleFrequency = TScheduleFrequency::Daily;
    // Date values count days, so 42.0 / (24 * 60) is 42 minutes, about 0.0292 of a day; the date
    // and the time get the same value.
    schedule0.StartDate = schedule0.StartTime =
        TDateTime(TKeltroSiteDefinition::DefaultSiteDate().Value() + 42.0 / (24 * 60));
    // The frame starts with this schedule; ReadSchedule copies the user's version back on page 5.
    ScheduleFrame->LoadSchedule(schedule0);

    ButtonsPanel->setObjectName("ButtonsPanel");
    ExpertModeButton->setObjectName("ExpertModeButton");
    bnNext->setObjectName("bnNext");
    BackButton->setObjectName("BackButton");
    bnCancel->setObjectName("bnCancel");
    // Enter presses Next.
    bnNext->setDefault(true);
    // Cancel is what stops a check, so it keeps the ordinary pointer while the rest is busy.
    bnCancel->setCursor(Qt::ArrowCursor);
    auto* buttons = new QHBoxLayout(ButtonsPanel);
    buttons->setContentsMargins(3, 3, 3, 3);
    buttons->addWidget(ExpertModeButton);
    buttons->addStretch();
    buttons->addWidget(bnNext);
    buttons->addWidget(BackButton);
    buttons->addWidget(bnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(HeaderBand);
    layout->addWidget(Pages, 1);
    layout->addWidget(ButtonsPanel);
    resize(520, 420);

    connect(bnNext, &QPushButton::clicked, this, &TAddSiteForm::bnNextClick);
    connect(BackButton, &QPushButton::clicked, this, &TAddSiteForm::BackButtonClick);
    connect(bnCancel, &QPushButton::clicked, this, &TAddSiteForm::bnCancelClick);
    connect(ExpertModeButton, &QPushButton::clicked, this, &TAddSiteForm::ExpertModeButtonClick);
    connect(BitBtn1, &QToolButton::clicked, this, &TAddSiteForm::BitBtn1Click);
    // F1 goes through the button's click, which does nothing while updateBusy keeps the button
    // disabled.
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, BitBtn1,
            &QToolButton::click);
    // Pages 1 and 2 advance only from these signals, never straight from bnNextClick.
    connect(ConnectFrame, &TConnectFrame::Validated, this, &TAddSiteForm::connectValidated);
    connect(FTPParametersFrame, &TFTPParametersFrame::Checked, this, &TAddSiteForm::ftpChecked);
    // Each check reports when it starts and when it stops, so the busy state follows every check.
    for (TLiveCheck* check : checks())
        connect(check, &TLiveCheck::RunningChanged, this, &TAddSiteForm::updateBusy);
    LocalizeForm();
}

std::array<TLiveCheck*, 3> TAddSiteForm::checks() const {
    // Only these three frames have live checks; Busy, updateBusy, bnCancelClick and done all use
    // this list.
    return {&ConnectFrame->Check(), &FTPParametersFrame->Check(), &FTPDirectoryFrame->Check()};
}

bool TAddSiteForm::Busy() const {
    for (TLiveCheck* check : checks())
        if (check->Running())
            return true;
    return false;
}

void TAddSiteForm::LocalizeForm() {
    setWindowTitle(TranslateText("APP_TITLE_SE"));
    // Before the first show there is no page, so no "NSF_HEADER0" key is ever asked for.
    if (m_currentPage > 0)
        HeaderLabel->setText(TranslateText("NSF_HEADER" + std::to_string(m_currentPage)));
    ExpertModeButton->setText(TranslateText("BTN_NSF_EXPERTMODE"));
    bnNext->setText(TranslateText("BUTTON_NEXT"));
    BackButton->setText(TranslateText("BUTTON_BACK"));
    bnCancel->setText(TranslateText("BUTTON_CANCEL"));
    lblScheduleIntro->setText(TranslateText("LBL_NSFSCHED_STATIC1"));
    ConnectFrame->LocalizeForm();
    FTPParametersFrame->LocalizeForm();
    FTPDirectoryFrame->LocalizeForm();
    DownloadsLocationFrame1->LocalizeForm();
    ScheduleFrame->LocalizeForm();
    CongratulationsFrame->LocalizeForm();
}

void TAddSiteForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first show opens page 1; a later show keeps the page the user was on.
    if (m_currentPage == 0)
        showPage(1);
}

void TAddSiteForm::showPage(int page) {
    m_currentPage = page;
    Pages->setCurrentIndex(page - 1);
    // For example, page 3 uses the header key "NSF_HEADER3".
    HeaderLabel->setText(TranslateText("NSF_HEADER" + std::to_string(page)));
    // Each page starts in its first box, so typing goes there at once; otherwise the help
    // button, first in the window's tab order, takes the keys and a space opens the help.
    for (QWidget* box : Pages->currentWidget()->findChildren<QWidget*>()) {
        // Takes the first enabled child, in the order findChildren returns them, that accepts Tab
        // focus.
        if ((box->focusPolicy() & Qt::TabFocus) && box->isEnabled()) {
            box->setFocus();
            break;
        }
    }
    if (page == 3) {
        // The browser works with everything collected so far, which may have changed since
        // it last listed.
        FTPDirectoryFrame->SetDefinition(m_newDefinition);
        FTPDirectoryFrame->SetSftp(m_newSftp);
        // The listing is rebuilt each time page 3 is entered, so it uses the latest definition and
        // SFTP settings.
        FTPDirectoryFrame->ListFolder({});
    }
    // Showing page 5 refreshes the schedule sentence: the frame keeps it current on its own.
}

void TAddSiteForm::updateBusy() {
    const bool busy = Busy();
    // Disabling the stack disables every page; bnCancel is left out of the list below so it can
    // stop the check.
    Pages->setEnabled(!busy);
    for (QWidget* control : {static_cast<QWidget*>(ExpertModeButton),
                             static_cast<QWidget*>(bnNext), static_cast<QWidget*>(BackButton),
                             static_cast<QWidget*>(BitBtn1)})
        control->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TAddSiteForm::bnNextClick() {
    // Also ignores calls that do not come from the disabled button, such as direct calls while a
    // check runs.
    if (Busy())
        return;
    switch (m_currentPage) {
    case 1:
        // The page changes later, in connectValidated, and only if the check passes.
        ConnectFrame->Validate();
        break;
    case 2:
        FTPParametersFrame->CheckFTP();
        break;
    case 3:
        m_newDefinition.FTPInitialDirectory = FTPDirectoryFrame->CurrentFolder();
        // A host key trusted while browsing is the one the site keeps.
        m_newSftp = FTPDirectoryFrame->Sftp();
        showPage(4);
        break;
    case 4:
        // Without a chosen folder the wizard stays on page 4.
        if (DownloadsLocationFrame1->ChosenFolder().empty())
            return;
        m_newDefinition.DownloadDirectory = DownloadsLocationFrame1->ChosenFolder();
        showPage(5);
        break;
    case 5:
        ScheduleFrame->ReadSchedule(m_newDefinition);
        showPage(6);
        break;
    case kPageCount:
        accept();
        break;
    }
}

void TAddSiteForm::connectValidated(bool passed) {
    // A failed validation leaves the wizard on page 1.
    if (!passed)
        return;
    ConnectFrame->WriteDefinition(m_newDefinition);
    showPage(2);
}

void TAddSiteForm::ftpChecked(bool accepted) {
    // A refused check has shown why; the wizard goes on with the last accepted FTP values.
    if (accepted) {
        FTPParametersFrame->WriteDefinition(m_newDefinition);
        m_newSftp = FTPParametersFrame->AcceptedSftp();
    }
    // With DownloadWhenDone the wizard goes to the folder browser (page 3) and the download folder
    // (page 4); without it, it skips to the schedule (page 5).
    showPage(m_newDefinition.DownloadWhenDone ? 3 : 5);
}

void TAddSiteForm::BackButtonClick() {
    if (Busy())
        return;
    // Page 1 has no page before it, so Back does nothing there.
    switch (m_currentPage) {
    case 2:
    case 3:
    case 4:
    case 6:
        showPage(m_currentPage - 1);
        break;
    case 5:
        // Mirrors the skip in ftpChecked, so Back from the schedule returns to the page that led
        // to it.
        showPage(m_newDefinition.DownloadWhenDone ? 4 : 2);
        break;
    }
}

void TAddSiteForm::bnCancelClick() {
    if (Busy()) {
        // All three checks are told to cancel, not only the one that is running.
        for (TLiveCheck* check : checks())
            check->Cancel();
        return;
    }
    // Any answer other than No ends the wizard as Rejected.
    if (QMessageBox::question(this, windowTitle(), TranslateText("TXT_NS_SUREQUIT"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::No)
        reject();
}

void TAddSiteForm::ExpertModeButtonClick() {
    if (!Busy())
        done(ExpertModeResult);
}

std::vector<TSiteSettingChange> TAddSiteForm::NewSettings() const {
    // Sites made from now on check their FTP server's certificate, whether or not they use TLS
    // yet: only sites stored before such checks existed accept any (by having no such setting).
    std::vector<TSiteSettingChange> settings{
        {kFtpsCertificateCheckSetting, FtpsCertificateCheckName(TFtpsCertificateCheck::Verify)}};
    // The SFTP setting changes are added after the certificate-check setting.
    for (TSiteSettingChange& change : SftpSettingChanges(m_newSftp, {}, true))
        settings.push_back(std::move(change));
    return settings;
}

void TAddSiteForm::BitBtn1Click() { ShowHelpPage("ch02s02"); }

void TAddSiteForm::keyPressEvent(QKeyEvent* event) {
    // Esc is the Cancel button, with its question; only the title bar closes without asking.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        bnCancel->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TAddSiteForm::done(int result) {
    // accept, reject, done(ExpertModeResult) and the title bar's close all pass through here, so
    // no check keeps running after the wizard has ended.
    for (TLiveCheck* check : checks())
        check->Cancel();
    QDialog::done(result);
}

} // namespace tlv
