#include "remote/LogMask.h"

#include "core/Text.h"

#include <set>
#include <utility>
#include <vector>

namespace tlv {

namespace {

constexpr size_t kNone = std::string_view::npos;

// The length of the reference text after an "&" at `at` that stands for `c` ("lt;", "#60;",
// "#x3c;"); 0 when there is none.
size_t referenceLength(std::string_view text, size_t at, char c) {
    const std::string_view rest = text.substr(std::min(at, text.size()));
    static constexpr std::pair<char, std::string_view> named[] = {
        {'<', "lt;"}, {'>', "gt;"}, {'"', "quot;"}, {'\'', "apos;"}, {'&', "amp;"}};
    for (const auto& [character, name] : named)
        if (character == c && rest.starts_with(name))
            return name.size();
    if (!rest.starts_with('#'))
        return 0;
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    size_t i = hex ? 2 : 1;
    unsigned long value = 0;
    const size_t digitsFrom = i;
    // Eight digits hold every character; more would only overflow.
    for (; i < rest.size() && i - digitsFrom < 8; ++i) {
        const char d = rest[i];
        int digit = -1;
        if (d >= '0' && d <= '9')
            digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            digit = d - 'A' + 10;
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    if (i == digitsFrom || i >= rest.size() || rest[i] != ';' ||
        value != static_cast<unsigned char>(c))
        return 0;
    return i + 1;
}

// Matches the secret against the text, character by character, each in any of its forms;
// remembers the (character, position) pairs that failed so that nested forms cannot make the
// search explode.
class Matcher {
public:
    Matcher(std::string_view text, std::string_view secret) : m_text(text), m_secret(secret) {}

    // The end of the longest-first match of the secret starting at `at`, kNone when none.
    size_t MatchAt(size_t at) {
        m_failed.clear();
        return match(0, at);
    }

private:
    size_t match(size_t index, size_t at) {
        if (index == m_secret.size())
            return at;
        if (at >= m_text.size() || m_failed.contains({index, at}))
            return kNone;
        const std::vector<size_t> ends = formEnds(m_secret[index], at);
        for (auto end = ends.rbegin(); end != ends.rend(); ++end)
            if (const size_t matched = match(index + 1, *end); matched != kNone)
                return matched;
        m_failed.insert({index, at});
        return kNone;
    }

    // Where the forms of `c` that start at `at` end, shortest first.
    std::vector<size_t> formEnds(char c, size_t at) const {
        std::vector<size_t> ends;
        if (m_text[at] == c)
            ends.push_back(at + 1);
        if (m_text[at] != '&')
            return ends;
        // A reference begins with "&", which may itself be escaped any number of times.
        for (size_t ampersandEnd = at + 1; ampersandEnd != kNone;) {
            if (c == '&') {
                if (ampersandEnd > at + 1)
                    ends.push_back(ampersandEnd);
            } else if (const size_t length = referenceLength(m_text, ampersandEnd, c)) {
                ends.push_back(ampersandEnd + length);
            }
            const size_t more = referenceLength(m_text, ampersandEnd, '&');
            ampersandEnd = more ? ampersandEnd + more : kNone;
        }
        return ends;
    }

    std::string_view m_text;
    std::string_view m_secret;
    std::set<std::pair<size_t, size_t>> m_failed;
};

} // namespace

std::string MaskSecret(std::string_view text, std::string_view secret) {
    if (Trim(secret).empty())
        return std::string(text);
    Matcher matcher(text, secret);
    std::string masked;
    size_t copied = 0;
    for (size_t at = 0; at < text.size();) {
        // Only the secret's first character, or an "&" that may begin a form of it, can start a
        // match; the rest of a long reply is passed over at the cost of one comparison.
        const char first = text[at];
        const size_t end = first == secret.front() || first == '&' ? matcher.MatchAt(at) : kNone;
        if (end == kNone) {
            ++at;
            continue;
        }
        masked.append(text.substr(copied, at - copied));
        masked.append("****");
        copied = at = end;
    }
    masked.append(text.substr(copied));
    return masked;
}

} // namespace tlv
