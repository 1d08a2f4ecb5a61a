#pragma once

#include "download/Digest.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlv {

// Hashes the bytes of a transfer as they arrive, on a thread of its own: the transfer's thread
// writes each received buffer to the file and hands the same bytes over here (copied into a
// small ring of large buffers, a copy that costs little beside hashing them), so the file is not
// read a second time and the hashing runs beside the transfer on another core. On a fast link the
// download is then not slowed to the speed of one core receiving, writing and hashing in turn.
//
// Bytes an earlier, broken transfer left at the start of the file were seen by no hasher of this
// one: the thread reads those once, before the handed-over bytes, so the digests always cover
// the whole file. The descriptor must stay open, and those bytes unchanged, until Finish returned
// or the hasher is gone. Bytes are handed over by one thread.
class StreamHasher {
public:
    // Starts hashing with each of `algorithms`, from the first `earlier` bytes of `fd` (the file
    // at `path`, named in errors); what Add hands over follows them.
    StreamHasher(const std::vector<TDigestAlgorithm>& algorithms, int fd, const std::string& path,
                 int64_t earlier);
    // Stops the hashing thread (at its next buffer) and waits for it.
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    // The next bytes of the file. Waits only while the ring is full, that is while the hashing
    // is a ring behind.
    void Add(const char* data, std::size_t size);
    // Waits until everything is hashed and returns the digests in the order of the algorithms;
    // `size`, the file's size, must be what was hashed. Raises EInOutError when the earlier bytes
    // could not be read.
    std::vector<std::string> Finish(int64_t size);

private:
    void handOver();
    void run();
    void hashEarlier();

    const int m_fd;
    const std::string m_path;
    const int64_t m_earlier;
    int64_t m_total;                                // bytes of the file given to the hasher
    std::vector<std::unique_ptr<Hasher>> m_hashers; // the hashing thread's until it has ended
    std::vector<std::vector<char>> m_ring;
    std::vector<std::size_t> m_filled; // bytes in each buffer of the ring
    std::size_t m_filling = 0;         // bytes in the buffer the writer fills now

    std::mutex m_mutex;
    std::condition_variable m_ready; // a buffer handed over, or no more will come
    std::condition_variable m_freed; // a buffer hashed, or the thread ended
    uint64_t m_handed = 0;           // buffers handed over so far
    uint64_t m_hashed = 0;           // buffers hashed so far
    bool m_closed = false;           // nothing more will be handed over
    std::atomic<bool> m_stop{false}; // set under the mutex, read between reads without it
    bool m_ended = false;
    std::string m_error;
    std::thread m_thread;
};

} // namespace tlv
