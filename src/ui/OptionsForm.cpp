/*
 * Edits the program-wide options held in the options registry: tray behaviour, backup and download
 * queue sizes, the interface language, desktop notifications, the staleness threshold and the
 * health check address. Each time the dialog becomes active it reloads the controls from the
 * registry and rescans the language folder, unless a refused health check address has set the flag
 * that keeps the edits. OK first validates that address, then writes every control back, saves and
 * reloads the registry, loads the chosen language and relocalizes the forms. A failure there is
 * shown, and the dialog still closes.
 */
#include "ui/OptionsForm.h"

#include "core/Convert.h"
#include "core/Exceptions.h"
#include "core/Text.h"
#include "remote/HealthCheck.h"
#include "sites/Freshness.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/LiveHelpForm.h"
#include "ui/UpDownEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QToolButton>
#include <QIcon>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tlv {

namespace {
// The arrows' range; typed text may go beyond it.
constexpr int kMaxQueueSize = 10000;
// The freshness threshold's range in days, as the freshness check accepts it.
constexpr int kMinStaleAfterDays = 1;
constexpr int kMaxStaleAfterDays = 3650;

// The threshold the option holds, or the default when it holds none that the check accepts: the
// box cannot show anything else, and OK then stores a value that works.
int storedStaleAfterDays(const TOptionsRegistry& options) {
    int days = 0;
    const std::string text =
        options.ReadOption(kStaleAfterDaysSetting, std::to_string(kDefaultStaleAfterDays));
    // The text is trimmed before parsing: " 45 " gives 45, while "0", "4000" or "abc" all give
    // kDefaultStaleAfterDays.
    if (!TryStrToInt(Trim(text), days) || days < kMinStaleAfterDays || days > kMaxStaleAfterDays)
        return kDefaultStaleAfterDays;
    return days;
}

// Empty (no health check), or an address the health checks will take: the same reader decides.
bool usableHealthCheckURL(const QString& text) {
    if (text.isEmpty())
        return true;
    try {
        // Only whether the parse throws matters, and the parsed result is discarded; exceptions
        // other than EConvertError pass on to the caller.
        ParseHealthCheckURL(text.toStdString());
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

// The display name a language file gives itself. Only a line that starts with the key counts:
// this reader is plainer than the catalogue's and skips no blanks.
std::string languageDisplayName(std::ifstream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // Strips the carriage return of a file with Windows line ends, so the name carries no
        // trailing \r.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Splits at the first '='. The key match ignores case and the value is taken as it stands,
        // so "info_language=Name" gives "Name".
        const size_t eq = line.find('=');
        if (eq != std::string::npos && EqualsNoCase(std::string_view(line).substr(0, eq),
                                                    "INFO_LANGUAGE"))
            return line.substr(eq + 1);
    }
    // A file with no such line gives an empty name, and that language then shows as an empty entry
    // in the list.
    return {};
}
} // namespace

TOptionsForm::TOptionsForm(QWidget* parent, bool trayAvailable)
    : QDialog(parent), BehaviorGroupBox(new QGroupBox(this)),
      MinimizeToTrayCheckBox(new QCheckBox(BehaviorGroupBox)),
      CloseToTrayCheckBox(new QCheckBox(BehaviorGroupBox)), lblNoTray(new QLabel(BehaviorGroupBox)),
      lblLanguage(new QLabel(BehaviorGroupBox)), cbLanguage(new QComboBox(BehaviorGroupBox)),
      QueueingGroupBox(new QGroupBox(this)), LabelBackupQueueSize(new QLabel(QueueingGroupBox)),
      BackupOpsEdit(new TUpDownEdit(0, kMaxQueueSize, QueueingGroupBox)),
      LabelDownloadQueueSize(new QLabel(QueueingGroupBox)),
      DownloadOpsEdit(new TUpDownEdit(0, kMaxQueueSize, QueueingGroupBox)),
      MonitoringGroupBox(new QGroupBox(this)),
      DesktopNotificationsCheckBox(new QCheckBox(MonitoringGroupBox)),
      LabelStaleAfterDays(new QLabel(MonitoringGroupBox)),
      StaleAfterDaysEdit(new QSpinBox(MonitoringGroupBox)),
      LabelHealthCheckURL(new QLabel(MonitoringGroupBox)),
      HealthCheckURLEdit(new QLineEdit(MonitoringGroupBox)),
      ShowHealthCheckURLButton(new QToolButton(MonitoringGroupBox)), OKButton(new QPushButton("&OK", this)), CancelButton(new QPushButton(this)),
      BitBtn1(new QToolButton(this)) {
    setObjectName("OptionsForm");
    setWindowTitle("Options");
    // Modal to its owner only: the help window it opens must stay usable beside it.
    setWindowModality(Qt::WindowModal);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    BehaviorGroupBox->setObjectName("BehaviorGroupBox");
    MinimizeToTrayCheckBox->setObjectName("MinimizeToTrayCheckBox");
    CloseToTrayCheckBox->setObjectName("CloseToTrayCheckBox");
    lblNoTray->setObjectName("lblNoTray");
    lblNoTray->setWordWrap(true);
    lblLanguage->setObjectName("lblLanguage");
    cbLanguage->setObjectName("cbLanguage");
    lblLanguage->setBuddy(cbLanguage);
    QueueingGroupBox->setObjectName("QueueingGroupBox");
    LabelBackupQueueSize->setObjectName("LabelBackupQueueSize");
    BackupOpsEdit->setObjectName("BackupOpsEdit");
    LabelBackupQueueSize->setBuddy(BackupOpsEdit);
    LabelDownloadQueueSize->setObjectName("LabelDownloadQueueSize");
    DownloadOpsEdit->setObjectName("DownloadOpsEdit");
    LabelDownloadQueueSize->setBuddy(DownloadOpsEdit);
    // The queue boxes show "0" until the first activation loads the stored sizes.
    for (TUpDownEdit* edit : {BackupOpsEdit, DownloadOpsEdit}) {
        edit->setText("0");
        edit->setMinimumWidth(70);
    }
    MonitoringGroupBox->setObjectName("MonitoringGroupBox");
    DesktopNotificationsCheckBox->setObjectName("DesktopNotificationsCheckBox");
    LabelStaleAfterDays->setObjectName("LabelStaleAfterDays");
    StaleAfterDaysEdit->setObjectName("StaleAfterDaysEdit");
    StaleAfterDaysEdit->setRange(kMinStaleAfterDays, kMaxStaleAfterDays);
    // The box accepts only 1 to 3650 days; the default shows until the options are loaded.
    StaleAfterDaysEdit->setValue(kDefaultStaleAfterDays);
    LabelStaleAfterDays->setBuddy(StaleAfterDaysEdit);
    LabelHealthCheckURL->setObjectName("LabelHealthCheckURL");
    HealthCheckURLEdit->setObjectName("HealthCheckURLEdit");
    // The address starts hidden, like a password; the toggle button connected below shows it in
    // clear.
    HealthCheckURLEdit->setEchoMode(QLineEdit::Password);
    HealthCheckURLEdit->setMinimumWidth(240);
    LabelHealthCheckURL->setBuddy(HealthCheckURLEdit);
    ShowHealthCheckURLButton->setObjectName("ShowHealthCheckURLButton");
    ShowHealthCheckURLButton->setCheckable(true);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton->setObjectName("CancelButton");
    BitBtn1->setObjectName("BitBtn1");
    // Desktops without an icon theme have no fitting picture; a question mark says the same.
    const QIcon helpIcon = QIcon::fromTheme("help-contents");
    if (helpIcon.isNull())
        BitBtn1->setText("?");
    else
        BitBtn1->setIcon(helpIcon);
    BitBtn1->setToolTip("Help");
    BitBtn1->setAccessibleName("Help");

    // Without a notification area the tray options stay visible but disabled, and lblNoTray,
    // hidden otherwise, explains why.
    if (!trayAvailable) {
        MinimizeToTrayCheckBox->setEnabled(false);
        CloseToTrayCheckBox->setEnabled(false);
    }
    lblNoTray->setHidden(trayAvailable);

    auto* behavior = new QGridLayout(BehaviorGroupBox);
    behavior->addWidget(MinimizeToTrayCheckBox, 0, 0, 1, 2);
    behavior->addWidget(CloseToTrayCheckBox, 1, 0, 1, 2);
    behavior->addWidget(lblNoTray, 2, 0, 1, 2);
    behavior->addWidget(lblLanguage, 3, 0);
    behavior->addWidget(cbLanguage, 3, 1);
    behavior->setColumnStretch(1, 1);

    auto* queueing = new QGridLayout(QueueingGroupBox);
    queueing->addWidget(LabelBackupQueueSize, 0, 0);
    queueing->addWidget(BackupOpsEdit, 0, 1);
    queueing->addWidget(LabelDownloadQueueSize, 1, 0);
    queueing->addWidget(DownloadOpsEdit, 1, 1);
    queueing->setColumnStretch(0, 1);

    auto* monitoring = new QGridLayout(MonitoringGroupBox);
    monitoring->addWidget(DesktopNotificationsCheckBox, 0, 0, 1, 3);
    monitoring->addWidget(LabelStaleAfterDays, 1, 0);
    monitoring->addWidget(StaleAfterDaysEdit, 1, 1, 1, 2, Qt::AlignLeft);
    monitoring->addWidget(LabelHealthCheckURL, 2, 0);
    monitoring->addWidget(HealthCheckURLEdit, 2, 1);
    monitoring->addWidget(ShowHealthCheckURLButton, 2, 2);
    monitoring->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BitBtn1);
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BehaviorGroupBox);
    layout->addWidget(QueueingGroupBox);
    layout->addWidget(MonitoringGroupBox);
    layout->addStretch();
    layout->addLayout(buttons);
    // The dialog takes the size its contents need, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(OKButton, &QPushButton::clicked, this, &TOptionsForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(BitBtn1, &QToolButton::clicked, this, &TOptionsForm::BitBtn1Click);
    connect(ShowHealthCheckURLButton, &QToolButton::toggled, HealthCheckURLEdit, [this](bool shown) {
        HealthCheckURLEdit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    // The standard help key presses the help button, so both ways open the same page.
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, BitBtn1,
            &QToolButton::click);
    // Sets the translatable texts last, once every widget exists.
    LocalizeForm();
}

