#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tlv {

// The digests a local copy is checked with, strongest first. CRC-32 only finds accidents.
enum class TDigestAlgorithm { SHA256, SHA1, MD5, CRC32 };

// "SHA-256", "SHA-1", "MD5", "CRC-32": the names servers and log lines use.
std::string_view DigestAlgorithmName(TDigestAlgorithm algorithm);
// Hex digits of a digest: 64, 40, 32 and 8.
std::size_t DigestHexLength(TDigestAlgorithm algorithm);

// A file's digest: the algorithm and its value in lowercase hex.
struct TDigest {
    TDigestAlgorithm Algorithm = TDigestAlgorithm::SHA256;
    std::string Hex;

    bool operator==(const TDigest&) const = default;
};

// Hashes bytes as they arrive, chunk by chunk, so a download is hashed without reading the
// file again. One thread at a time.
class Hasher {
public:
    explicit Hasher(TDigestAlgorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    TDigestAlgorithm Algorithm() const { return m_algorithm; }
    void Update(const char* data, std::size_t size);
    // The digest of everything fed so far; the hasher starts afresh after it.
    std::string FinishHex();

private:
    void restart();

    struct Context;
    TDigestAlgorithm m_algorithm;
    std::unique_ptr<Context> m_context;
};

} // namespace tlv
