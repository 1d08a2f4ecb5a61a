#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tlv {

struct TLocalCopy;
struct TRunRecord;
struct TSiteFreshness;

// The lines the windows write about a site's records (its verified copies, its runs, its
// freshness), in the window's language. The main window's status panel and the site editor
// share them, so both describe a copy in the same words. UI thread.

// "3 parts, checked against the server" / "1 part, size checked only".
QString CopySummaryText(const TLocalCopy& copy);
// "Last verified copy: 11/12 02:31, 3 parts, checked against the server" or
// "Last verified copy: none".
QString LastCopyText(const std::optional<TLocalCopy>& copy);
// "Last successful run: 11/12 02:31 (download)" or "Last successful run: none".
QString LastSuccessText(const std::optional<TRunRecord>& run);
// "Last failure: 11/12 02:31: <error>"; empty when the site never failed.
QString LastFailureText(const std::optional<TRunRecord>& run);
// Why the site is stale ("Stale: the newest verified copy is 9 days old (warning after
// 7 days)"); empty when it is not.
QString StaleText(const TSiteFreshness& freshness);
// "1 day" / "9 days".
QString DaysText(int64_t days);

} // namespace tlv
