#include "download/SftpKeyFile.h"

#include <cstdint>
#include <string>

namespace tlv {

namespace {

constexpr std::string_view OpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view OpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view OpenSshMagic{"openssh-key-v1\0", 15};

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes the base64 characters of `text` (line breaks and other characters are skipped, '='
// ends it) until `limit` bytes are out: the key's header is all that is needed.
std::string decodeBase64(std::string_view text, std::size_t limit) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=' || out.size() >= limit)
            break;
        const int value = base64Value(c);
        if (value < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

bool openSshKeyIsEncrypted(std::string_view body) {
    // "openssh-key-v1\0", then the cipher's name as a string with a 32-bit length.
    const std::string header = decodeBase64(body, 256);
    if (header.size() < OpenSshMagic.size() + 4 ||
        header.compare(0, OpenSshMagic.size(), OpenSshMagic) != 0)
        return false;
    std::size_t pos = OpenSshMagic.size();
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length = (length << 8) | static_cast<unsigned char>(header[pos++]);
    if (length > header.size() - pos)
        return false;
    return header.compare(pos, length, "none") != 0;
}

} // namespace

bool PrivateKeyIsEncrypted(std::string_view text) {
    if (const auto begin = text.find(OpenSshBegin); begin != std::string_view::npos) {
        const auto bodyStart = begin + OpenSshBegin.size();
        const auto end = text.find(OpenSshEnd, bodyStart);
        return openSshKeyIsEncrypted(text.substr(
            bodyStart, end == std::string_view::npos ? std::string_view::npos : end - bodyStart));
    }
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

} // namespace tlv
