/*
 * Provides the SSH sign-in controls of a site and the helpers that pick the download protocol and
 * its port. TSftpLoginFrame keeps what Load or LoadSite read as m_loaded and shows it in the
 * controls. ChangedSettings gives back only what differs from it, through SftpSettingChanges,
 * which passes each value through ValidateSiteSetting. The host key is never typed: it changes
 * only through Offer, after the user accepts it in TSftpHostKeyForm, or through ForgetHostKey. The
 * authentication list's index is cast to TAuth, so its three items must stay in the enumeration's
 * order.
 */
#include "ui/SftpLoginFrame.h"

#include "sites/SiteSettingNames.h"
#include "storage/DatabaseConnection.h"
#include "ui/Localizable.h"
#include "ui/SftpHostKeyForm.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace tlv {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// `key` must be a registered setting name: the lookup's result is dereferenced as it is.
std::string validated(const char* key, const std::string& value) {
    return ValidateSiteSetting(*FindSiteSettingName(key), value);
}

} // namespace

// Each item carries the protocol's numeric value as data, so a choice is found by protocol
// whatever the labels say. FTPS is listed only when withTls is set.
void FillProtocolChoice(QComboBox* box, bool withTls) {
    const QVariant chosen = box->currentData();
    box->clear();
    box->addItem(TranslateText("TXT_PROTOCOL_FTP"), static_cast<int>(TDownloadProtocol::FTP));
    if (withTls)
        box->addItem(TranslateText("TXT_PROTOCOL_FTPS"), static_cast<int>(TDownloadProtocol::FTPS));
    box->addItem(TranslateText("TXT_PROTOCOL_SFTP"), static_cast<int>(TDownloadProtocol::SFTP));
    // The earlier choice is reselected by its data. An empty box, or FTPS when it is no longer
    // listed, falls back to the first item, FTP.
    const int index = chosen.isValid() ? box->findData(chosen) : 0;
    box->setCurrentIndex(index < 0 ? 0 : index);
}

TDownloadProtocol ChosenProtocol(const QComboBox* box) {
    const QVariant data = box->currentData();
    // A box with no items reads as FTP.
    return data.isValid() ? static_cast<TDownloadProtocol>(data.toInt()) : TDownloadProtocol::FTP;
}

void ChooseProtocol(QComboBox* box, TDownloadProtocol protocol) {
    // A protocol that is not listed, such as FTPS in a box filled without TLS, leaves the current
    // choice.
    const int index = box->findData(static_cast<int>(protocol));
    if (index >= 0)
        box->setCurrentIndex(index);
}

int StandardPort(TDownloadProtocol protocol) {
    switch (protocol) {
    case TDownloadProtocol::FTPS:
        return 990;
    case TDownloadProtocol::SFTP:
        return 22;
    case TDownloadProtocol::FTP:
        break;
    }
    return 21;
}

// A port that is some protocol's standard port follows the new protocol; any other port is kept.
// For example, 21 becomes 22 for SFTP, 990 becomes 21 for FTP, and 2222 stays 2222.
int FollowingPort(int port, TDownloadProtocol protocol) {
    for (TDownloadProtocol standard :
         {TDownloadProtocol::FTP, TDownloadProtocol::FTPS, TDownloadProtocol::SFTP})
        if (port == StandardPort(standard))
            return StandardPort(protocol);
    return port;
}

