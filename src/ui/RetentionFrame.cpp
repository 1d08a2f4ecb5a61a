/*
 * A site-editor panel with two group boxes. The first holds the retention rule, five counts of
 * copies to keep, with a live preview of which local copies the rule would keep or remove. The
 * second holds the site's monitoring settings: its staleness threshold and its own health check
 * address. LoadSite reads the site's copies and settings from the database and remembers them as
 * the loaded values, and each count change reruns updatePreview against those copies.
 * ChangedSettings compares the controls with the loaded values and returns only the settings that
 * differ, each one validated; BadSetting runs the same validation to name the control to fix.
 */
#include "ui/RetentionFrame.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "sites/Freshness.h"
#include "sites/Retention.h"
#include "sites/SiteSettingNames.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/Translate.h"
#include "ui/Localizable.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unordered_set>

namespace tlv {

namespace {

// The site's own health-check address (the option of the same name is the program-wide one).
const char* const kSiteHealthCheckURL = "HealthCheckURL";

// The lookup result is dereferenced without a check, so each key passed here must be one that
// FindSiteSettingName finds.
const TSiteSettingName& settingName(const char* key) { return *FindSiteSettingName(key); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The program-wide staleness threshold, which a site without one of its own follows; its
// default when the option does not read (the main window tells about that).
int globalStaleAfterDays() {
    try {
        const std::string days = ValidateSiteSetting(
            settingName(kStaleAfterDaysSetting),
            TOptionsRegistry::Instance().ReadOption(kStaleAfterDaysSetting, ""));
        // The option is validated by the site setting's own rules. An empty option gives the
        // default, and so does a value that fails validation or std::stoi.
        return days.empty() ? kDefaultStaleAfterDays : std::stoi(days);
    } catch (const std::exception&) {
        return kDefaultStaleAfterDays;
    }
}

QSpinBox* countBox(QWidget* parent, const char* name) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(name);
    // Zero is the box's minimum, so the special value text set in LocalizeForm shows in place of
    // 0, marking that count as not used.
    box->setRange(0, kMaxRetentionCount);
    box->setGroupSeparatorShown(false);
    return box;
}

template <typename Widget> Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

} // namespace

TRetentionFrame::TRetentionFrame(QWidget* parent) : QWidget(parent) {
    setObjectName("RetentionFrame");
    RetentionGroupBox = named(new QGroupBox(this), "RetentionGroupBox");
    QWidget* box = RetentionGroupBox;
    lblKeepLast = new QLabel(box);
    edtKeepLast = countBox(box, "edtKeepLast");
    lblKeepDaily = new QLabel(box);
    edtKeepDaily = countBox(box, "edtKeepDaily");
    lblKeepWeekly = new QLabel(box);
    edtKeepWeekly = countBox(box, "edtKeepWeekly");
    lblKeepMonthly = new QLabel(box);
    edtKeepMonthly = countBox(box, "edtKeepMonthly");
    lblKeepYearly = new QLabel(box);
    edtKeepYearly = countBox(box, "edtKeepYearly");
    lblRetentionHint = named(new QLabel(box), "lblRetentionHint");
    lblRetentionHint->setWordWrap(true);
    lblRetentionPreview = named(new QLabel(box), "lblRetentionPreview");
    lblRetentionPreview->setWordWrap(true);
    lvRetentionPreview = named(new QTreeWidget(box), "lvRetentionPreview");
    lvRetentionPreview->setRootIsDecorated(false);
    lvRetentionPreview->setSelectionMode(QAbstractItemView::NoSelection);
    lvRetentionPreview->setColumnCount(4);
    lvRetentionPreview->setMinimumHeight(140);
    lblRetentionPreview->setBuddy(lvRetentionPreview);

    // The newest copies on a row of their own, the calendar's counts two by two beneath, so that
    // the preview keeps the room to show several copies.
    auto* rule = new QGridLayout(box);
    // Where each count goes in the grid: its label in Column and its box beside it in Column + 1.
    struct TCountPlace {
        QLabel* Label;
        QSpinBox* Count;
        int Row;
        int Column;
    };
    for (const TCountPlace& place : {TCountPlace{lblKeepLast, edtKeepLast, 0, 0},
                                     TCountPlace{lblKeepDaily, edtKeepDaily, 1, 0},
                                     TCountPlace{lblKeepWeekly, edtKeepWeekly, 1, 3},
                                     TCountPlace{lblKeepMonthly, edtKeepMonthly, 2, 0},
                                     TCountPlace{lblKeepYearly, edtKeepYearly, 2, 3}}) {
        place.Label->setBuddy(place.Count);
        rule->addWidget(place.Label, place.Row, place.Column);
        rule->addWidget(place.Count, place.Row, place.Column + 1);
        // Every count change reruns the preview, so the fates shown always follow the boxes.
        connect(place.Count, &QSpinBox::valueChanged, this, &TRetentionFrame::updatePreview);
    }
    // Column 2 is an empty gap between the two pairs on the calendar rows, and column 5 takes the
    // spare width.
    rule->setColumnMinimumWidth(2, 16);
    rule->setColumnStretch(5, 1);
    rule->addWidget(lblRetentionHint, 3, 0, 1, 6);
    rule->addWidget(lblRetentionPreview, 4, 0, 1, 6);
    rule->addWidget(lvRetentionPreview, 5, 0, 1, 6);
    rule->setRowStretch(5, 1);

    MonitoringGroupBox = named(new QGroupBox(this), "MonitoringGroupBox");
    box = MonitoringGroupBox;
    lblStaleAfter = named(new QLabel(box), "lblStaleAfter");
    edtStaleAfter = named(new QSpinBox(box), "edtStaleAfter");
    // The same 1 to 3650 days that the program-wide threshold allows.
    edtStaleAfter->setRange(1, 3650);
    edtStaleAfter->setGroupSeparatorShown(false);
    lblStaleAfter->setBuddy(edtStaleAfter);
    lblHealthCheckURL = new QLabel(box);
    // The address usually carries the token the service knows the site by.
    edtHealthCheckURL = named(new QLineEdit(box), "edtHealthCheckURL");
    edtHealthCheckURL->setEchoMode(QLineEdit::Password);
    lblHealthCheckURL->setBuddy(edtHealthCheckURL);
    btnShowHealthCheckURL = named(new QToolButton(box), "btnShowHealthCheckURL");
    btnShowHealthCheckURL->setCheckable(true);
    connect(btnShowHealthCheckURL, &QToolButton::toggled, this, [this](bool shown) {
        edtHealthCheckURL->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    lblHealthCheckHint = named(new QLabel(box), "lblHealthCheckHint");
    lblHealthCheckHint->setWordWrap(true);
    auto* monitoring = new QGridLayout(box);
    monitoring->addWidget(lblStaleAfter, 0, 0);
    monitoring->addWidget(edtStaleAfter, 0, 1);
    monitoring->addWidget(lblHealthCheckURL, 1, 0);
    monitoring->addWidget(edtHealthCheckURL, 1, 1, 1, 2);
    monitoring->addWidget(btnShowHealthCheckURL, 1, 3);
    monitoring->addWidget(lblHealthCheckHint, 2, 1, 1, 3);
    monitoring->setColumnStretch(2, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(RetentionGroupBox, 1);
    layout->addWidget(MonitoringGroupBox);
    LocalizeForm();
}

void TRetentionFrame::LocalizeForm() {
    const std::pair<QLabel*, const char*> labels[] = {
        {lblKeepLast, "RET_LBL_KEEPLAST"},
        {lblKeepDaily, "RET_LBL_KEEPDAILY"},
        {lblKeepWeekly, "RET_LBL_KEEPWEEKLY"},
        {lblKeepMonthly, "RET_LBL_KEEPMONTHLY"},
        {lblKeepYearly, "RET_LBL_KEEPYEARLY"},
        {lblRetentionHint, "RET_LBL_HINT"},
        {lblStaleAfter, "RET_LBL_STALEAFTER"},
        {lblHealthCheckURL, "RET_LBL_HEALTHCHECKURL"},
        {lblHealthCheckHint, "RET_LBL_HEALTHCHECKHINT"},
    };
    for (const auto& [label, key] : labels)
        label->setText(TranslateText(key));
    RetentionGroupBox->setTitle(TranslateText("RET_GRP_RULE"));
    MonitoringGroupBox->setTitle(TranslateText("RET_GRP_MONITORING"));
    const QString notUsed = TranslateText("RET_TXT_NOTUSED");
    for (QSpinBox* count : {edtKeepLast, edtKeepDaily, edtKeepWeekly, edtKeepMonthly,
                            edtKeepYearly})
        count->setSpecialValueText(notUsed);
    // A space separates the number from the translated unit.
    edtStaleAfter->setSuffix(' ' + TranslateText("RET_TXT_DAYS"));
    btnShowHealthCheckURL->setText(TranslateText("RET_BTN_SHOWURL"));
    // The accessible name drops the '&' mnemonic marker, which a screen reader would otherwise
    // read out.
    btnShowHealthCheckURL->setAccessibleName(TranslateText("RET_BTN_SHOWURL").remove('&'));
    lvRetentionPreview->setHeaderLabels({TranslateText("RET_COL_COMPLETED"),
                                         TranslateText("RET_COL_PARTS"),
                                         TranslateText("RET_COL_SIZE"),
                                         TranslateText("RET_COL_FATE")});
    // The fate column and the preview summary are translated texts too, so they are rebuilt in the
    // new language.
    updatePreview();
}

void TRetentionFrame::LoadSite(int32_t siteID) {
    m_copies.clear();
    // Every loaded value is reset first, so nothing of the previous site survives a failed or
    // skipped read.
    m_loadedRule = {};
    m_ruleUnreadable = false;
    // The box starts at the program-wide threshold, and a site without a threshold of its own
    // keeps it.
    m_loadedStaleAfterDays = globalStaleAfterDays();
    m_staleAfterDaysUnreadable = false;
    m_loadedHealthCheckURL.clear();
    m_loadProblem.clear();
    // A site never stored has no records or settings yet.
    if (siteID != 0) {
        try {
            TSQLiteDatabase& db = DatabaseConnection();
            m_copies = LocalCopiesOfSite(db, siteID);
            m_loadedHealthCheckURL = ReadSiteSetting(db, siteID, kSiteHealthCheckURL);
            // An unreadable rule leaves the counts at the reset rule and is marked, so
            // ChangedSettings writes the rule back even if the boxes are not touched.
            try {
                m_loadedRule = SiteRetentionRule(db, siteID);
            } catch (const EConvertError&) {
                m_ruleUnreadable = true;
            }
            // The site's own threshold is read only when one is stored; otherwise the program-wide
            // value stays.
            if (!ReadSiteSetting(db, siteID, kStaleAfterDaysSetting).empty()) {
                try {
                    m_loadedStaleAfterDays = SiteStaleAfterDays(db, siteID);
                } catch (const EConvertError&) {
                    m_staleAfterDaysUnreadable = true;
                }
            }
        } catch (const std::exception& error) {
            // Any other failure keeps whatever was read before it and stores a translated message
            // with the error's text in m_loadProblem.
            m_loadProblem = qtext(FormatTemplate(Translate("REC_UNREADABLE"), {error.what()}));
        }
    }
    const std::pair<QSpinBox*, int> counts[] = {
        {edtKeepLast, m_loadedRule.Last},       {edtKeepDaily, m_loadedRule.Daily},
        {edtKeepWeekly, m_loadedRule.Weekly},   {edtKeepMonthly, m_loadedRule.Monthly},
        {edtKeepYearly, m_loadedRule.Yearly}};
    for (const auto& [count, value] : counts) {
        // The signals are blocked so that setting the five counts does not run updatePreview while
        // the tree still holds the previous site's rows; it indexes m_copies by row and could read
        // past the new list.
        const QSignalBlocker quiet(count);
        count->setValue(value);
    }
    edtStaleAfter->setValue(m_loadedStaleAfterDays);
    edtHealthCheckURL->setText(qtext(m_loadedHealthCheckURL));

    lvRetentionPreview->clear();
    // Rows are added in m_copies order, and updatePreview relies on row i being m_copies[i].
    for (const TLocalCopy& copy : m_copies) {
        auto* item = new QTreeWidgetItem(lvRetentionPreview);
        item->setText(0, qtext(FormatLocalTimestamp(copy.CompletedAt)));
        item->setText(1, QString::number(copy.Parts.size()));
        item->setText(2, qtext(FormatBytes(static_cast<double>(copy.TotalSize()))));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setToolTip(0, qtext(copy.Folder));
    }
    // Only the first three columns are fitted to their text here; updatePreview fills the fourth.
    for (int column = 0; column < 3; ++column)
        lvRetentionPreview->resizeColumnToContents(column);
    updatePreview();
}

std::optional<TLocalCopy> TRetentionFrame::LastCopy() const {
    // The first entry of m_copies in the order LocalCopiesOfSite returned them, or nothing when
    // the site has no copies or could not be read.
    if (m_copies.empty())
        return std::nullopt;
    return m_copies.front();
}

TRetentionRule TRetentionFrame::RetentionRule() const {
    TRetentionRule rule;
    rule.Last = edtKeepLast->value();
    rule.Daily = edtKeepDaily->value();
    rule.Weekly = edtKeepWeekly->value();
    rule.Monthly = edtKeepMonthly->value();
    rule.Yearly = edtKeepYearly->value();
    return rule;
}

void TRetentionFrame::updatePreview() {
    // With no copies the list is already empty, so only the summary changes.
    if (m_copies.empty()) {
        lblRetentionPreview->setText(TranslateText("RET_TXT_NOCOPIES"));
        return;
    }
    std::vector<TRetentionCandidate> candidates;
    for (const TLocalCopy& copy : m_copies)
        candidates.push_back({copy.CopyID, copy.CompletedAt});
    // The rule comes from the boxes, not from the loaded rule, so the preview follows edits not
    // yet saved.
    const std::vector<int64_t> keep = SelectCopiesToKeep(RetentionRule(), candidates);
    const std::unordered_set<int64_t> kept(keep.begin(), keep.end());
    int64_t keptBytes = 0;
    int64_t removedBytes = 0;
    const QColor keptColour = palette().color(QPalette::Text);
    const QColor removedColour = palette().color(QPalette::Disabled, QPalette::Text);
    for (int i = 0; i < lvRetentionPreview->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvRetentionPreview->topLevelItem(i);
        const TLocalCopy& copy = m_copies[static_cast<size_t>(i)];
        // Each copy's size goes into either the kept or the removed total, and the summary reports
        // both.
        const bool keeps = kept.contains(copy.CopyID);
        (keeps ? keptBytes : removedBytes) += copy.TotalSize();
        item->setText(3, TranslateText(keeps ? "RET_TXT_KEPT" : "RET_TXT_REMOVED"));
        // A removed copy is struck through and greyed, so that the kept ones stand out.
        QFont font = lvRetentionPreview->font();
        font.setStrikeOut(!keeps);
        for (int column = 0; column < 4; ++column) {
            item->setFont(column, font);
            item->setForeground(column, keeps ? keptColour : removedColour);
        }
    }
    // The summary fills four placeholders: copies kept, copies in all, kept size and removed size,
    // for example 3 of 5 copies kept.
    lblRetentionPreview->setText(qtext(FormatTemplate(
        Translate("RET_TXT_PREVIEW"),
        {std::to_string(kept.size()), std::to_string(m_copies.size()),
         FormatBytes(static_cast<double>(keptBytes)),
         FormatBytes(static_cast<double>(removedBytes))})));
}

std::vector<TSiteSettingChange> TRetentionFrame::ChangedSettings() const {
    std::vector<TSiteSettingChange> changes;
    // Each change is validated as it is added, and a value its setting refuses throws
    // EConvertError out of ChangedSettings; BadSetting relies on this.
    auto change = [&](const char* key, std::string_view value) {
        changes.push_back({key, ValidateSiteSetting(settingName(key), value)});
    };
    const TRetentionRule rule = RetentionRule();
    // An unreadable stored rule is rewritten even when the boxes match the reset rule, which
    // replaces the unreadable text.
    if (m_ruleUnreadable || rule != m_loadedRule)
        change(kRetentionSetting, FormatRetentionRule(rule));
    const int days = edtStaleAfter->value();
    // With 30 loaded, a box still at 30 writes nothing, while a box at 45 writes "45".
    if (days != m_loadedStaleAfterDays)
        change(kStaleAfterDaysSetting, std::to_string(days));
    else if (m_staleAfterDaysUnreadable)
        // The box showed the program-wide value: that is what the site follows from now on.
        change(kStaleAfterDaysSetting, "");
    const std::string address(Trim(edtHealthCheckURL->text().toStdString()));
    // Both sides are trimmed, so adding or removing spaces around the address does not count as a
    // change.
    if (address != Trim(m_loadedHealthCheckURL))
        change(kSiteHealthCheckURL, address);
    return changes;
}

std::optional<std::pair<QWidget*, QString>> TRetentionFrame::BadSetting() const {
    // The address is checked on its own, with words of the catalogue that leave it unquoted.
    try {
        // The address is checked first and apart from the other settings, so a bad address is
        // reported even when it is unchanged from the loaded one.
        ValidateSiteSetting(settingName(kSiteHealthCheckURL),
                            edtHealthCheckURL->text().toStdString());
    } catch (const EConvertError&) {
        return std::pair<QWidget*, QString>(edtHealthCheckURL, TranslateText("RET_ERR_BADURL"));
    }
    try {
        ChangedSettings();
    } catch (const EConvertError& error) {
        // The counts and the days are boxes with ranges: this takes a rule the boxes cannot
        // hold, should the rule's checks ever grow stricter than they.
        return std::pair<QWidget*, QString>(edtKeepLast, qtext(error.what()));
    }
    return std::nullopt;
}

} // namespace tlv
