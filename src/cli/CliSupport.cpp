/*
 * Helpers the command-line commands share: one-line errors on stderr, finding a site in the site
 * manager's list by id or name, reading and writing date-time text, a yes/no question on the
 * terminal, and tables lined up in columns. PrintTable escapes each cell with EscapeControls and
 * measures it with DisplayWidth, so widths are taken on the text exactly as it is printed.
 */
#include "cli/CliSupport.h"

#include "core/Text.h"
#include "sites/SiteManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace tlv::cli {

void PrintError(const std::string& message) {
    std::string line = "tolvane-cli: " + message;
    // "\r\n" is replaced first, so a Windows line break becomes one "; " and not two.
    for (const char* lineBreak : {"\r\n", "\r", "\n"})
        line = ReplaceAll(line, lineBreak, "; ");
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

TKeltroSite& FindSite(const std::string& idOrName) {
    TKeltroSiteManager& manager = TKeltroSiteManager::Instance();
    const bool digits =
        !idOrName.empty() &&
        std::all_of(idOrName.begin(), idOrName.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Nine digits at most keeps std::stoi inside int32 range (999999999 fits). A longer digit
    // string, or an id no site has, falls through to the name search, so a site named "42" is
    // still found when no site has id 42. "007" reads as id 7.
    if (digits && idOrName.size() <= 9) {
        const int32_t id = std::stoi(idOrName);
        for (TKeltroSite& site : manager.Sites())
            if (site.Definition().SiteID == id)
                return site;
    }
    TKeltroSite* found = nullptr;
    int matches = 0;
    for (TKeltroSite& site : manager.Sites())
        if (site.Definition().SiteName == idOrName) {
            found = &site;
            ++matches;
        }
    // All name matches are counted before deciding, so a duplicated name is refused rather than
    // resolved to the first site.
    if (matches > 1)
        throw ECliUsage(std::to_string(matches) + " sites are named \"" + idOrName +
                        "\"; name the site by its id");
    if (!found)
        throw ECliUsage("unknown site: " + idOrName);
    return *found;
}

std::string FormatDateTime(TDateTime value) {
    const TDateTime::Parts p = value.Decode();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
    return text;
}

namespace {

// Reads exactly `width` digits at `pos`.
bool digitsAt(std::string_view text, size_t pos, size_t width, int& value) {
    // The bounds check comes first, so a short text fails instead of being read past its end.
    if (pos + width > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "hh:mm" or "hh:mm:ss", the whole text.
bool parseTime(std::string_view text, TDateTime& time) {
    int hour = 0, minute = 0, second = 0;
    // Only lengths 5 and 8 pass, so "9:30" or "09:30:5" fail; TryEncodeTime then rejects values
    // out of range, such as "25:00".
    if (!(text.size() == 5 || text.size() == 8) || !digitsAt(text, 0, 2, hour) || text[2] != ':' ||
        !digitsAt(text, 3, 2, minute))
        return false;
    if (text.size() == 8 && (text[5] != ':' || !digitsAt(text, 6, 2, second)))
        return false;
    return TDateTime::TryEncodeTime(hour, minute, second, 0, time);
}

} // namespace

bool ParseDateTime(const std::string& input, TDateTime& value) {
    const std::string_view text = Trim(input);
    TDateTime time;
    // A time of day is tried first. A date text is at least 10 characters long, so it never reads
    // as a time.
    if (parseTime(text, time)) {
        value = time;
        return true;
    }
    int year = 0, month = 0, day = 0;
    TDateTime date;
    if (text.size() < 10 || !digitsAt(text, 0, 4, year) || text[4] != '-' ||
        !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
        !TDateTime::TryEncodeDate(year, month, day, date))
        return false;
    if (text.size() == 10) {
        value = date;
        return true;
    }
    // Longer than a date alone: a space or "T" must follow the date and a complete time must fill
    // the rest, as in "YYYY-MM-DDThh:mm". Anything trailing after the time fails.
    if ((text[10] != ' ' && text[10] != 'T') || !parseTime(text.substr(11), time))
        return false;
    value = TDateTime::Combine(date, time);
    return true;
}

bool AskYesNo(const std::string& question) {
    std::fprintf(stdout, "%s [y/N] ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    // End of input, for example a closed stdin, counts as no.
    if (!std::getline(std::cin, answer))
        return false;
    const std::string word = ToLowerAscii(Trim(answer));
    return word == "y" || word == "yes";
}

bool IsTerminal(std::FILE* stream) {
    if (!isatty(fileno(stream)))
        return false;
    const char* term = std::getenv("TERM");
    // TERM left unset still counts as a terminal; only "dumb" is excluded.
    return !(term && std::strcmp(term, "dumb") == 0);
}

size_t DisplayWidth(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), one per code point,
        // so "é" (two bytes) counts 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string EscapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else if (byte < 0x20 || byte == 0x7f) {
            // Four characters plus the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            escaped += hex;
        } else
            escaped += c;
    }
    return escaped;
}

void PrintTable(std::FILE* out, const std::vector<std::string>& header,
                std::vector<std::vector<std::string>> rows) {
    // A line break or a cursor movement inside a name would break the table's lines.
    for (auto& row : rows)
        for (std::string& cell : row)
            cell = EscapeControls(cell);
    // The header fixes the number of columns; a cell beyond it is neither measured nor printed.
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    };
    measure(header);
    for (const auto& row : rows)
        measure(row);
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            // Every cell except the last is padded to its column's width plus two spaces (width 6,
            // cell "abc": 5 spaces), so lines end without trailing blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    print(header);
    for (const auto& row : rows)
        print(row);
}

} // namespace tlv::cli
