/*
 * Provides a replaceable seconds clock and three text forms of a Unix time. The override lives in
 * g_clock, guarded by g_clockMutex. Formatting goes through fieldsOf, which uses the reentrant
 * gmtime_r and localtime_r, so threads formatting at once share no static tm buffer.
 */
#include "core/UnixTime.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace tlv {

namespace {

std::mutex g_clockMutex;
std::function<int64_t()> g_clock;

std::tm fieldsOf(int64_t unixSeconds, bool utc) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm fields{};
    if (utc)
        gmtime_r(&t, &fields);
    else
        localtime_r(&t, &fields);
    return fields;
}

// Keeps the last two decimal digits: 7 gives "07", 123 gives "23".
std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

} // namespace

int64_t UnixNow() {
    {
        std::lock_guard lock(g_clockMutex);
        // The override is called while the mutex is held, so a clock function that itself calls
        // UnixNow would deadlock.
        if (g_clock)
            return g_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SetUnixClock(std::function<int64_t()> clock) {
    std::lock_guard lock(g_clockMutex);
    g_clock = std::move(clock);
}

std::string FormatLocalDayTime(int64_t unixSeconds) {
    // 0 means "no time" here, so the epoch itself cannot be shown in this form.
    if (unixSeconds == 0)
        return {};
    const std::tm f = fieldsOf(unixSeconds, false);
    return twoDigits(f.tm_mday) + "/" + twoDigits(f.tm_mon + 1) + " " + twoDigits(f.tm_hour) +
           ":" + twoDigits(f.tm_min);
}

namespace {

std::string fullForm(int64_t unixSeconds, bool utc) {
    const std::tm f = fieldsOf(unixSeconds, utc);
    // tm_year counts from 1900 and tm_mon from 0. The UTC form adds the ISO 8601 "T" and "Z",
    // while the local form uses a space and no zone.
    return std::to_string(f.tm_year + 1900) + "-" + twoDigits(f.tm_mon + 1) + "-" +
           twoDigits(f.tm_mday) + (utc ? "T" : " ") + twoDigits(f.tm_hour) + ":" +
           twoDigits(f.tm_min) + ":" + twoDigits(f.tm_sec) + (utc ? "Z" : "");
}

} // namespace

std::string FormatLocalTimestamp(int64_t unixSeconds) { return fullForm(unixSeconds, false); }

std::string FormatUtcIso8601(int64_t unixSeconds) { return fullForm(unixSeconds, true); }

} // namespace tlv
