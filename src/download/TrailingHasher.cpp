/*
 * Hashes a file from offset 0 while it grows, on a reader thread that follows the size the writer
 * reports. Written raises the readable limit and wakes the thread. The thread reads chunks with
 * pread, feeds them to every hasher, and publishes how far it got. Finish waits until that
 * progress reaches the final size or the thread ends, stops the thread, and joins it. Only after
 * the join does it collect the digests. Read failures travel back through m_error.
 */
#include "download/TrailingHasher.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tlv {

namespace {

// Large enough that a read costs little beside hashing it, small enough to stay in the
// processor's cache between the read and the hash.
constexpr int64_t kChunkSize = 1 << 20;

} // namespace

TrailingHasher::TrailingHasher(int fd, const std::string& path,
                               const std::vector<TDigestAlgorithm>& algorithms, int64_t available)
    : m_fd(fd), m_path(path), m_available(available) {
    for (TDigestAlgorithm algorithm : algorithms)
        m_hashers.push_back(std::make_unique<Hasher>(algorithm));
    // The thread starts only after all hashers exist, because run uses them at once.
    m_thread = std::thread([this] { run(); });
}

TrailingHasher::~TrailingHasher() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void TrailingHasher::Written(int64_t size) {
    {
        std::lock_guard lock(m_mutex);
        m_available = size;
    }
    m_wake.notify_one();
}

std::vector<std::string> TrailingHasher::Finish(int64_t size) {
    Written(size);
    {
        std::unique_lock lock(m_mutex);
        // m_ended also releases the wait when the thread stopped on a read error before reaching
        // `size`.
        m_progress.wait(lock, [&] { return m_hashed >= size || m_ended; });
        if (!m_error.empty())
            throw EInOutError(m_error);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    std::vector<std::string> digests;
    for (auto& hasher : m_hashers)
        digests.push_back(hasher->FinishHex());
    return digests;
}

void TrailingHasher::run() {
    std::vector<char> buffer(kChunkSize);
    int64_t offset = 0;
    std::string error;
    for (;;) {
        int64_t until = 0;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_available > offset; });
            if (m_stop)
                break;
            // The limit is copied once per round. Later Written calls take effect on the next pass
            // of the outer loop.
            until = m_available;
        }
        while (offset < until && !m_stop) {
            // With 2.5 MiB available from offset 0, the reads are 1 MiB, 1 MiB and 0.5 MiB.
            const auto want = static_cast<std::size_t>(std::min(until - offset, kChunkSize));
            const ssize_t n = ::pread(m_fd, buffer.data(), want, offset);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 means the file holds fewer bytes than the writer reported.
            if (n <= 0) {
                error = n < 0 ? "Cannot read " + m_path + ": " + std::strerror(errno)
                              : m_path + " became shorter while it was being checked";
                break;
            }
            for (auto& hasher : m_hashers)
                hasher->Update(buffer.data(), static_cast<std::size_t>(n));
            offset += n;
            {
                std::lock_guard lock(m_mutex);
                // Progress is published after every chunk, so Finish can return as soon as `size`
                // bytes have been hashed.
                m_hashed = offset;
            }
            m_progress.notify_all();
        }
        if (!error.empty())
            break;
    }
    {
        std::lock_guard lock(m_mutex);
        // The error and the end flag are set under one lock, so Finish never sees the end without
        // the error.
        m_error = error;
        m_ended = true;
    }
    m_progress.notify_all();
}

} // namespace tlv
