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
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace tlv {

class TUpDownEdit;

// Options of the notifications and the monitoring, beside the freshness threshold's own key
// (kStaleAfterDaysSetting). Desktop notifications are on unless the user turned them off; no
// health check address means no health check.
inline constexpr const char* kDesktopNotificationsOption = "DesktopNotifications";
inline constexpr const char* kDesktopNotificationsDefault = "1";
inline constexpr const char* kHealthCheckURLOption = "HealthCheckURL";

// The program-wide options: tray behaviour, queue sizes, the language of the windows, desktop
// notifications and the monitoring of the backups' age.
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
    // The health check address as typed is usable (empty, or http/https with a host); otherwise
    // says so, naming the setting, and leaves the dialog open with nothing stored.
    bool healthCheckURLAccepted();

    std::vector<std::pair<std::string, std::string>> m_languageFiles;
    std::string m_activationError;
    // The next activation keeps the controls as they are: it is the return from the box that
    // refused a value, and reloading would throw away what the user is correcting.
    bool m_keepEditsOnActivation = false;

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
    QGroupBox* MonitoringGroupBox;
    QCheckBox* DesktopNotificationsCheckBox;
    QLabel* LabelStaleAfterDays;
    QSpinBox* StaleAfterDaysEdit;
    QLabel* LabelHealthCheckURL;
    QLineEdit* HealthCheckURLEdit;
    // Shows the address in clear while checked: it usually carries a token of its own.
    QToolButton* ShowHealthCheckURLButton;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    QToolButton* BitBtn1;
};

} // namespace tlv
