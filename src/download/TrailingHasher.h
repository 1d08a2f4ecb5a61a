#pragma once

#include "download/Digest.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlv {

// Hashes a file from its start on a thread of its own while another thread is still appending
// to it, reading each stretch back as soon as the writer says it is there. The writer's thread
// then only receives and writes, as a plain download does, and the hashing runs beside it on
// another core: on a fast link the download is not slowed to the speed of one core doing both.
// What is hashed is what the file holds, so the check also covers the way to the disk.
//
// Used by one writer thread; the descriptor must stay open, and the file must not shrink, until
// Finish returned or the hasher is gone.
class TrailingHasher {
public:
    // Starts hashing `fd` (the file at `path`, named in errors) from offset 0 with each of
    // `algorithms`; `available` bytes are there already (those an earlier, broken transfer left).
    TrailingHasher(int fd, const std::string& path, const std::vector<TDigestAlgorithm>& algorithms,
                   int64_t available);
    // Stops the hashing thread (at its next chunk) and waits for it.
    ~TrailingHasher();
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    // The file now holds `size` bytes from its start.
    void Written(int64_t size);
    // Waits until the first `size` bytes are hashed and returns the digests in the order of the
    // algorithms. Raises EInOutError when the file could not be read back.
    std::vector<std::string> Finish(int64_t size);

private:
    void run();

    const int m_fd;
    const std::string m_path;
    std::vector<std::unique_ptr<Hasher>> m_hashers; // the hashing thread's until it has ended
    std::mutex m_mutex;
    std::condition_variable m_wake;     // more bytes, or stop
    std::condition_variable m_progress; // a stretch hashed, or the thread ended
    int64_t m_available = 0;
    int64_t m_hashed = 0;
    std::atomic<bool> m_stop{false}; // set under the mutex, read between chunks without it
    bool m_ended = false;
    std::string m_error;
    std::thread m_thread;
};

} // namespace tlv
