/*
 * Computes SHA-256, SHA-1 and MD5 through OpenSSL's EVP interface and CRC-32 through zlib, behind
 * one Hasher that yields lowercase hex. The Hasher owns a Context whose Evp pointer is set only
 * for the OpenSSL algorithms. Whether Evp is present picks the branch in restart, Update and
 * FinishHex. Construct a Hasher, call Update any number of times, then call FinishHex, which also
 * restarts it for the next input.
 */
#include "download/Digest.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <openssl/evp.h>
#include <zlib.h>

namespace tlv {

namespace {

// Returns null for CRC-32, which leaves Context::Evp empty and selects the zlib branch everywhere.
const EVP_MD* evpDigest(TDigestAlgorithm algorithm) {
    switch (algorithm) {
    case TDigestAlgorithm::SHA256:
        return EVP_sha256();
    case TDigestAlgorithm::SHA1:
        return EVP_sha1();
    case TDigestAlgorithm::MD5:
        return EVP_md5();
    case TDigestAlgorithm::CRC32:
        break;
    }
    return nullptr;
}

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab". A 32-byte SHA-256
// value becomes 64 characters, matching DigestHexLength.
std::string toHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return hex;
}

} // namespace

std::string_view DigestAlgorithmName(TDigestAlgorithm algorithm) {
    switch (algorithm) {
    case TDigestAlgorithm::SHA256:
        return "SHA-256";
    case TDigestAlgorithm::SHA1:
        return "SHA-1";
    case TDigestAlgorithm::MD5:
        return "MD5";
    case TDigestAlgorithm::CRC32:
        return "CRC-32";
    }
    return {};
}

// Twice the digest's byte count: 32, 20, 16 and 4 bytes.
std::size_t DigestHexLength(TDigestAlgorithm algorithm) {
    switch (algorithm) {
    case TDigestAlgorithm::SHA256:
        return 64;
    case TDigestAlgorithm::SHA1:
        return 40;
    case TDigestAlgorithm::MD5:
        return 32;
    case TDigestAlgorithm::CRC32:
        return 8;
    }
    return 0;
}

struct Hasher::Context {
    // Lets unique_ptr release the EVP context through EVP_MD_CTX_free.
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> Evp;
    uLong Crc = 0;
};

Hasher::Hasher(TDigestAlgorithm algorithm)
    : m_algorithm(algorithm), m_context(std::make_unique<Context>()) {
    if (evpDigest(algorithm)) {
        m_context->Evp.reset(EVP_MD_CTX_new());
        if (!m_context->Evp)
            throw Exception("Out of memory for a digest");
    }
    restart();
}

Hasher::~Hasher() = default;

void Hasher::restart() {
    if (m_context->Evp) {
        if (EVP_DigestInit_ex(m_context->Evp.get(), evpDigest(m_algorithm), nullptr) != 1)
            throw Exception("Cannot start a " + std::string(DigestAlgorithmName(m_algorithm)) +
                            " digest");
    } else {
        // crc32(0, nullptr, 0) returns zlib's starting CRC value.
        m_context->Crc = crc32(0, nullptr, 0);
    }
}

void Hasher::Update(const char* data, std::size_t size) {
    if (m_context->Evp) {
        EVP_DigestUpdate(m_context->Evp.get(), data, size);
        return;
    }
    // zlib counts in uInt; chunks larger than that go in pieces.
    while (size > 0) {
        // Each piece is at most UINT_MAX bytes, so the cast to uInt never truncates; a larger
        // buffer is fed to crc32 in several calls.
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        m_context->Crc = crc32(m_context->Crc, reinterpret_cast<const Bytef*>(data), piece);
        data += piece;
        size -= piece;
    }
}

std::string Hasher::FinishHex() {
    std::string hex;
    if (m_context->Evp) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context->Evp.get(), value, &length);
        hex = toHex(value, length);
    } else {
        const auto crc = static_cast<uint32_t>(m_context->Crc);
        // Most significant byte first, so the hex reads as the number: 0x1A2B3C4D gives
        // "1a2b3c4d".
        const unsigned char value[4] = {static_cast<unsigned char>(crc >> 24),
                                        static_cast<unsigned char>(crc >> 16),
                                        static_cast<unsigned char>(crc >> 8),
                                        static_cast<unsigned char>(crc)};
        hex = toHex(value, sizeof value);
    }
    // An EVP context cannot take more data after the final step until it is reinitialised, so
    // restarting here makes the Hasher reusable.
    restart();
    return hex;
}

} // namespace tlv
