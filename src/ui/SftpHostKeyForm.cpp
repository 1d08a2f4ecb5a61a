/*
 * Asks the user whether to trust the SSH host key that a site's last download was refused on, and
 * stores the answer. PendingHostKey checks the site's download worker and the key the site trusts
 * now to decide whether there is anything to ask. ReviewPendingHostKey finds the site by ID, shows
 * TSftpHostKeyForm through Ask and, on a yes, stores the offered key with TrustSftpHostKey. The
 * form itself only displays: Fill sets both fingerprints, and showVerdict picks the wording, the
 * icon and whether the previous-key line shows.
 */
#include "ui/SftpHostKeyForm.h"

#include "core/Text.h"
#include "download/FTPThread.h"
#include "download/SftpSiteSettings.h"
#include "sites/KeltroSite.h"
#include "sites/SiteErrors.h"
#include "sites/SiteManager.h"
#include "storage/DatabaseConnection.h"
#include "storage/Translate.h"
#include "ui/TrustPrompt.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

namespace tlv {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The user compares the fingerprint with what the server's administrator told them; at 50
// characters it fits on one line and stays whole.
QLabel* fingerprintLabel(QWidget* parent, const char* name) {
    QLabel* label = NewSelectableValue(parent, name);
    QFont mono = label->font();
    mono.setFamily("monospace");
    // The typewriter hint lets the toolkit fall back to another fixed-width font where no family
    // named monospace exists.
    mono.setStyleHint(QFont::TypeWriter);
    label->setFont(mono);
    return label;
}

} // namespace

TSftpHostKeyForm::TSftpHostKeyForm(QWidget* parent)
    : QDialog(parent), lblVerdictIcon(new QLabel(this)), lblVerdict(new QLabel(this)),
      LabelFingerprint(NewBoldCaption(this, "LabelFingerprint")),
      lblFingerprint(fingerprintLabel(this, "lblFingerprint")),
      LabelPrevious(NewBoldCaption(this, "LabelPrevious")),
      lblPrevious(fingerprintLabel(this, "lblPrevious")), LabelQuestion(new QLabel(this)),
      ButtonTrust(new QPushButton(this)), ButtonCancel(new QPushButton(this)) {
    setObjectName("SftpHostKeyForm");
    LayOutTrustPrompt(*this, lblVerdictIcon, lblVerdict,
                      {{LabelFingerprint, lblFingerprint}, {LabelPrevious, lblPrevious}},
                      LabelQuestion, ButtonTrust, ButtonCancel);
    // LocalizeForm also runs showVerdict, so before Fill both fingerprints are empty and the
    // new-key wording shows.
    LocalizeForm();
}

void TSftpHostKeyForm::LocalizeForm() {
    setWindowTitle(TranslateText("SSH_HOSTKEYFORMCAPTION"));
    LabelFingerprint->setText(TranslateText("SSH_LBL_FINGERPRINT"));
    LabelPrevious->setText(TranslateText("SSH_LBL_PREVIOUS"));
    LabelQuestion->setText(TranslateText("SSH_LBL_ASKTRUST"));
    ButtonTrust->setText(TranslateText("SSH_BTN_TRUST"));
    ButtonCancel->setText(TranslateText("BUTTON_CANCEL"));
    // The verdict is built from translated templates, so a change of language must rebuild it too.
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
    // An empty previous key means the site trusted none: the new-key text with a question icon,
    // and the previous line hidden. Otherwise the changed-key text names both fingerprints under a
    // warning icon.
    const bool changed = !m_previous.empty();
    lblVerdict->setText(
        changed ? qtext(FormatTemplate(Translate("SSH_TXT_CHANGEDKEY"), {m_offered, m_previous}))
                : qtext(FormatTemplate(Translate("SSH_TXT_NEWKEY"), {m_offered})));
    LabelPrevious->setVisible(changed);
    lblPrevious->setVisible(changed);
    // Matches the icon size of the style's message boxes.
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    lblVerdictIcon->setPixmap(
        style()
            ->standardIcon(changed ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxQuestion,
                           nullptr, this)
            .pixmap(size, size));
}

bool TSftpHostKeyForm::Ask(QWidget* parent, const TSftpHostKeyRefusal& refusal) {
    // The dialog lives on the stack and is gone when Ask returns, so only the answer leaves it.
    TSftpHostKeyForm form(parent);
    form.Fill(refusal);
    return form.exec() == QDialog::Accepted;
}

std::optional<TSftpHostKeyRefusal> PendingHostKey(const TKeltroSite& site) {
    const TFTPThread* worker = site.DownloadWorker();
    // Only a failed site whose worker recorded a refused key has anything to ask. Any other
    // status, no worker or no refusal returns early without touching the database.
    if (site.Metadata().Status != TSiteStatus::Failed || !worker || !worker->RefusedHostKey())
        return std::nullopt;
    TSftpHostKeyRefusal pending{worker->RefusedHostKey()->Offered, {}};
    try {
        // The key may have been trusted since (here, or in the editor, or by the command line),
        // and the one trusted now is the one to compare with.
        pending.Previous =
            ReadSftpSiteSettings(DatabaseConnection(), site.Definition().SiteID).HostKey;
    } catch (const std::exception&) {
        // When the site's settings cannot be read, there is no trusted key to compare with, so
        // nothing is offered.
        return std::nullopt;
    }
    // A key trusted since the failure leaves nothing to ask. An empty Previous with a non-empty
    // offered key goes on as a new key.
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
    // With nothing pending, or when the user declines, nothing is stored.
    if (!pending || !TSftpHostKeyForm::Ask(parent, *pending))
        return false;
    try {
        // Stores the key the user was shown, taken from `pending`, not a fresh read.
        TrustSftpHostKey(DatabaseConnection(), siteID, pending->Offered);
    } catch (const std::exception& e) {
        QMessageBox::critical(parent, TranslateText("APP_TITLE_SE"),
                              QString::fromStdString(e.what()));
        return false;
    }
    return true;
}

} // namespace tlv
