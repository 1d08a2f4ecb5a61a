#pragma once

#include "core/Exceptions.h"
#include "download/Digest.h"
#include "download/StreamHasher.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tlv {

// Another download (of this process or another) holds the ".part" file.
class EPartInUse : public EInOutError {
public:
    explicit EPartInUse(const std::string& path)
        : EInOutError(path + " is being written by another download"), m_path(path) {}
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The local side of one download: bytes go to name + ".part", which takes the final name only
// once the transfer completed, so a file under the final name is always a whole one. The part
// belongs to this download alone: a second download of the same part into the same folder fails
// with EPartInUse instead of truncating it. In ASCII mode line ends become this system's (LF).
// One thread at a time (the download worker's).
class TPartFile {
public:
    using DataSink = std::function<void(const char* data, std::size_t size)>;

    // Opens the part: created exclusively, or else taken over when nobody holds it locked (a run
    // that crashed left it behind, TookOver), and locked until it was renamed or removed.
    TPartFile(std::string finalPath, bool ascii);
    ~TPartFile();
    TPartFile(const TPartFile&) = delete;
    TPartFile& operator=(const TPartFile&) = delete;

    const std::string& PartPath() const { return m_partPath; }
    // Open until Commit.
    int Descriptor() const { return m_fd; }
    // The bytes in the part so far.
    int64_t Size() const { return m_written; }
    // Whether an unfinished part left behind by an earlier run was reused.
    bool TookOver() const { return m_tookOver; }

    void Write(const char* data, std::size_t size);
    // Empties the part for a transfer from its start, keeping it ours.
    void Restart();
    // Reads the part back from its start: bytes an earlier transfer wrote were seen by no
    // hasher of this one.
    void Read(const DataSink& sink) const;
    // The transfer ended: `expectedSize` (-1: unknown) must match what arrived. Nothing at all
    // of a file whose size nobody told is a transfer that went wrong, not an empty archive part.
    void Finish(int64_t expectedSize);
    // Closes the finished part and gives it the final name, replacing an older file of that
    // name.
    void Commit();

private:
    void writeAll(const char* data, std::size_t size);

    std::string m_finalPath;
    std::string m_partPath;
    bool m_ascii;
    int m_fd = -1;
    int m_lockFd = -1;
    bool m_tookOver = false;
    int64_t m_written = 0;
    bool m_pendingCR = false;
    bool m_committed = false;
    std::string m_converted;
};

// The digests of a part, computed beside its transfer from the bytes as they arrive: SHA-256
// always, and the algorithm the server will be asked for when that is another, so that neither
// needs a read of the whole file once the transfer is over. They cover the part from its start:
// the bytes of an earlier broken transfer are read once when the transfer resumes.
class TPartHashes {
public:
    explicit TPartHashes(std::optional<TDigestAlgorithm> server) {
        if (server && *server != TDigestAlgorithm::SHA256)
            m_algorithms.push_back(*server);
    }

    // Starts hashing the part beside the transfer that is about to append to it.
    void Start(const TPartFile& file) {
        m_hasher.emplace(m_algorithms, file.Descriptor(), file.PartPath(), file.Size());
    }
    // The transfer wrote these bytes to the part (as they are in the part: a binary one).
    void Add(const char* data, std::size_t size) {
        if (m_hasher)
            m_hasher->Add(data, size);
    }
    // Waits until the part's `size` bytes are hashed.
    std::string SHA256(int64_t size) {
        if (m_digests.empty())
            m_digests = m_hasher->Finish(size);
        return m_digests.front();
    }
    // The digest in the server's algorithm, when that was computed on the way (after SHA256).
    std::optional<std::string> ServerHex(TDigestAlgorithm algorithm) const {
        if (m_digests.size() < 2 || m_algorithms[1] != algorithm)
            return std::nullopt;
        return m_digests[1];
    }

private:
    std::vector<TDigestAlgorithm> m_algorithms{TDigestAlgorithm::SHA256};
    std::optional<StreamHasher> m_hasher;
    std::vector<std::string> m_digests;
};

} // namespace tlv
