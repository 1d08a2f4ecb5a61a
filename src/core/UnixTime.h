#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tlv {

// Seconds since 1970-01-01 UTC: the time our own records keep (copies, runs), so that their
// ages compare across time zones and daylight-saving changes and monitoring reads them as is.
int64_t UnixNow();
// Replaces the clock behind UnixNow(); an empty function restores the system clock. Set it
// before any thread may call UnixNow().
void SetUnixClock(std::function<int64_t()> clock);

// "11/12 02:31" in local time, the short form windows show a record's time in; "" for 0.
std::string FormatLocalDayTime(int64_t unixSeconds);
// "2026-12-11 02:31:07" in local time, the full form of the command line and the logs.
std::string FormatLocalTimestamp(int64_t unixSeconds);
// "2026-12-11T01:31:07Z", for machine-readable output.
std::string FormatUtcIso8601(int64_t unixSeconds);

} // namespace tlv
