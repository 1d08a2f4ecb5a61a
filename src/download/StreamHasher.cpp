#include "download/StreamHasher.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tlv {

namespace {

// A buffer large enough that handing it over costs little beside hashing it; a few of them, so
// that the transfer does not wait on a hasher that is briefly behind (another process took its
// core for a moment), while the memory stays small.
constexpr std::size_t kBufferSize = 512 * 1024;
constexpr std::size_t kBuffers = 4;

} // namespace

StreamHasher::StreamHasher(const std::vector<TDigestAlgorithm>& algorithms, int fd,
                           const std::string& path, int64_t earlier)
    : m_fd(fd), m_path(path), m_earlier(earlier), m_total(earlier),
      m_ring(kBuffers, std::vector<char>(kBufferSize)), m_filled(kBuffers, 0) {
    for (TDigestAlgorithm algorithm : algorithms)
        m_hashers.push_back(std::make_unique<Hasher>(algorithm));
    m_thread = std::thread([this] { run(); });
}

StreamHasher::~StreamHasher() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_ready.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StreamHasher::Add(const char* data, std::size_t size) {
    m_total += static_cast<int64_t>(size);
    while (size > 0) {
        std::vector<char>& buffer = m_ring[m_handed % kBuffers];
        const std::size_t n = std::min(size, kBufferSize - m_filling);
        std::memcpy(buffer.data() + m_filling, data, n);
        m_filling += n;
        data += n;
        size -= n;
        if (m_filling == kBufferSize)
            handOver();
    }
}

void StreamHasher::handOver() {
    // m_handed changes only here, on the writer's thread: reading it unlocked is safe.
    m_filled[m_handed % kBuffers] = m_filling;
    m_filling = 0;
    {
        std::unique_lock lock(m_mutex);
        ++m_handed;
        m_ready.notify_one();
        // The buffer filled next must be hashed already. A hasher that ended on an error takes
        // nothing more; Finish reports its error, and the bytes go nowhere meanwhile.
        m_freed.wait(lock, [&] { return m_handed - m_hashed < kBuffers || m_ended; });
        if (m_ended)
            m_hashed = m_handed;
    }
}

std::vector<std::string> StreamHasher::Finish(int64_t size) {
    if (m_filling > 0)
        handOver();
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
    m_thread.join();
    if (!m_error.empty())
        throw EInOutError(m_error);
    // Bytes written to the file that were never handed over would leave a digest of some other
    // file: no check at all is better than a wrong one.
    if (size != m_total)
        throw EInOutError("The checksum of " + m_path + " covers " + std::to_string(m_total) +
                          " bytes, the file has " + std::to_string(size));
    std::vector<std::string> digests;
    for (auto& hasher : m_hashers)
        digests.push_back(hasher->FinishHex());
    return digests;
}

void StreamHasher::run() {
    try {
        hashEarlier();
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return m_stop || m_closed || m_hashed < m_handed; });
                if (m_stop || m_hashed == m_handed)
                    break;
                index = m_hashed % kBuffers;
            }
            for (auto& hasher : m_hashers)
                hasher->Update(m_ring[index].data(), m_filled[index]);
            {
                std::lock_guard lock(m_mutex);
                ++m_hashed;
            }
            m_freed.notify_one();
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(m_mutex);
        m_error = e.what();
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_freed.notify_one();
}

void StreamHasher::hashEarlier() {
    if (m_earlier == 0)
        return;
    std::vector<char> buffer(kBufferSize);
    for (int64_t offset = 0; offset < m_earlier && !m_stop;) {
        const auto want = static_cast<std::size_t>(
            std::min(m_earlier - offset, static_cast<int64_t>(buffer.size())));
        const ssize_t n = ::pread(m_fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw EInOutError("Cannot read " + m_path + ": " + std::strerror(errno));
        if (n == 0)
            throw EInOutError(m_path + " became shorter while it was being checked");
        for (auto& hasher : m_hashers)
            hasher->Update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

} // namespace tlv