std::vector<TSiteSettingChange> SftpSettingChanges(const TSftpSiteSettings& now,
                                                   const TSftpSiteSettings& loaded, bool newSite) {
    std::vector<TSiteSettingChange> changes;
    // A value is written when it differs from the loaded one. For a new site, which has nothing
    // stored, every non-empty value is written even when it equals the loaded one. An empty value
    // means removal, so a key file cleared from "a" to "" yields a change that removes it.
    auto compare = [&](const char* key, const std::string& value, const std::string& before) {
        if (value != before || (newSite && !value.empty()))
            changes.push_back({key, validated(key, value)});
    };
    // The protocol setting is written as "sftp" or removed, the same form as the agent flag's "1"
    // or removal.
    compare(kDownloadProtocolSetting, now.Enabled ? "sftp" : "", loaded.Enabled ? "sftp" : "");
    // With SFTP off, no SSH setting is compared, so whatever is stored for them stays.
    if (!now.Enabled)
        return changes;
    compare(kSshKeyFileSetting, now.KeyFile, loaded.KeyFile);
    compare(kSshKeyPassphraseSetting, now.Passphrase, loaded.Passphrase);
    compare(kSshUseAgentSetting, now.UseAgent ? "1" : "", loaded.UseAgent ? "1" : "");
    compare(kSshHostKeySetting, now.HostKey, loaded.HostKey);
    return changes;
}

