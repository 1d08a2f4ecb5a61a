#include "ui/OptionsForm.h"

#include "core/Convert.h"
#include "core/Text.h"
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
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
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

// The display name a language file gives itself. Only a line that starts with the key counts:
// this reader is plainer than the catalogue's and skips no blanks.
std::string languageDisplayName(std::ifstream& in) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos && EqualsNoCase(std::string_view(line).substr(0, eq),
                                                    "INFO_LANGUAGE"))
            return line.substr(eq + 1);
    }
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
      OKButton(new QPushButton("&OK", this)), CancelButton(new QPushButton(this)),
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
    for (TUpDownEdit* edit : {BackupOpsEdit, DownloadOpsEdit}) {
        edit->setText("0");
        edit->setMinimumWidth(70);
    }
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

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BitBtn1);
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(BehaviorGroupBox);
    layout->addWidget(QueueingGroupBox);
    layout->addStretch();
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(OKButton, &QPushButton::clicked, this, &TOptionsForm::OKButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(BitBtn1, &QToolButton::clicked, this, &TOptionsForm::BitBtn1Click);
    connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, BitBtn1,
            &QToolButton::click);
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
}

void TOptionsForm::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
    QDialog::changeEvent(event);
}

void TOptionsForm::FormActivate() {
    try {
        loadOptions();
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
    MinimizeToTrayCheckBox->setChecked(StrToBool(options.ReadOption("MinimizeTray", "0")));
    CloseToTrayCheckBox->setChecked(StrToBool(options.ReadOption("CloseToTray", "False")));
    BackupOpsEdit->setText(QString::fromStdString(options.ReadOption("BackupQueueSize", "2")));
    DownloadOpsEdit->setText(QString::fromStdString(options.ReadOption("DownloadQueueSize", "2")));
    TOptionsRegistry::Release();
    LoadLanguageList();
}

void TOptionsForm::LoadLanguageList() {
    m_languageFiles.clear();
    std::error_code ec;
    for (fs::directory_iterator it(JTranslate::LanguagesFolder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".ini" || it->is_directory(ec))
            continue;
        // A file that cannot be read could not be loaded as a language either.
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        m_languageFiles.emplace_back(path.stem().string(), languageDisplayName(in));
    }

    const std::string stored = TOptionsRegistry::Instance().ReadOption("Language", "english");
    TOptionsRegistry::Release();
    cbLanguage->clear();
    if (m_languageFiles.empty())
        return;
    int selected = 0;
    for (size_t i = 0; i < m_languageFiles.size(); ++i) {
        cbLanguage->addItem(QString::fromStdString(m_languageFiles[i].second));
        if (m_languageFiles[i].first == stored)
            selected = static_cast<int>(i);
    }
    cbLanguage->setCurrentIndex(selected);
}

void TOptionsForm::OKButtonClick() {
    try {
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
    options.WriteOption("BackupQueueSize",
                        std::to_string(StrToInt(BackupOpsEdit->text().toStdString())));
    options.WriteOption("DownloadQueueSize",
                        std::to_string(StrToInt(DownloadOpsEdit->text().toStdString())));
    const int chosen = cbLanguage->currentIndex();
    const bool haveLanguage = chosen >= 0 && static_cast<size_t>(chosen) < m_languageFiles.size();
    const std::string language = haveLanguage ? m_languageFiles[chosen].first : "english";
    options.WriteOption("Language", language);
    options.Save();
    options.Load();
    TOptionsRegistry::Release();
    if (haveLanguage)
        JTranslate::Instance().LoadLanguage(language);
    RelocalizeForms();
}

void TOptionsForm::BitBtn1Click() { ShowHelpPage("ch03s03"); }

void TOptionsForm::showError(const std::exception& error) {
    QMessageBox::critical(this, windowTitle(), QString::fromStdString(error.what()));
}

} // namespace tlv
