#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tlv {

// Guards the blocking calls a library makes on one socket: when the running step passes its
// deadline, or at once on Abort, the socket is shut down (not closed), so that whatever call
// waits on it returns with an error and the socket's number cannot be reused under it. The
// session thread then tells the three endings apart with TimedOut and Aborted.
//
// Session thread: Attach, Detach, Arm, Disarm, TimedOut. Any thread: Abort, Aborted, WakeFd.
class SocketWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    SocketWatchdog();
    ~SocketWatchdog();
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;

    // The socket to shut down; the caller keeps owning it and detaches it before closing it.
    // A socket attached after an abort is shut down at once.
    void Attach(int fd);
    void Detach();

    // The next step must end within `limit` from now. Called again after each bit of progress,
    // so that only a silent stretch that long counts as a time-out.
    void Arm(std::chrono::milliseconds limit);
    void Disarm();
    // Whether a deadline passed since the socket was attached.
    bool TimedOut() const;

    void Abort();
    bool Aborted() const { return m_aborted.load(); }
    // Readable once Abort was called: for waits that poll on their own (connecting).
    int WakeFd() const { return m_wakeFd; }

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_deadline = Clock::time_point::max();
    int m_fd = -1;
    bool m_timedOut = false;
    bool m_quit = false;
    std::atomic<bool> m_aborted{false};
    int m_wakeFd = -1;
    // Started with the first deadline: a session that never waits needs no watcher.
    std::thread m_thread;
};

} // namespace tlv
