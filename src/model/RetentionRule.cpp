#include "model/RetentionRule.h"

#include "core/Exceptions.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

namespace tlv {

namespace {

constexpr const char* kSettingName = "Retention";

struct TCountKey {
    const char* Name;
    int TRetentionRule::*Count;
};

constexpr std::array<TCountKey, 5> kCountKeys = {{
    {"last", &TRetentionRule::Last},
    {"daily", &TRetentionRule::Daily},
    {"weekly", &TRetentionRule::Weekly},
    {"monthly", &TRetentionRule::Monthly},
    {"yearly", &TRetentionRule::Yearly},
}};

[[noreturn]] void fail(std::string_view part, const std::string& reason) {
    throw EConvertError(std::string(kSettingName) + ": \"" + std::string(part) + "\" " + reason);
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The parts of a rule: "key=count" each, with blanks around "=" taken out first so that
// "daily = 7" reads as one part rather than three.
std::vector<std::string> partsOf(std::string_view text) {
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isBlank(text[i])) {
            size_t next = i;
            while (next < text.size() && isBlank(text[next]))
                ++next;
            if (next < text.size() && text[next] == '=') {
                i = next - 1;
                continue;
            }
            if (!joined.empty() && joined.back() == '=') {
                i = next - 1;
                continue;
            }
        }
        joined += text[i];
    }
    std::vector<std::string> parts;
    std::string current;
    for (char c : joined) {
        if (isSeparator(c)) {
            if (!current.empty())
                parts.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

// "keep-daily", "--keep-daily" and "keep_daily" are how the well-known tools spell the keys on
// their command lines; users copy them from there.
std::string_view bareKey(std::string_view key) {
    while (key.starts_with('-'))
        key.remove_prefix(1);
    if (StartsWithNoCase(key, "keep-") || StartsWithNoCase(key, "keep_"))
        key.remove_prefix(5);
    return key;
}

// Decimal digits only: a sign, a hexadecimal prefix or a fraction is a typing error here.
std::optional<int> countOf(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Whole days since 1970-01-01 of a civil date (Howard Hinnant's days_from_civil), so that
// buckets are plain numbers whatever the calendar does at month and year ends.
int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct TLocalBuckets {
    int64_t Day;
    int64_t Week;
    int64_t Month;
    int64_t Year;
};

TLocalBuckets bucketsOf(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm f{};
    localtime_r(&t, &f);
    const int64_t year = f.tm_year + 1900;
    const int64_t day = daysFromCivil(year, f.tm_mon + 1, f.tm_mday);
    // 1970-01-01 was a Thursday: day -3 is the Monday that starts its week.
    return {day, floorDiv(day + 3, 7), year * 12 + f.tm_mon, year};
}

} // namespace

TRetentionRule ParseRetentionRule(std::string_view text) {
    TRetentionRule rule;
    std::array<bool, kCountKeys.size()> seen{};
    for (const std::string& part : partsOf(text)) {
        const size_t equals = part.find('=');
        if (equals == std::string::npos)
            fail(part, "is not KEY=COUNT (keys: last, daily, weekly, monthly, yearly)");
        const std::string_view key = bareKey(std::string_view(part).substr(0, equals));
        size_t index = 0;
        while (index < kCountKeys.size() && !EqualsNoCase(kCountKeys[index].Name, key))
            ++index;
        if (index == kCountKeys.size())
            fail(part, "has an unknown key (keys: last, daily, weekly, monthly, yearly)");
        if (seen[index])
            fail(part, "repeats the key " + std::string(kCountKeys[index].Name));
        seen[index] = true;
        const std::optional<int> count = countOf(std::string_view(part).substr(equals + 1));
        if (!count || *count > kMaxRetentionCount)
            fail(part, "needs a whole number from 0 to " + std::to_string(kMaxRetentionCount));
        rule.*kCountKeys[index].Count = *count;
    }
    return rule;
}

std::string FormatRetentionRule(const TRetentionRule& rule) {
    std::string text;
    for (const TCountKey& key : kCountKeys) {
        const int count = rule.*key.Count;
        if (count == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::string(key.Name) + "=" + std::to_string(count);
    }
    return text;
}

std::vector<int64_t> SelectCopiesToKeep(const TRetentionRule& rule,
                                        std::vector<TRetentionCandidate> copies) {
    // Newest first; of two copies completed in the same second the later record is the newer.
    std::sort(copies.begin(), copies.end(),
              [](const TRetentionCandidate& a, const TRetentionCandidate& b) {
                  return a.Time != b.Time ? a.Time > b.Time : a.ID > b.ID;
              });
    std::vector<int64_t> kept;
    if (copies.empty())
        return kept;
    if (rule.KeepsEverything()) {
        for (const TRetentionCandidate& copy : copies)
            kept.push_back(copy.ID);
        return kept;
    }

    // Walking from the newest, a copy is the newest of its day (week, ...) when its day differs
    // from the one before it; each count keeps that many such copies.
    struct TBucketCount {
        int Left;
        int64_t TLocalBuckets::*Bucket;
        std::optional<int64_t> Previous;
    };
    std::array<TBucketCount, 4> buckets = {{
        {rule.Daily, &TLocalBuckets::Day, std::nullopt},
        {rule.Weekly, &TLocalBuckets::Week, std::nullopt},
        {rule.Monthly, &TLocalBuckets::Month, std::nullopt},
        {rule.Yearly, &TLocalBuckets::Year, std::nullopt},
    }};
    int lastLeft = rule.Last;
    for (size_t i = 0; i < copies.size(); ++i) {
        // The newest copy stays whatever the counts say: a rule must never leave a site with
        // no verified copy at all.
        bool keep = i == 0;
        if (lastLeft > 0) {
            --lastLeft;
            keep = true;
        }
        const TLocalBuckets local = bucketsOf(copies[i].Time);
        for (TBucketCount& count : buckets) {
            if (count.Left <= 0)
                continue;
            const int64_t value = local.*count.Bucket;
            if (count.Previous != value) {
                count.Previous = value;
                --count.Left;
                keep = true;
            }
        }
        if (keep)
            kept.push_back(copies[i].ID);
    }
    return kept;
}

} // namespace tlv
