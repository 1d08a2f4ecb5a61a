/*
 * Builds the wizard page where the user picks the local folder for downloaded backups: a caption,
 * a folder box and a Browse button laid out in a grid. Browse opens the platform's folder picker
 * at the folder the box names. A folder the picker returns is converted by StoredFolderPath and
 * then written both to m_chosenFolder and to the box, so the two show the same stored form.
 */
#include "ui/DownloadsLocationFrame.h"

#include "storage/Paths.h"
#include "ui/Localizable.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace tlv {

TDownloadsLocationFrame::TDownloadsLocationFrame(QWidget* parent)
    : QWidget(parent), StaticText1(new QLabel(this)), lblDownloadDirectory(new QLabel(this)),
      edtDownloadDirectory(new QLineEdit(this)),
      btnBrowseForDownloadDirectory(new QPushButton(this)) {
    setObjectName("DownloadsLocationFrame1");
    StaticText1->setObjectName("StaticText1");
    lblDownloadDirectory->setObjectName("lblDownloadDirectory");
    edtDownloadDirectory->setObjectName("edtDownloadDirectory");
    btnBrowseForDownloadDirectory->setObjectName("btnBrowseForDownloadDirectory");
    StaticText1->setWordWrap(true);
    lblDownloadDirectory->setBuddy(edtDownloadDirectory);

    auto* layout = new QGridLayout(this);
    layout->addWidget(StaticText1, 0, 0, 1, 2);
    // Row 1 is left empty as a fixed gap under the caption, and the stretching row 4 keeps the
    // fields at the top of the page.
    layout->setRowMinimumHeight(1, 12);
    layout->addWidget(lblDownloadDirectory, 2, 0, 1, 2);
    layout->addWidget(edtDownloadDirectory, 3, 0);
    layout->addWidget(btnBrowseForDownloadDirectory, 3, 1);
    layout->setRowStretch(4, 1);
    layout->setColumnStretch(0, 1);

    connect(btnBrowseForDownloadDirectory, &QPushButton::clicked, this,
            &TDownloadsLocationFrame::btnBrowseForDownloadDirectoryClick);
    LocalizeForm();
}

void TDownloadsLocationFrame::LocalizeForm() {
    StaticText1->setText(TranslateText("NSF_DLLOC_STATIC1"));
    lblDownloadDirectory->setText(TranslateText("NSF_DLLOC_SUBLABEL"));
    btnBrowseForDownloadDirectory->setText(TranslateText("BUTTON_BROWSE"));
}

void TDownloadsLocationFrame::btnBrowseForDownloadDirectoryClick() {
    // The picker makes new folders on its own; it starts where the box points, which in
    // portable mode may be relative to the program folder.
    const std::string start = ResolveStoredFolder(edtDownloadDirectory->text().toStdString());
    const QString chosen = QFileDialog::getExistingDirectory(
        this, TranslateText("SELECT_OUTPUT_DIRECTORY"), QString::fromStdString(start));
    // The picker returns an empty string when it is cancelled; the box and the chosen folder then
    // keep their values.
    if (chosen.isEmpty())
        return;
    // The folder is stored in the form the settings keep, which may be relative in portable mode,
    // and the box shows that same form.
    m_chosenFolder = StoredFolderPath(chosen.toStdString());
    edtDownloadDirectory->setText(QString::fromStdString(m_chosenFolder));
}

} // namespace tlv
