/*
 * Checks MaskSecret, which replaces every occurrence of a secret in logged reply text with "****":
 * the helpers write the secret as a server might, escaped once or several times with EscapeXml,
 * with only markup characters escaped, or as decimal or hexadecimal character references, and
 * every such form must be masked. Near-misses, a blank or empty secret and empty text must come
 * back unchanged.
 */
#include "remote/LogMask.h"
#include "remote/XmlRpcValue.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tlv {
namespace {

// How a server writes text into its reply when it escapes only what XML demands.
std::string escapeMarkup(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        // Quotes and apostrophes pass through as they are, which gives a form that differs from
        // EscapeXml's output.
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Every character as a numeric reference, decimal or hexadecimal.
std::string numeric(std::string_view text, bool hex) {
    std::string written;
    for (char c : text) {
        char buffer[16];
        // The cast keeps bytes above 127 positive, so each byte gives one reference, for example
        // '<' becomes "&#60;" or "&#x3C;"; the longest, "&#255;", fits the buffer easily.
        std::snprintf(buffer, sizeof buffer, hex ? "&#x%X;" : "&#%d;",
                      static_cast<unsigned char>(c));
        written += buffer;
    }
    return written;
}

TEST(LogMask, EveryFormOfTheSecretIsMasked) {
    for (const std::string secret : {"p&s<s>w\"o'rd", "plain-secret"}) {
        SCOPED_TRACE(secret);
        const std::string once = EscapeXml(secret);
        const std::vector<std::pair<const char*, std::string>> forms = {
            {"raw", secret},
            {"escaped once", once},
            {"escaped twice", EscapeXml(once)},
            {"escaped three times", EscapeXml(EscapeXml(once))},
            {"markup only, of the escaped request", escapeMarkup(once)},
            {"markup only, of the raw text", escapeMarkup(secret)},
            {"decimal references", numeric(secret, false)},
            {"hexadecimal references", numeric(secret, true)},
            {"decimal references escaped", EscapeXml(numeric(secret, false))},
        };
        for (const auto& [name, form] : forms) {
            SCOPED_TRACE(name);
            // The form is placed both inside an element and after it, and both places must be
            // masked.
            EXPECT_EQ(MaskSecret("<a>" + form + "</a>" + form, secret), "<a>****</a>****");
        }
    }
}

TEST(LogMask, OnlyTheSecretIsMasked) {
    struct Case {
        const char* text;
        const char* secret;
        const char* expected;
    };
    // The second case keeps text that only resembles escaped forms of "p&s"; "pass passage" shows
    // a match inside a longer word is masked too; "&#x3c" without a semicolon is not a reference
    // and stays, while "&#0060;" with leading zeros is masked.
    const Case cases[] = {
        {"p&amp;s and p&s", "p&s", "**** and ****"},
        {"p&amp;x &amp;amp; p&lt;s", "p&s", "p&amp;x &amp;amp; p&lt;s"},
        {"pass passage", "pass", "**** ****age"},
        // Where forms nest, the whole reference goes, not just its first "&".
        {"a&amp;amp;", "a&", "****"},
        {"&#60;; &#x3c &#0060;", "<", "****; &#x3c ****"},
        {"admin", " ", "admin"},
        {"admin", "", "admin"},
        {"", "admin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MaskSecret(c.text, c.secret), c.expected);
    }
}

} // namespace
} // namespace tlv
