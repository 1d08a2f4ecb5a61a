#pragma once

#include <QDateTime>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;

namespace tlv {

class TDateTime;
struct TKeltroSiteDefinition;

// A stored date-time and the toolkit's, field by field: the toolkit's value is in coordinated
// time and carries the stored wall-clock fields unchanged.
QDateTime ToQDateTime(TDateTime value);
TDateTime FromQDateTime(const QDateTime& value);

// The schedule controls of a site: the switch, the frequency, the start date and time, and the
// sentence that tells when the backup will run. Shared by the site editor and the new-site
// wizard; its owner runs LocalizeForm when its own texts change.
class TScheduleFrame : public QWidget {
    Q_OBJECT
public:
    explicit TScheduleFrame(QWidget* parent = nullptr);

    void LocalizeForm();

    // The four schedule fields into the controls, then the enabling and the sentence.
    void LoadSchedule(const TKeltroSiteDefinition& definition);
    // ScheduleEnabled, ScheduleFrequency, StartDate and StartTime from the controls; the other
    // fields stay as they are.
    void ReadSchedule(TKeltroSiteDefinition& definition) const;

    // The sentence as shown, for tests and screen readers.
    QString ScheduleSentence() const;

private:
    void chkScheduleEnabledClick();
    void refreshSentence();

    QCheckBox* chkScheduleEnabled;
    QLabel* lblScheduleFrequency;
    QComboBox* cmbScheduleFrequency;
    QLabel* lblScheduledDateTime;
    QDateTimeEdit* dtpStartDate;
    QDateTimeEdit* dtpStartTime;
    QLabel* lblBackupWillRunOn;
    QLabel* lblScheduleText;
};

} // namespace tlv
