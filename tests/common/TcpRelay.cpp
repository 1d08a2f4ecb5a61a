/*
 * Runs a loopback TCP relay on one background thread. The constructor binds an ephemeral port,
 * opens a wake pipe and starts run(); each accepted client gets its own connection to the target
 * port, and the two sockets are polled as a pair. Client-to-server bytes always pass.
 * Server-to-client bytes are counted and, outside Forward mode, drawn from a budget that the
 * control methods set under m_mutex; when it runs out, Cut closes every pair and Stall stops
 * polling pair sockets. Forward and the destructor write a byte to the wake pipe, so a blocked
 * poll returns before its one-second timeout.
 */
#include "common/TcpRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tlv::test {

namespace {

int connectLoopback(int port) {
    // A failed socket() skips connect and falls through to return -1, like a refused connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Writes all of it; false when the peer went. The peers are on loopback and read on.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer fail the call with an error instead of raising
        // SIGPIPE in the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as failure too, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

TcpRelay::TcpRelay(int targetPort) : m_targetPort(targetPort) {
    // addr is value-initialized, so sin_port is 0 and the kernel picks a free port; getsockname
    // below reads back which one.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (m_listener >= 0)
            ::close(m_listener);
        throw std::runtime_error("the relay cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts last, after every field it reads has been set.
    m_thread = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    const char wake = 1;
    // Wakes the poll so the quit flag is seen at once rather than after up to a second.
    [[maybe_unused]] const auto written = ::write(m_wake[1], &wake, 1);
    // Joined before any descriptor is closed, so the relay thread never uses a closed one.
    m_thread.join();
    for (Pair& pair : m_pairs)
        closePair(pair);
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void TcpRelay::CutAfter(int64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Cut;
    m_budget = bytes;
}

void TcpRelay::StallAfter(int64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_mode = Mode::Stall;
    m_budget = bytes;
    // Resets the flag so a new StallAfter counts its budget from a running relay.
    m_stalled = false;
}

void TcpRelay::Forward() {
    {
        std::lock_guard lock(m_mutex);
        m_mode = Mode::Forward;
        m_stalled = false;
    }
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(m_wake[1], &wake, 1);
}

bool TcpRelay::Stalled() const {
    std::lock_guard lock(m_mutex);
    return m_stalled;
}

void TcpRelay::closePair(Pair& pair) {
    // Setting -1 makes a second close a no-op and marks the pair for removal at the end of the
    // pass.
    for (int* fd : {&pair.client, &pair.server}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void TcpRelay::run() {
    char buffer[64 * 1024];
    for (;;) {
        bool stalled = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_quit)
                return;
            stalled = m_stalled;
        }
        // Layout: index 0 is the wake pipe, 1 the listener, then 2+2i and 3+2i are the client and
        // server sockets of m_pairs[i].
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        // While stalled, no pair socket is polled, so nothing is read either way and the bytes
        // wait in kernel buffers.
        if (!stalled)
            for (const Pair& pair : m_pairs) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
        // The one-second timeout rechecks m_quit; any poll error other than EINTR ends the thread.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            char drained[64];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
        }
        if (fds[1].revents) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = connectLoopback(m_targetPort);
                if (server < 0)
                    ::close(client);
                else
                    m_pairs.push_back({client, server});
            }
        }
        // Bounded by fds.size(), not m_pairs, so a pair accepted in this pass is polled from the
        // next one; !stalled ends the pass once a stall begins.
        for (std::size_t i = 0; !stalled && 2 + 2 * i + 1 < fds.size(); ++i) {
            Pair& pair = m_pairs[i];
            // The fd check skips a pair that a cut earlier in this pass already closed.
            if (fds[2 + 2 * i].revents && pair.client >= 0) {
                const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(pair.server, buffer, static_cast<std::size_t>(n)))
                    closePair(pair);
            }
            if (fds[2 + 2 * i + 1].revents && pair.server >= 0) {
                // The lock is held through recv and send, so mode and budget cannot change
                // mid-transfer.
                std::lock_guard lock(m_mutex);
                std::size_t allowed = sizeof buffer;
                // Budget 1000 allows 1000 bytes, -5 allows 0, and 100000 is clamped to 65536, the
                // buffer size.
                if (m_mode != Mode::Forward)
                    allowed = static_cast<std::size_t>(
                        std::clamp<int64_t>(m_budget, 0, static_cast<int64_t>(sizeof buffer)));
                // With nothing allowed, no recv runs and n stays 0, which must not close the pair.
                ssize_t n = allowed > 0 ? ::recv(pair.server, buffer, allowed, 0) : 0;
                if (allowed > 0 && n <= 0) {
                    closePair(pair);
                    continue;
                }
                if (n > 0) {
                    if (!sendAll(pair.client, buffer, static_cast<std::size_t>(n))) {
                        closePair(pair);
                        continue;
                    }
                    m_serverBytes += n;
                    if (m_mode != Mode::Forward)
                        m_budget -= n;
                }
                // Closes every pair, not only this one; with the budget already spent, the next
                // readable server socket of a later connection closes it too.
                if (m_mode == Mode::Cut && m_budget <= 0) {
                    // Closed as a server that died would close them: a reset would also throw
                    // away what the client's system received and the client did not read yet,
                    // leaving it to chance how much arrives before the break.
                    for (Pair& each : m_pairs)
                        closePair(each);
                } else if (m_mode == Mode::Stall && m_budget <= 0) {
                    m_stalled = true;
                    stalled = true;
                }
            }
        }
        // Closed pairs are removed after the pass, so fds indices stay aligned with m_pairs during
        // it.
        m_pairs.erase(std::remove_if(m_pairs.begin(), m_pairs.end(),
                                     [](const Pair& pair) { return pair.client < 0; }),
                      m_pairs.end());
    }
}

} // namespace tlv::test
