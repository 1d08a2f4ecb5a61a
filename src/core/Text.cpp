/*
 * ASCII-only text helpers. Trimming returns views into the caller's buffer, valid only while that
 * text lives, while the case converters return copies. Every byte outside A–Z, a–z and the six
 * blanks passes through untouched, so UTF-8 sequences survive intact. Split, FormatTemplate,
 * ReplaceAll and FormatBytes build new strings by scanning left to right.
 */
#include "core/Text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tlv {

namespace {
// The six C whitespace characters, tested directly so the result never depends on the locale or on
// the sign of char.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
} // namespace

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    return text;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// "  a b \n" gives "a b"; an all-blank text gives an empty view.
std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string ToLowerAscii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
    return result;
}

std::string ToUpperAscii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), upperAscii);
    return result;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first so that substr never sees a prefix longer than the text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Empty fields are kept: "a,,b" gives {"a","","b"}, "a," gives {"a",""} and "" gives {""}. On the
// last field pos is npos, and substr clamps the length to the end.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        parts.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return parts;
}

// "%s of %s" with {"3"} gives "3 of %s", and "%d" is copied as is. The 32 reserved bytes are only
// a first guess at the arguments' room.
std::string FormatTemplate(std::string_view pattern, const std::vector<std::string>& args) {
    std::string result;
    result.reserve(pattern.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
            next < args.size()) {
            result += args[next++];
            // Skips the 's' of the "%s" just replaced.
            ++i;
        } else {
            result += pattern[i];
        }
    }
    return result;
}

// Scanning resumes after each match in the source, and replacements are never rescanned: "aaa"
// with "aa"→"b" gives "ba". An empty `from` returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(from, start);
        if (pos == std::string_view::npos || from.empty())
            break;
        result.append(text.substr(start, pos - start));
        result.append(to);
        start = pos + from.size();
    }
    result.append(text.substr(start));
    return result;
}

// Divides by 1024 until the value is below 1024 or the unit is TB: 1536 gives "1.5 KB", 512 gives
// "512 B", and 2048 TB stays as "2048.0 TB".
std::string FormatBytes(double bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string FormatSpeed(double bytesPerSecond) {
    return FormatBytes(bytesPerSecond) + "/s";
}

} // namespace tlv
