/*
 * Provides the schedule controls that a site's definition is edited with, and converts between the
 * stored date-time type and the toolkit's. LoadSchedule fills the switch, the frequency list and
 * the two pickers from a definition, and ReadSchedule copies them back. Every change to a control
 * runs refreshSentence, which reads the controls into a scratch definition and shows what
 * ScheduleText makes of it. The frequency list's index is cast straight to the stored frequency,
 * so its four items must stay in the enumeration's order. LocalizeForm rebuilds that list without
 * firing its change signal, then refreshes the sentence itself.
 */
#include "ui/ScheduleFrame.h"

#include "model/SiteDefinition.h"
#include "schedule/ScheduleRunner.h"
#include "ui/Localizable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QLabel>

#include <algorithm>

namespace tlv {

// Splits the stored value into calendar fields and rebuilds them as a UTC value, so no time-zone
// shift is applied: a stored 14:30 shows as 14:30.
QDateTime ToQDateTime(TDateTime value) {
    const TDateTime::Parts p = value.Decode();
    // Coordinated time has no daylight-saving gaps, so every stored wall-clock value exists.
    return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second, p.millisecond),
                     Qt::UTC);
}

TDateTime FromQDateTime(const QDateTime& value) {
    // Converting to UTC first keeps a value given in local time consistent with ToQDateTime; the
    // pickers are set to UTC, so for them this changes nothing.
    const QDateTime utc = value.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return TDateTime::Encode(date.year(), date.month(), date.day(), time.hour(), time.minute(),
                             time.second(), time.msec());
}

TScheduleFrame::TScheduleFrame(QWidget* parent)
    : QWidget(parent), chkScheduleEnabled(new QCheckBox(this)),
      lblScheduleFrequency(new QLabel(this)), cmbScheduleFrequency(new QComboBox(this)),
      lblScheduledDateTime(new QLabel(this)), dtpStartDate(new QDateTimeEdit(this)),
      dtpStartTime(new QDateTimeEdit(this)), lblBackupWillRunOn(new QLabel(this)),
      lblScheduleText(new QLabel(this)) {
    setObjectName("TScheduleFrame");
    chkScheduleEnabled->setObjectName("chkScheduleEnabled");
    lblScheduleFrequency->setObjectName("lblScheduleFrequency");
    cmbScheduleFrequency->setObjectName("cmbScheduleFrequency");
    lblScheduleFrequency->setBuddy(cmbScheduleFrequency);
    lblScheduledDateTime->setObjectName("lblScheduledDateTime");
    dtpStartDate->setObjectName("dtpStartDate");
    dtpStartTime->setObjectName("dtpStartTime");
    lblScheduledDateTime->setBuddy(dtpStartDate);
    lblBackupWillRunOn->setObjectName("lblBackupWillRunOn");
    lblScheduleText->setObjectName("lblScheduleText");
    lblScheduleText->setWordWrap(true);
    lblScheduleText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblBackupWillRunOn->setBuddy(lblScheduleText);

    // Both pickers hold a whole date-time, as the stored fields do; each shows only its half.
    // The date picker uses the desktop's short date, the time picker 24-hour time.
    dtpStartDate->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    dtpStartDate->setCalendarPopup(true);
    dtpStartTime->setDisplayFormat("HH:mm");
    // Both pickers in UTC match what ToQDateTime produces, so dateTime() hands back the stored
    // fields unchanged.
    dtpStartDate->setTimeSpec(Qt::UTC);
    dtpStartTime->setTimeSpec(Qt::UTC);
    // A new frame shows the default site date in both pickers until LoadSchedule replaces it.
    const QDateTime start = ToQDateTime(TKeltroSiteDefinition::DefaultSiteDate());
    dtpStartDate->setDateTime(start);
    dtpStartTime->setDateTime(start);

    auto* layout = new QGridLayout(this);
    layout->addWidget(chkScheduleEnabled, 0, 0, 1, 3);
    layout->addWidget(lblScheduleFrequency, 1, 0);
    layout->addWidget(cmbScheduleFrequency, 1, 1, 1, 2);
    layout->addWidget(lblScheduledDateTime, 2, 0);
    layout->addWidget(dtpStartDate, 2, 1);
    layout->addWidget(dtpStartTime, 2, 2);
    layout->addWidget(lblBackupWillRunOn, 3, 0, 1, 3);
    layout->addWidget(lblScheduleText, 4, 0, 1, 3);
    // Column 1 takes the spare width and the empty row 5 the spare height, keeping the controls
    // packed at the top.
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(5, 1);

    // clicked fires only on user clicks, not on setChecked, so LoadSchedule calls
    // chkScheduleEnabledClick itself.
    connect(chkScheduleEnabled, &QCheckBox::clicked, this, &TScheduleFrame::chkScheduleEnabledClick);
    connect(cmbScheduleFrequency, &QComboBox::currentIndexChanged, this,
            &TScheduleFrame::refreshSentence);
    connect(dtpStartDate, &QDateTimeEdit::dateTimeChanged, this, &TScheduleFrame::refreshSentence);
    connect(dtpStartTime, &QDateTimeEdit::dateTimeChanged, this, &TScheduleFrame::refreshSentence);

    // LocalizeForm fills the frequency list before the first refresh; chkScheduleEnabledClick then
    // disables the other controls, since the box starts unchecked.
    LocalizeForm();
    chkScheduleEnabledClick();
}

