#pragma once

#include "ui/Localizable.h"

#include <QDialog>

#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace tlv {

class TUpDownEdit;

// The program-wide options: tray behaviour, queue sizes, the language of the windows.
class TOptionsForm : public QDialog, public ILocalizable {
    Q_OBJECT
public:
    // `trayAvailable`: whether the desktop has a notification area; without one, the two tray
    // options cannot work and are shown disabled with the reason.
    TOptionsForm(QWidget* parent, bool trayAvailable);

    void LocalizeForm() override;

    // Loads the stored options into the controls; runs whenever the dialog becomes active.
    void FormActivate();
    void OKButtonClick();

    // The language files found by the last FormActivate: (stem, display name), in list order.
    const std::vector<std::pair<std::string, std::string>>& LanguageFiles() const {
        return m_languageFiles;
    }

protected:
    void changeEvent(QEvent* event) override;

private:
    void LoadLanguageList();
    void BitBtn1Click();
    void loadOptions();
    void storeOptions();
    void showError(const std::exception& error);

    std::vector<std::pair<std::string, std::string>> m_languageFiles;
    std::string m_activationError;

    QGroupBox* BehaviorGroupBox;
    QCheckBox* MinimizeToTrayCheckBox;
    QCheckBox* CloseToTrayCheckBox;
    QLabel* lblNoTray;
    QLabel* lblLanguage;
    QComboBox* cbLanguage;
    QGroupBox* QueueingGroupBox;
    QLabel* LabelBackupQueueSize;
    TUpDownEdit* BackupOpsEdit;
    QLabel* LabelDownloadQueueSize;
    TUpDownEdit* DownloadOpsEdit;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    QToolButton* BitBtn1;
};

} // namespace tlv
