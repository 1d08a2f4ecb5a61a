#include "ui/SftpHostKeyForm.h"

#include "core/Text.h"
#include "download/FTPThread.h"
#include "download/SftpSiteSettings.h"
#include "sites/KeltroSite.h"
#include "sites/SiteErrors.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Translate.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tlv {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* boldCaption(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The user compares the fingerprint with what the server's administrator told them, so it can
// be copied; at 50 characters it fits on one line and stays whole.
QLabel* valueLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = label->font();
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::TypeWriter);
    label->setFont(mono);
    return label;
}

} // namespace

TSftpHostKeyForm::TSftpHostKeyForm(QWidget* parent)
    : QDialog(parent), lblVerdictIcon(new QLabel(this)), lblVerdict(new QLabel(this)),
      LabelFingerprint(boldCaption(this, "LabelFingerprint")),
      lblFingerprint(valueLabel(this, "lblFingerprint")),
      LabelPrevious(boldCaption(this, "LabelPrevious")),
      lblPrevious(valueLabel(this, "lblPrevious")), LabelQuestion(new QLabel(this)),
      ButtonTrust(new QPushButton(this)), ButtonCancel(new QPushButton(this)) {
    setObjectName("SftpHostKeyForm");
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    lblVerdictIcon->setObjectName("lblVerdictIcon");
    lblVerdictIcon->setAlignment(Qt::AlignTop);
    lblVerdict->setObjectName("lblVerdict");
    lblVerdict->setTextFormat(Qt::PlainText);
    lblVerdict->setWordWrap(true);
    lblVerdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LabelQuestion->setObjectName("LabelQuestion");
    LabelQuestion->setWordWrap(true);
    ButtonTrust->setObjectName("ButtonTrust");
    ButtonCancel->setObjectName("ButtonCancel");
    // Trusting takes a deliberate choice: Enter and Escape both decline.
    ButtonCancel->setDefault(true);
    LabelFingerprint->setBuddy(lblFingerprint);
    LabelPrevious->setBuddy(lblPrevious);

    auto* verdict = new QHBoxLayout;
    verdict->addWidget(lblVerdictIcon);
    verdict->addWidget(lblVerdict, 1);
    auto* values = new QGridLayout;
    values->addWidget(LabelFingerprint, 0, 0);
    values->addWidget(lblFingerprint, 0, 1);
    values->addWidget(LabelPrevious, 1, 0);
    values->addWidget(lblPrevious, 1, 1);
    values->setColumnStretch(1, 1);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonTrust);
    buttons->addWidget(ButtonCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(verdict);
    layout->addSpacing(6);
    layout->addLayout(values);
    layout->addWidget(line);
    layout->addWidget(LabelQuestion);
    layout->addLayout(buttons);
    setMinimumWidth(600);

    connect(ButtonTrust, &QPushButton::clicked, this, &QDialog::accept);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm();
}

void TSftpHostKeyForm::LocalizeForm() {
    setWindowTitle(TranslateText("SSH_HOSTKEYFORMCAPTION"));
    LabelFingerprint->setText(TranslateText("SSH_LBL_FINGERPRINT"));
    LabelPrevious->setText(TranslateText("SSH_LBL_PREVIOUS"));
    LabelQuestion->setText(TranslateText("SSH_LBL_ASKTRUST"));
    ButtonTrust->setText(TranslateText("SSH_BTN_TRUST"));
    ButtonCancel->setText(TranslateText("BUTTON_CANCEL"));
    showVerdict();
}

void TSftpHostKeyForm::Fill(const TSftpHostKeyRefusal& refusal) {
    m_offered = refusal.Offered;
    m_previous = refusal.Previous;
    lblFingerprint->setText(qtext(m_offered));
    lblPrevious->setText(qtext(m_previous));
    showVerdict();
}

void TSftpHostKeyForm::showVerdict() {
    const bool changed = !m_previous.empty();
    lblVerdict->setText(
        changed ? qtext(FormatTemplate(Translate("SSH_TXT_CHANGEDKEY"), {m_offered, m_previous}))
                : qtext(FormatTemplate(Translate("SSH_TXT_NEWKEY"), {m_offered})));
    LabelPrevious->setVisible(changed);
    lblPrevious->setVisible(changed);
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    lblVerdictIcon->setPixmap(
        style()
            ->standardIcon(changed ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxQuestion,
                           nullptr, this)
            .pixmap(size, size));
}

bool TSftpHostKeyForm::Ask(QWidget* parent, const TSftpHostKeyRefusal& refusal) {
    TSftpHostKeyForm form(parent);
    form.Fill(refusal);
    return form.exec() == QDialog::Accepted;
}

std::optional<TSftpHostKeyRefusal> PendingHostKey(const TKeltroSite& site) {
    const TFTPThread* worker = site.DownloadWorker();
    if (site.Metadata().Status != TSiteStatus::Failed || !worker || !worker->RefusedHostKey())
        return std::nullopt;
    TSftpHostKeyRefusal pending{worker->RefusedHostKey()->Offered, {}};
    try {
        // The key may have been trusted since (here, or in the editor, or by the command line),
        // and the one trusted now is the one to compare with.
        pending.Previous =
            ReadSftpSiteSettings(DatabaseConnection(), site.Definition().SiteID).HostKey;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (pending.Previous == pending.Offered)
        return std::nullopt;
    return pending;
}

bool ReviewPendingHostKey(QWidget* parent, int32_t siteID) {
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    std::optional<TSftpHostKeyRefusal> pending;
    try {
        pending = PendingHostKey(manager.Items(manager.IndexOfID(siteID)));
    } catch (const EKTSiteIDNotFound&) {
        return false;
    }
    if (!pending || !TSftpHostKeyForm::Ask(parent, *pending))
        return false;
    try {
        TrustSftpHostKey(DatabaseConnection(), siteID, pending->Offered);
    } catch (const std::exception& e) {
        QMessageBox::critical(parent, TranslateText("APP_TITLE_SE"),
                              QString::fromStdString(e.what()));
        return false;
    }
    return true;
}

} // namespace tlv
