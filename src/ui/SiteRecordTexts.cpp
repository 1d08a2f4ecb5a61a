/*
 * Builds the translated status lines about a site's copies, runs and freshness by choosing a
 * template key from the record's state and filling its placeholders with formatted values. The
 * functions build on each other: LastCopyText embeds CopySummaryText, and StaleText embeds
 * DaysText twice.
 */
#include "ui/SiteRecordTexts.h"

#include "core/Text.h"
#include "core/UnixTime.h"
#include "sites/Freshness.h"
#include "storage/SiteRecords.h"
#include "storage/Translate.h"

#include <string>

namespace tlv {

namespace {

// Used to turn an age in seconds into whole days.
constexpr int64_t kSecondsPerDay = 86400;

// Looks the key up in the current language, then substitutes args in order; keys without
// placeholders get an empty list.
QString format(const char* key, const std::vector<std::string>& args) {
    return QString::fromStdString(FormatTemplate(Translate(key), args));
}

} // namespace

QString DaysText(int64_t days) {
    // Only exactly 1 takes the singular key, so 0 gives the plural key filled with "0".
    return days == 1 ? format("REC_DAYS_ONE", {}) : format("REC_DAYS_MANY", {std::to_string(days)});
}

QString CopySummaryText(const TLocalCopy& copy) {
    const size_t parts = copy.Parts.size();
    // A site with no parts also takes the plural key, as "0".
    const std::string count = parts == 1 ? Translate("REC_PARTS_ONE")
                                         : FormatTemplate(Translate("REC_PARTS_MANY"),
                                                          {std::to_string(parts)});
    const char* check = copy.CheckedAgainstServer() ? "REC_CHECKED_SERVER" : "REC_CHECKED_SIZE";
    return QString::fromStdString(count + ", " + Translate(check));
}

QString LastCopyText(const std::optional<TLocalCopy>& copy) {
    if (!copy)
        return format("REC_LASTCOPY_NONE", {});
    return format("REC_LASTCOPY",
                  {FormatLocalDayTime(copy->CompletedAt), CopySummaryText(*copy).toStdString()});
}

QString LastSuccessText(const std::optional<TRunRecord>& run) {
    if (!run)
        return format("REC_LASTSUCCESS_NONE", {});
    const char* kind = run->Kind == TRunKind::Backup ? "REC_KIND_BACKUP" : "REC_KIND_DOWNLOAD";
    return format("REC_LASTSUCCESS", {FormatLocalDayTime(run->EndedAt), Translate(kind)});
}

QString LastFailureText(const std::optional<TRunRecord>& run) {
    // An absent run yields an empty string rather than a "none" line.
    if (!run)
        return {};
    return format("REC_LASTFAILURE", {FormatLocalDayTime(run->EndedAt), run->Error});
}

QString StaleText(const TSiteFreshness& freshness) {
    // A site that is not stale gives an empty string before its copy is even looked at.
    if (!freshness.Stale)
        return {};
    if (!freshness.LastCopy)
        return format("REC_STALE_NOCOPY", {});
    // The age is truncated to whole days: 820000 seconds / 86400 = 9 (9.49 days), giving "9 days".
    // StaleAfterDays is already in days.
    return format("REC_STALE_AGE",
                  {DaysText(freshness.AgeSeconds / kSecondsPerDay).toStdString(),
                   DaysText(freshness.StaleAfterDays).toStdString()});
}

} // namespace tlv