void TScheduleFrame::LocalizeForm() {
    chkScheduleEnabled->setText(TranslateText("LBL_SCHEDULEENABLED"));
    lblScheduleFrequency->setText(TranslateText("LBL_SCHEDULEFREQUENCY"));
    lblScheduledDateTime->setText(TranslateText("LBL_SCHEDULEDDATETIME"));
    lblBackupWillRunOn->setText(TranslateText("LBL_BACKUPWILLRUNON"));
    // A change of language keeps the chosen frequency; a new frame has none until it is loaded.
    const int chosen = cmbScheduleFrequency->currentIndex();
    const QSignalBlocker blocker(cmbScheduleFrequency);
    cmbScheduleFrequency->clear();
    for (const char* key : {"TXT_SFDAILY", "TXT_SFWEEKLY", "TXT_SFMONTHLY", "TXT_SFYEARLY"})
        cmbScheduleFrequency->addItem(TranslateText(key));
    cmbScheduleFrequency->setCurrentIndex(chosen);
    refreshSentence();
}

void TScheduleFrame::LoadSchedule(const TKeltroSiteDefinition& definition) {
    chkScheduleEnabled->setChecked(definition.ScheduleEnabled);
    const int frequency = static_cast<int>(definition.ScheduleFrequency);
    // A stored frequency past the list's end, such as 7 with four items, falls back to index 0,
    // the first item.
    cmbScheduleFrequency->setCurrentIndex(frequency < cmbScheduleFrequency->count() ? frequency : 0);
    dtpStartDate->setDateTime(ToQDateTime(definition.StartDate));
    dtpStartTime->setDateTime(ToQDateTime(definition.StartTime));
    chkScheduleEnabledClick();
}

void TScheduleFrame::ReadSchedule(TKeltroSiteDefinition& definition) const {
    definition.ScheduleEnabled = chkScheduleEnabled->isChecked();
    // Index -1, when nothing is selected, is stored as 0.
    definition.ScheduleFrequency =
        static_cast<TScheduleFrequency>(std::max(0, cmbScheduleFrequency->currentIndex()));
    // Each picker holds a whole date-time, and its hidden half is stored as well: that half comes
    // from LoadSchedule or from the default.
    definition.StartDate = FromQDateTime(dtpStartDate->dateTime());
    definition.StartTime = FromQDateTime(dtpStartTime->dateTime());
}

QString TScheduleFrame::ScheduleSentence() const { return lblScheduleText->text(); }

// Frequency and start are editable only while the switch is on. The sentence is refreshed either
// way, because ScheduleText is also given the switch.
void TScheduleFrame::chkScheduleEnabledClick() {
    const bool enabled = chkScheduleEnabled->isChecked();
    cmbScheduleFrequency->setEnabled(enabled);
    dtpStartDate->setEnabled(enabled);
    dtpStartTime->setEnabled(enabled);
    refreshSentence();
}

void TScheduleFrame::refreshSentence() {
    // A default-built definition serves only as a carrier. ReadSchedule fills just its four
    // schedule fields, which are then passed on.
    TKeltroSiteDefinition schedule;
    ReadSchedule(schedule);
    lblScheduleText->setText(QString::fromStdString(ScheduleText(
        schedule.ScheduleEnabled, schedule.ScheduleFrequency, schedule.StartDate, schedule.StartTime)));
}

} // namespace tlv