void TOptionsForm::LocalizeForm() {
    MinimizeToTrayCheckBox->setText(TranslateText("LBL_MINIMIZETOTRAY"));
    CloseToTrayCheckBox->setText(TranslateText("LBL_CLOSETOTRAY"));
    lblNoTray->setText(TranslateText("LBL_NOTRAYAVAILABLE"));
    LabelBackupQueueSize->setText(TranslateText("LBL_BACKUPQUEUESIZE"));
    LabelDownloadQueueSize->setText(TranslateText("LBL_DOWNLOADQUEUESIZE"));
    CancelButton->setText(TranslateText("BUTTON_CANCEL"));
    lblLanguage->setText(TranslateText("LBL_LANGUAGE"));
    BehaviorGroupBox->setTitle(TranslateText("LBL_BEHAVIOR"));
    QueueingGroupBox->setTitle(TranslateText("LBL_QUEUING"));
    MonitoringGroupBox->setTitle(TranslateText("LBL_MONITORING"));
    DesktopNotificationsCheckBox->setText(TranslateText("LBL_DESKTOPNOTIFICATIONS"));
    LabelStaleAfterDays->setText(TranslateText("LBL_STALEAFTERDAYS"));
    LabelHealthCheckURL->setText(TranslateText("LBL_HEALTHCHECKURL"));
    ShowHealthCheckURLButton->setText(TranslateText("LBL_SHOWHEALTHCHECKURL"));
    ShowHealthCheckURLButton->setAccessibleName(TranslateText("LBL_SHOWHEALTHCHECKURL"));
}

