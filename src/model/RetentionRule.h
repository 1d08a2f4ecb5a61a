#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tlv {

// Which local copies of a site to keep, in the forms of the well-known backup tools: the last N
// copies, and the newest copy of each of the last N days, weeks, months and years that have one.
// A copy kept by any of the counts is kept; all counts 0 keeps everything (the default).
struct TRetentionRule {
    int Last = 0;
    int Daily = 0;
    int Weekly = 0;
    int Monthly = 0;
    int Yearly = 0;

    bool KeepsEverything() const {
        return Last == 0 && Daily == 0 && Weekly == 0 && Monthly == 0 && Yearly == 0;
    }
    bool operator==(const TRetentionRule&) const = default;
};

// The largest count a rule accepts: more is a typing error, not a plan.
constexpr int kMaxRetentionCount = 10000;

// Reads "last=5 daily=7 weekly=4 monthly=12 yearly=2" (any of the keys, any order, in any
// letter case, separated by blanks, commas or semicolons, blanks around "=" allowed; the keys
// may also be spelled "keep-daily" or "--keep-daily" as on the well-known tools' command lines;
// "" keeps everything). Raises EConvertError naming the setting ("Retention") and the bad part
// for an unknown key, a repeated key, a count that is not plain decimal digits, or one above
// kMaxRetentionCount. Any thread.
TRetentionRule ParseRetentionRule(std::string_view text);
// The form ParseRetentionRule reads, counts of 0 left out; "" for a rule that keeps everything.
std::string FormatRetentionRule(const TRetentionRule& rule);

// A copy the rule decides on: its record id and completion time (seconds since 1970 UTC).
struct TRetentionCandidate {
    int64_t ID = 0;
    int64_t Time = 0;
};

// The ids the rule keeps, newest first (of copies of the same second, the higher id is the
// newer). Days, weeks (from Monday), months and years are those of local time. The newest copy
// is always kept, whatever the rule says. Any thread (reads the time zone).
std::vector<int64_t> SelectCopiesToKeep(const TRetentionRule& rule,
                                        std::vector<TRetentionCandidate> copies);

} // namespace tlv