TSftpLoginFrame::TSftpLoginFrame(QWidget* parent, bool showHostKey)
    : QWidget(parent), m_showHostKey(showHostKey), m_grid(new QGridLayout(this)),
      lblSSHAuth(new QLabel(this)),
      cmbSSHAuth(new QComboBox(this)), lblSSHKeyFile(new QLabel(this)),
      edtSSHKeyFile(new QLineEdit(this)), btnSSHKeyFile(new QPushButton(this)),
      lblSSHKeyPassphrase(new QLabel(this)), edtSSHKeyPassphrase(new QLineEdit(this)),
      lblSSHHostKey(new QLabel(this)), edtSSHHostKey(new QLineEdit(this)),
      btnSSHForgetHostKey(new QPushButton(this)) {
    setObjectName("SftpLoginFrame");
    const std::pair<QWidget*, const char*> names[] = {{lblSSHAuth, "lblSSHAuth"},
                                                      {cmbSSHAuth, "cmbSSHAuth"},
                                                      {lblSSHKeyFile, "lblSSHKeyFile"},
                                                      {edtSSHKeyFile, "edtSSHKeyFile"},
                                                      {btnSSHKeyFile, "btnSSHKeyFile"},
                                                      {lblSSHKeyPassphrase, "lblSSHKeyPassphrase"},
                                                      {edtSSHKeyPassphrase, "edtSSHKeyPassphrase"},
                                                      {lblSSHHostKey, "lblSSHHostKey"},
                                                      {edtSSHHostKey, "edtSSHHostKey"},
                                                      {btnSSHForgetHostKey, "btnSSHForgetHostKey"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(name);
    lblSSHAuth->setBuddy(cmbSSHAuth);
    lblSSHKeyFile->setBuddy(edtSSHKeyFile);
    lblSSHKeyPassphrase->setBuddy(edtSSHKeyPassphrase);
    lblSSHHostKey->setBuddy(edtSSHHostKey);
    edtSSHKeyPassphrase->setEchoMode(QLineEdit::Password);
    // The host key changes only by the user's decision on a fingerprint they saw, never by
    // typing one in here.
    edtSSHHostKey->setReadOnly(true);
    // Only the button's text is fixed; its accessible name and tooltip come from LocalizeForm.
    btnSSHKeyFile->setText("…");

    QGridLayout* grid = m_grid;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(lblSSHAuth, 0, 0);
    grid->addWidget(cmbSSHAuth, 0, 1, 1, 2);
    grid->addWidget(lblSSHKeyFile, 1, 0);
    grid->addWidget(edtSSHKeyFile, 1, 1);
    grid->addWidget(btnSSHKeyFile, 1, 2);
    grid->addWidget(lblSSHKeyPassphrase, 2, 0);
    grid->addWidget(edtSSHKeyPassphrase, 2, 1, 1, 2);
    grid->addWidget(lblSSHHostKey, 3, 0);
    grid->addWidget(edtSSHHostKey, 3, 1);
    grid->addWidget(btnSSHForgetHostKey, 3, 2);
    grid->setColumnStretch(1, 1);
    // Hiding the host-key row changes nothing else: Settings still returns m_hostKey.
    for (QWidget* line :
         {static_cast<QWidget*>(lblSSHHostKey), static_cast<QWidget*>(edtSSHHostKey),
          static_cast<QWidget*>(btnSSHForgetHostKey)})
        line->setVisible(m_showHostKey);

    connect(cmbSSHAuth, &QComboBox::currentIndexChanged, this, &TSftpLoginFrame::authChanged);
    connect(btnSSHKeyFile, &QPushButton::clicked, this, &TSftpLoginFrame::btnSSHKeyFileClick);
    connect(btnSSHForgetHostKey, &QPushButton::clicked, this, &TSftpLoginFrame::ForgetHostKey);
    // LocalizeForm fills the authentication list with signals blocked, so authChanged is run
    // directly afterwards to set the key-file enabling.
    LocalizeForm();
    authChanged();
}

void TSftpLoginFrame::LocalizeForm() {
    // Keeps the chosen method across a relabelling; the -1 of the first call becomes 0, password.
    // Blocking signals stops clear() from running authChanged with no item selected.
    const int auth = cmbSSHAuth->currentIndex();
    cmbSSHAuth->blockSignals(true);
    cmbSSHAuth->clear();
    cmbSSHAuth->addItems({TranslateText("TXT_SSHAUTH_PASSWORD"),
                          TranslateText("TXT_SSHAUTH_KEYFILE"),
                          TranslateText("TXT_SSHAUTH_AGENT")});
    cmbSSHAuth->setCurrentIndex(auth < 0 ? 0 : auth);
    cmbSSHAuth->blockSignals(false);
    lblSSHAuth->setText(TranslateText("LBL_SSHAUTH"));
    lblSSHKeyFile->setText(TranslateText("LBL_SSHKEYFILE"));
    lblSSHKeyPassphrase->setText(TranslateText("LBL_SSHPASSPHRASE"));
    lblSSHHostKey->setText(TranslateText("LBL_SSHHOSTKEY"));
    btnSSHForgetHostKey->setText(TranslateText("BTN_SSHFORGET"));
    btnSSHKeyFile->setAccessibleName(TranslateText("SSH_SELECTKEYFILE"));
    btnSSHKeyFile->setToolTip(btnSSHKeyFile->accessibleName());
    showHostKey();
}

// The widest label, the hidden host-key one included. It gives a width that SetLabelWidth on this
// or another frame can use to line up first columns.
int TSftpLoginFrame::LabelWidth() const {
    int width = 0;
    for (const QLabel* label : {lblSSHAuth, lblSSHKeyFile, lblSSHKeyPassphrase, lblSSHHostKey})
        width = std::max(width, label->sizeHint().width());
    return width;
}

void TSftpLoginFrame::SetLabelWidth(int width) { m_grid->setColumnMinimumWidth(0, width); }

void TSftpLoginFrame::Load(const TSftpSiteSettings& settings, bool newSite) {
    m_loaded = settings;
    m_newSite = newSite;
    edtSSHKeyFile->setText(qtext(settings.KeyFile));
    edtSSHKeyPassphrase->setText(qtext(settings.Passphrase));
    // The agent wins over a key file, and a stored key file over a password: UseAgent false with
    // KeyFile "/k" picks the key file. A changed index runs authChanged through the signal.
    SetAuth(settings.UseAgent           ? TAuth::Agent
            : !settings.KeyFile.empty() ? TAuth::KeyFile
                                        : TAuth::Password);
    m_hostKey = settings.HostKey;
    showHostKey();
}

void TSftpLoginFrame::LoadSite(int32_t siteID) {
    // Site 0 has never been stored, so it loads as new and any non-empty value will be written.
    if (siteID == 0) {
        Load({}, true);
        return;
    }
    try {
        Load(ReadSftpSiteSettings(DatabaseConnection(), siteID), false);
    } catch (const std::exception&) {
        // The Retention tab says why the site's records cannot be read. Nothing is trusted
        // here then, so a test asks before it trusts any server.
        Load({}, false);
    }
}

TSftpLoginFrame::TAuth TSftpLoginFrame::Auth() const {
    return static_cast<TAuth>(cmbSSHAuth->currentIndex());
}

void TSftpLoginFrame::SetAuth(TAuth auth) {
    cmbSSHAuth->setCurrentIndex(static_cast<int>(auth));
}

TSftpSiteSettings TSftpLoginFrame::Settings(bool enabled) const {
    TSftpSiteSettings s;
    s.Enabled = enabled;
    // The key file and passphrase count only with key-file sign-in. With any other method they
    // come back empty, so leaving key files removes them on save. The path is trimmed and the
    // passphrase taken as typed.
    if (Auth() == TAuth::KeyFile) {
        s.KeyFile = edtSSHKeyFile->text().trimmed().toStdString();
        s.Passphrase = edtSSHKeyPassphrase->text().toStdString();
    }
    s.UseAgent = Auth() == TAuth::Agent;
    s.HostKey = m_hostKey;
    return s;
}

// The host key changes only on acceptance, and only in the frame; it reaches the database when the
// owner stores ChangedSettings.
bool TSftpLoginFrame::Offer(QWidget* parent, const TSftpHostKeyRefusal& refusal) {
    if (!TSftpHostKeyForm::Ask(parent, refusal))
        return false;
    m_hostKey = refusal.Offered;
    showHostKey();
    return true;
}

void TSftpLoginFrame::ForgetHostKey() {
    // An empty key compares as removal against a loaded key, so saving removes it.
    m_hostKey.clear();
    showHostKey();
}

std::vector<TSiteSettingChange> TSftpLoginFrame::ChangedSettings(bool sftpChosen) const {
    return SftpSettingChanges(Settings(sftpChosen), m_loaded, m_newSite);
}

std::optional<std::pair<QWidget*, QString>> TSftpLoginFrame::BadSetting() const {
    // Only key-file sign-in has a setting to check. A bare name such as "id_ed25519" is relative
    // and rejected, as is an empty field.
    if (Auth() != TAuth::KeyFile)
        return std::nullopt;
    // Downloads run from wherever the program was started: only a full path finds the key.
    const QString file = edtSSHKeyFile->text().trimmed();
    if (file.isEmpty() || !QFileInfo(file).isAbsolute())
        return std::pair<QWidget*, QString>{edtSSHKeyFile, TranslateText("SSH_ERR_KEYFILE")};
    return std::nullopt;
}

void TSftpLoginFrame::btnSSHKeyFileClick() {
    QString start = edtSSHKeyFile->text().trimmed();
    // The dialog opens at the typed path, or at ~/.ssh when the field is empty. A symlink is kept
    // as chosen rather than resolved, and the result is stored as an absolute path.
    if (start.isEmpty())
        start = QDir::home().filePath(".ssh");
    const QString chosen =
        QFileDialog::getOpenFileName(this, TranslateText("SSH_SELECTKEYFILE"), start, QString(),
                                     nullptr, QFileDialog::DontResolveSymlinks);
    if (!chosen.isEmpty())
        edtSSHKeyFile->setText(QFileInfo(chosen).absoluteFilePath());
}

void TSftpLoginFrame::authChanged() {
    // The key-file controls are editable only with key-file sign-in; their text is kept while
    // disabled.
    const bool keyFile = Auth() == TAuth::KeyFile;
    for (QWidget* widget :
         {static_cast<QWidget*>(lblSSHKeyFile), static_cast<QWidget*>(edtSSHKeyFile),
          static_cast<QWidget*>(btnSSHKeyFile), static_cast<QWidget*>(lblSSHKeyPassphrase),
          static_cast<QWidget*>(edtSSHKeyPassphrase)})
        widget->setEnabled(keyFile);
}

void TSftpLoginFrame::showHostKey() {
    // With no key, a translated text stands in for it, and the forget button is disabled because
    // there is nothing to forget.
    edtSSHHostKey->setText(m_hostKey.empty() ? TranslateText("TXT_SSHHOSTKEY_NONE")
                                             : qtext(m_hostKey));
    btnSSHForgetHostKey->setEnabled(!m_hostKey.empty());
}

} // namespace tlv