void TOptionsForm::changeEvent(QEvent* event) {
    // Runs only when the dialog gains activation, not when it loses it; the base handler still
    // sees every change event.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
    QDialog::changeEvent(event);
}

void TOptionsForm::FormActivate() {
    // std::exchange reads the flag and clears it in one step, so exactly one activation keeps the
    // edits and the next one reloads.
    if (std::exchange(m_keepEditsOnActivation, false))
        return;
    try {
        loadOptions();
        // A success forgets the last failure, so the same failure is shown again if it happens
        // later.
        m_activationError.clear();
    } catch (const std::exception& error) {
        // Closing the error box activates the dialog again, which would fail the same way and
        // show the same box for ever; one showing per distinct failure is enough.
        if (m_activationError == error.what())
            return;
        m_activationError = error.what();
        showError(error);
    }
}

void TOptionsForm::loadOptions() {
    TOptionsRegistry& options = TOptionsRegistry::Instance();
    // Missing entries fall back to the defaults given here: both tray options off and both queue
    // sizes 2.
    MinimizeToTrayCheckBox->setChecked(StrToBool(options.ReadOption("MinimizeTray", "0")));
    CloseToTrayCheckBox->setChecked(StrToBool(options.ReadOption("CloseToTray", "False")));
    // The queue sizes go into the boxes as stored text, unchecked; storeOptions parses them back.
    BackupOpsEdit->setText(QString::fromStdString(options.ReadOption("BackupQueueSize", "2")));
    DownloadOpsEdit->setText(QString::fromStdString(options.ReadOption("DownloadQueueSize", "2")));
    DesktopNotificationsCheckBox->setChecked(
        StrToBool(options.ReadOption(kDesktopNotificationsOption, kDesktopNotificationsDefault)));
    StaleAfterDaysEdit->setValue(storedStaleAfterDays(options));
    HealthCheckURLEdit->setText(QString::fromStdString(options.ReadOption(kHealthCheckURLOption, "")));
    // Each opening starts with the address hidden again.
    ShowHealthCheckURLButton->setChecked(false);
    // Release pairs with the Instance call above; LoadLanguageList takes the registry again on its
    // own.
    TOptionsRegistry::Release();
    LoadLanguageList();
}

