/*
 * Shuts down an attached socket when the current deadline passes, or immediately on Abort. A
 * watcher thread, started by the first Arm, sleeps on a condition variable until the deadline,
 * then sets the time-out flag and calls shutdown. All state except the abort flag is shared under
 * one mutex. The eventfd lets pollers that wait on their own notice an abort.
 */
#include "download/SocketWatchdog.h"

#include "core/Exceptions.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tlv {

SocketWatchdog::SocketWatchdog() {
    // The counter starts at 0; the write in Abort makes the descriptor readable for pollers.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw Exception(std::string("Cannot create an event descriptor: ") + std::strerror(errno));
}

SocketWatchdog::~SocketWatchdog() {
    {
        std::lock_guard lock(m_mutex);
        // m_quit is set under the mutex so that run cannot test it and then start waiting after
        // the notification has already been sent.
        m_quit = true;
    }
    m_changed.notify_all();
    // The thread exists only if Arm was ever called.
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_wakeFd);
}

void SocketWatchdog::Attach(int fd) {
    std::lock_guard lock(m_mutex);
    m_fd = fd;
    m_timedOut = false;
    if (m_aborted)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketWatchdog::Detach() {
    std::lock_guard lock(m_mutex);
    m_fd = -1;
    // Clearing the deadline sends the watcher back to an untimed wait, so a pending deadline does
    // not fire later on nothing.
    m_deadline = Clock::time_point::max();
}

void SocketWatchdog::Arm(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    bool earlier = false;
    {
        std::lock_guard lock(m_mutex);
        // The thread is started under the mutex, so two calls to Arm cannot both start one.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        // A later deadline needs no wake-up: the watcher looks again when the old one passes.
        earlier = deadline < m_deadline;
        m_deadline = deadline;
    }
    if (earlier)
        m_changed.notify_all();
}

void SocketWatchdog::Disarm() {
    std::lock_guard lock(m_mutex);
    // No notification is sent: the watcher wakes at the old deadline, finds none set, and waits
    // again.
    m_deadline = Clock::time_point::max();
}

bool SocketWatchdog::TimedOut() const {
    std::lock_guard lock(m_mutex);
    return m_timedOut;
}

void SocketWatchdog::Abort() {
    {
        std::lock_guard lock(m_mutex);
        // The flag is set under the mutex, so a concurrent Attach either sees it or has already
        // stored its fd, which is then shut down here.
        m_aborted = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void SocketWatchdog::run() {
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        if (m_deadline == Clock::time_point::max()) {
            // The loop handles spurious wake-ups: each pass re-reads the deadline.
            m_changed.wait(lock);
            continue;
        }
        if (Clock::now() < m_deadline) {
            m_changed.wait_until(lock, m_deadline);
            continue;
        }
        // The deadline is cleared before acting, so a passed deadline shuts the socket down only
        // once.
        m_deadline = Clock::time_point::max();
        if (m_fd >= 0) {
            m_timedOut = true;
            ::shutdown(m_fd, SHUT_RDWR);
        }
    }
}

} // namespace tlv
