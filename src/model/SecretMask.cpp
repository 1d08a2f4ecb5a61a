#include "model/SecretMask.h"

#include "core/Text.h"
#include "model/SiteFieldTable.h"

namespace tlv {

namespace {

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
}

// Replaces `secret` where it stands on its own: not inside a longer word, so that a password
// such as "pass" does not turn every "password" of a message into "****word".
void maskWhole(std::string& text, const std::string& secret) {
    size_t from = 0;
    while ((from = text.find(secret, from)) != std::string::npos) {
        const size_t end = from + secret.size();
        const bool alone =
            (from == 0 || !isWordCharacter(text[from - 1]) || !isWordCharacter(secret.front())) &&
            (end == text.size() || !isWordCharacter(text[end]) || !isWordCharacter(secret.back()));
        if (alone) {
            text.replace(from, secret.size(), "****");
            from += 4;
        } else {
            ++from;
        }
    }
}

} // namespace

std::string MaskSecrets(const std::string& text, const TKeltroSiteDefinition& definition) {
    std::string masked = text;
    for (const TSiteField& field : kSiteFields)
        if (field.Secret) {
            const std::string& secret =
                definition.*std::get<std::string TKeltroSiteDefinition::*>(field.Member);
            if (!Trim(secret).empty())
                maskWhole(masked, secret);
        }
    return masked;
}

} // namespace tlv