void TOptionsForm::LoadLanguageList() {
    m_languageFiles.clear();
    std::error_code ec;
    // Iterates with an error code instead of exceptions, so a missing or unreadable folder, or an
    // error partway through, just ends the scan with whatever was found so far.
    for (fs::directory_iterator it(JTranslate::LanguagesFolder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        // Only files ending in .ini are taken, and a directory with that ending is skipped.
        if (path.extension() != ".ini" || it->is_directory(ec))
            continue;
        // A file that cannot be read could not be loaded as a language either.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        // The stem is the identifier stored in the Language option; the display name is only what
        // the list shows.
        m_languageFiles.emplace_back(path.stem().string(), languageDisplayName(in));
    }

    const std::string stored = TOptionsRegistry::Instance().ReadOption("Language", "english");
    TOptionsRegistry::Release();
    cbLanguage->clear();
    // With no language files the list stays empty, and storeOptions then writes "english" without
    // loading a language.
    if (m_languageFiles.empty())
        return;
    // The first entry is chosen when the stored language matches no file; the match is exact, so
    // "English" does not match "english".
    int selected = 0;
    for (size_t i = 0; i < m_languageFiles.size(); ++i) {
        // The list keeps directory order, so entry i of the combo box is m_languageFiles[i], which
        // storeOptions relies on.
        cbLanguage->addItem(QString::fromStdString(m_languageFiles[i].second));
        if (m_languageFiles[i].first == stored)
            selected = static_cast<int>(i);
    }
    cbLanguage->setCurrentIndex(selected);
}

void TOptionsForm::OKButtonClick() {
    if (!healthCheckURLAccepted())
        return;
    try {
        // A queue size that does not parse throws out of storeOptions and ends up here, where the
        // box shows its message.
        storeOptions();
    } catch (const std::exception& error) {
        showError(error);
    }
    // The dialog closes even when the options could not be stored: the error box has said why.
    accept();
}

void TOptionsForm::storeOptions() {
    TOptionsRegistry& options = TOptionsRegistry::Instance();
    options.WriteOption("MinimizeTray", BoolToStr(MinimizeToTrayCheckBox->isChecked()));
    options.WriteOption("CloseToTray", BoolToStr(CloseToTrayCheckBox->isChecked()));
    // Each queue size goes through StrToInt and back to text. Text that does not parse throws, and
    // then neither the options after it nor Save are written.
    options.WriteOption("BackupQueueSize",
                        std::to_string(StrToInt(BackupOpsEdit->text().toStdString())));
    options.WriteOption("DownloadQueueSize",
                        std::to_string(StrToInt(DownloadOpsEdit->text().toStdString())));
    const int chosen = cbLanguage->currentIndex();
    // The combo box index maps straight into m_languageFiles; an index of -1 (nothing selected) or
    // an empty list falls back to "english".
    const bool haveLanguage = chosen >= 0 && static_cast<size_t>(chosen) < m_languageFiles.size();
    const std::string language = haveLanguage ? m_languageFiles[chosen].first : "english";
    options.WriteOption("Language", language);
    options.WriteOption(kDesktopNotificationsOption,
                        BoolToStr(DesktopNotificationsCheckBox->isChecked()));
    options.WriteOption(kStaleAfterDaysSetting, std::to_string(StaleAfterDaysEdit->value()));
    // The address is stored trimmed, as healthCheckURLAccepted has already checked it.
    options.WriteOption(kHealthCheckURLOption, HealthCheckURLEdit->text().trimmed().toStdString());
    // Save writes the options out, and Load reads them back in before the registry is released.
    options.Save();
    options.Load();
    TOptionsRegistry::Release();
    // The language is loaded before the forms are relocalized, so they take their texts from the
    // new language.
    if (haveLanguage)
        JTranslate::Instance().LoadLanguage(language);
    RelocalizeForms();
}

bool TOptionsForm::healthCheckURLAccepted() {
    // The trimmed text is written back into the box, so the check, the warning and storeOptions
    // all see the same address.
    HealthCheckURLEdit->setText(HealthCheckURLEdit->text().trimmed());
    if (usableHealthCheckURL(HealthCheckURLEdit->text()))
        return true;
    // The address is not repeated in the message: it is as secret as a password.
    m_keepEditsOnActivation = true;
    // Closing this box makes the dialog active again. The flag set just above makes that
    // activation keep the user's edits instead of reloading them.
    QMessageBox::warning(this, windowTitle(), TranslateText("ERR_BADHEALTHCHECKURL"));
    HealthCheckURLEdit->setFocus();
    return false;
}

void TOptionsForm::BitBtn1Click() { ShowHelpPage("ch03s03"); }

void TOptionsForm::showError(const std::exception& error) {
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(error.what()));
}

} // namespace tlv
