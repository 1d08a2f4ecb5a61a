/*
 * Builds the wizard page that browses folders on the server. A row with the current folder and a
 * parent-folder button sits above a list of sub-folders, and a "working" panel is laid over that
 * list. Both the button and a double-click go through ListFolder. ListFolder hands copies of the
 * definition, the current folder, the target name and the SFTP settings to the TLiveCheck worker.
 * When the worker finishes, it either asks about a refused host key, shows an error, or replaces
 * the folder label and the list. The check's RunningChanged signal shows and hides the panel.
 */
#include "ui/FTPDirectoryFrame.h"

#include "download/FtpCheck.h"
#include "ui/LiveCheck.h"
#include "ui/Localizable.h"
#include "ui/SftpHostKeyForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlv {

TFTPDirectoryFrame::TFTPDirectoryFrame(QWidget* parent)
    : QWidget(parent), m_check(new TLiveCheck(this)), StaticText1(new QLabel(this)),
      Label1(new QLabel(this)), lblDirectory(new QLabel(this)), BitBtn1(new QPushButton(this)),
      DirListBox(new QListWidget(this)), WorkingLabel(new QLabel(this)),
      StaticText2(new QLabel(this)) {
    setObjectName("FTPDirectoryFrame");
    StaticText1->setObjectName("StaticText1");
    Label1->setObjectName("Label1");
    lblDirectory->setObjectName("lblDirectory");
    BitBtn1->setObjectName("BitBtn1");
    DirListBox->setObjectName("DirListBox");
    WorkingLabel->setObjectName("WorkingLabel");
    StaticText2->setObjectName("StaticText2");
    StaticText1->setWordWrap(true);
    StaticText2->setWordWrap(true);
    Label1->setBuddy(DirListBox);
    lblDirectory->setTextInteractionFlags(Qt::TextSelectableByMouse);
    WorkingLabel->setAlignment(Qt::AlignCenter);
    WorkingLabel->setFrameShape(QFrame::Panel);
    WorkingLabel->setAutoFillBackground(true);
    WorkingLabel->hide();
    // "Working..." stays readable while the page is disabled during the listing it announces.
    QPalette palette = WorkingLabel->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText,
                     palette.color(QPalette::Active, QPalette::WindowText));
    WorkingLabel->setPalette(palette);

    auto* folder = new QGridLayout;
    folder->addWidget(Label1, 0, 0);
    folder->addWidget(lblDirectory, 0, 1);
    folder->addWidget(BitBtn1, 0, 2);
    folder->setColumnStretch(1, 1);
    // The panel lies over the list while the browser talks to the server.
    folder->addWidget(DirListBox, 1, 0, 1, 3);
    folder->addWidget(WorkingLabel, 1, 0, 1, 3, Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StaticText1);
    layout->addLayout(folder, 1);
    layout->addWidget(StaticText2);

    // ".." asks the server for the parent of the current folder; ListFolder never edits
    // m_currentFolder itself, which changes only when a listing succeeds.
    connect(BitBtn1, &QPushButton::clicked, this, [this] { ListFolder(".."); });
    connect(DirListBox, &QListWidget::itemDoubleClicked, this,
            &TFTPDirectoryFrame::DirListBoxDblClick);
    // RunningChanged(true) shows the panel and false hides it, straight through setVisible with no
    // handler of its own.
    connect(m_check, &TLiveCheck::RunningChanged, WorkingLabel, &QWidget::setVisible);
    LocalizeForm();
}

void TFTPDirectoryFrame::LocalizeForm() {
    StaticText1->setText(TranslateText("LBL_NSFFB_STATIC1"));
    StaticText2->setText(TranslateText("LBL_NSFFB_STATIC2"));
    Label1->setText(TranslateText("LBL_NSFFB_LABEL1"));
    BitBtn1->setText(TranslateText("LBL_NSFFB_GOTOPREVIOUS"));
    WorkingLabel->setText(TranslateText("LBL_NSFFB_WORKING"));
}

void TFTPDirectoryFrame::DirListBoxDblClick(QListWidgetItem* item) {
    // The item's text is a folder name as the server listed it, passed back unchanged as a
    // sub-folder of the current folder.
    ListFolder(item->text().toStdString());
}

void TFTPDirectoryFrame::ListFolder(const std::string& name) {
    m_check->Start(
        [definition = m_definition, current = m_currentFolder, name,
         sftp = m_sftp](std::stop_token stop, const TLiveCheck::Post&) {
            return tlv::ListFolder(definition, current, name, stop, sftp);
        },
        [this, name](const TListFolderOutcome& outcome) {
            if (outcome.RefusedHostKey) {
                // The server's key is not the one trusted on the FTP page (it may have changed
                // since): the user decides on what they see, and a trusted key lists again.
                if (TSftpHostKeyForm::Ask(this, *outcome.RefusedHostKey)) {
                    // The trusted key goes into m_sftp, so the retry, every later listing and
                    // Sftp() all use it.
                    m_sftp.HostKey = outcome.RefusedHostKey->Offered;
                    ListFolder(name);
                }
                return;
            }
            // A failure without a message shows nothing; either way the folder label and the list
            // stay as they were.
            if (!outcome.Success) {
                if (!outcome.ErrorMessage.empty())
                    ShowCheckError(this, outcome.ErrorMessage);
                return;
            }
            // The current folder becomes what the server reports, not the old folder plus name; so
            // ".." from "/a/b" becomes whatever path the server confirms.
            m_currentFolder = outcome.CurrentFolder;
            lblDirectory->setText(QString::fromStdString(m_currentFolder));
            // Cleared and refilled in the order the outcome lists the folders.
            DirListBox->clear();
            for (const std::string& folder : outcome.Folders)
                DirListBox->addItem(QString::fromStdString(folder));
        });
}

} // namespace tlv
