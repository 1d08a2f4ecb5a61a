#pragma once

// moc stumbles over the C++20 library headers behind these and needs none of them.
#ifndef Q_MOC_RUN
#include "download/SftpSiteSettings.h"
#include "model/SiteDefinition.h"
#endif

#include <QWidget>

#include <string>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace tlv {

class TLiveCheck;

// The wizard's live FTP folder browser, where the user finds the folder the backups are
// written to on the FTP server, or over SFTP on the SFTP server.
class TFTPDirectoryFrame : public QWidget {
    Q_OBJECT
public:
    explicit TFTPDirectoryFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // The definition whose FTP server and FTP proxy fields the browser uses.
    void SetDefinition(const TKeltroSiteDefinition& definition) { m_definition = definition; }
    // The SFTP access it browses with (not Enabled: FTP). A host key the server shows that these
    // do not trust is offered to the user; once trusted, it is the one Sftp() gives back.
    void SetSftp(const TSftpSiteSettings& sftp) { m_sftp = sftp; }
    const TSftpSiteSettings& Sftp() const { return m_sftp; }

    // Moves to `name` (a sub-folder of CurrentFolder, ".." for its parent, empty for the folder
    // itself) and lists it, on a worker. A failure has shown its message and leaves the folder
    // and the list as they were.
    void ListFolder(const std::string& name);
    TLiveCheck& Check() const { return *m_check; }

    // The folder the server last confirmed; empty before the first listing.
    const std::string& CurrentFolder() const { return m_currentFolder; }

private:
    void DirListBoxDblClick(QListWidgetItem* item);

    TKeltroSiteDefinition m_definition;
    TSftpSiteSettings m_sftp;
    std::string m_currentFolder;
    TLiveCheck* m_check;

    QLabel* StaticText1;
    QLabel* Label1;
    QLabel* lblDirectory;
    QPushButton* BitBtn1;
    QListWidget* DirListBox;
    QLabel* WorkingLabel;
    QLabel* StaticText2;
};

} // namespace tlv
