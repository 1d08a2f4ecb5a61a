#pragma once

#include "model/RetentionRule.h"
#include "storage/SiteRecords.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace tlv {

// A setting of our own that the editor changed for a site: its key and the form to store, ""
// removing it so that the default applies again.
struct TSiteSettingChange {
    std::string Key;
    std::string Value;
    bool operator==(const TSiteSettingChange&) const = default;
};

// The site editor's Retention tab: the site's retention rule, with a preview that marks each of
// its recorded copies kept or removed as the counts change, its staleness threshold and its
// health-check address. It reads the site's settings and copies when loaded and never writes;
// its owner stores what ChangedSettings gives back, and runs LocalizeForm when its own texts
// change. UI thread.
class TRetentionFrame : public QWidget {
    Q_OBJECT
public:
    explicit TRetentionFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // The settings and recorded copies of the site `siteID` into the controls; a site never
    // stored (0) has none, and its threshold box shows the program-wide value. A database that
    // cannot be read leaves the defaults and says why in LoadProblem.
    void LoadSite(int32_t siteID);
    // The newest recorded copy of the loaded site, if any.
    std::optional<TLocalCopy> LastCopy() const;
    // Why the site's records could not be read; empty when they could.
    const QString& LoadProblem() const { return m_loadProblem; }

    // The rule the counts make.
    TRetentionRule RetentionRule() const;
    // The settings the user changed from what was loaded, in the form to store; a box left as it
    // was loaded stores nothing, not even its default. Raises EConvertError naming the setting
    // when one does not read.
    std::vector<TSiteSettingChange> ChangedSettings() const;
    // The box of the first setting that does not read and the message that says so; nullopt when
    // all read. The message never quotes the address: it usually holds a secret.
    std::optional<std::pair<QWidget*, QString>> BadSetting() const;

private:
    // Marks each recorded copy as the rule in the boxes would treat it.
    void updatePreview();

    // The settings as loaded, to tell the user's changes apart; a stored value that did not read
    // is shown as its default and replaced by what the boxes hold on OK.
    TRetentionRule m_loadedRule;
    bool m_ruleUnreadable = false;
    int m_loadedStaleAfterDays = 0;
    bool m_staleAfterDaysUnreadable = false;
    std::string m_loadedHealthCheckURL;
    std::vector<TLocalCopy> m_copies; // newest first
    QString m_loadProblem;

    QGroupBox* RetentionGroupBox;
    QLabel* lblKeepLast;
    QSpinBox* edtKeepLast;
    QLabel* lblKeepDaily;
    QSpinBox* edtKeepDaily;
    QLabel* lblKeepWeekly;
    QSpinBox* edtKeepWeekly;
    QLabel* lblKeepMonthly;
    QSpinBox* edtKeepMonthly;
    QLabel* lblKeepYearly;
    QSpinBox* edtKeepYearly;
    QLabel* lblRetentionHint;
    QLabel* lblRetentionPreview;
    QTreeWidget* lvRetentionPreview;
    QGroupBox* MonitoringGroupBox;
    QLabel* lblStaleAfter;
    QSpinBox* edtStaleAfter;
    QLabel* lblHealthCheckURL;
    QLineEdit* edtHealthCheckURL;
    QToolButton* btnShowHealthCheckURL;
    QLabel* lblHealthCheckHint;
};

} // namespace tlv
