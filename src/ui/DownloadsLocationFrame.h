#pragma once

#include <QWidget>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tlv {

// The wizard's page for the local folder that downloaded backups go to.
class TDownloadsLocationFrame : public QWidget {
    Q_OBJECT
public:
    explicit TDownloadsLocationFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // The folder picked with Browse, as it is stored; empty until one was picked. Text typed
    // into the box does not count: only a folder the picker returned is known to exist.
    const std::string& ChosenFolder() const { return m_chosenFolder; }

    void btnBrowseForDownloadDirectoryClick();

private:
    std::string m_chosenFolder;

    QLabel* StaticText1;
    QLabel* lblDownloadDirectory;
    QLineEdit* edtDownloadDirectory;
    QPushButton* btnBrowseForDownloadDirectory;
};

} // namespace tlv
