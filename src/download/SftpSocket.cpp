/*
 * Opens a non-blocking TCP connection to a host and port within a deadline, and the watchdog can
 * cut any wait short. resolve skips the name server for a literal address. For a name, it starts a
 * detached thread that shares a LookUp record with the caller and signals through a pipe.
 * ConnectSftpSocket tries the resolved addresses in order: it starts each connect, waits for
 * writability with pollWithWake, and reads SO_ERROR to learn the outcome. Every wait goes through
 * pollWithWake, so one deadline and one abort govern the look-up and all connection attempts.
 */
#include "download/SftpSocket.h"

#include "download/SftpError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tlv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The polls below wait on the watchdog's wake-up as well: Abort ends them at once.
// Returns the revents of `fd`, 0 at the deadline; raises on a stop.
short pollWithWake(int fd, short events, Clock::time_point deadline, const SocketWatchdog& watch) {
    for (;;) {
        if (watch.Aborted())
            throw ESftpInterrupted();
        pollfd fds[2] = {{fd, events, 0}, {watch.WakeFd(), POLLIN, 0}};
        // Each poll lasts at most 60 s, and the loop re-checks the state between polls. A deadline
        // 150 s away gives polls of 60 s, 60 s and 30 s. Once the deadline has passed, Remaining
        // is 0, so the poll returns at once and the check below returns 0.
        const int wait = static_cast<int>(std::min<int64_t>(Remaining(deadline).count(), 60000));
        const int n = ::poll(fds, 2, wait);
        // A signal (EINTR) just restarts the loop with a fresh wait.
        if (n < 0 && errno != EINTR)
            throw ESftpError(ESftpError::TKind::Connection,
                             std::string("Cannot wait for the connection: ") +
                                 std::strerror(errno));
        // The abort check comes before the socket result, so an abort wins even when the socket
        // became ready in the same poll.
        if (watch.Aborted() || (n > 0 && fds[1].revents))
            throw ESftpInterrupted();
        // Error and hang-up bits count as ready too; the caller learns the actual outcome
        // elsewhere, for example from SO_ERROR.
        if (n > 0 && fds[0].revents)
            return fds[0].revents;
        if (Clock::now() >= deadline)
            return 0;
    }
}

// Frees the getaddrinfo list on every exit, including when a later step throws.
struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList() {
        if (list)
            freeaddrinfo(list);
    }
};

// A name look-up on a thread of its own, so that a stop or the deadline need not wait for a
// slow name server: the thread finishes on its own and drops what it found. Numbers need no
// look-up.
void resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
             const SocketWatchdog& watch, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list) == 0)
        return;
    // The result pointer is not relied on after a failed call, so it is cleared before the
    // object's destructor runs.
    out.list = nullptr;

    struct LookUp {
        std::mutex mutex;
        addrinfo* result = nullptr;
        int error = 0;
        bool abandoned = false;
        int pipe[2] = {-1, -1};
        ~LookUp() {
            if (result)
                freeaddrinfo(result);
            for (int fd : pipe)
                if (fd >= 0)
                    ::close(fd);
        }
    };
    // Both the thread and this function hold the record. Whichever drops it last frees the result
    // and closes both pipe ends, so a caller that leaves on a time-out or an abort never frees
    // memory the thread still writes to.
    auto lookUp = std::make_shared<LookUp>();
    if (::pipe2(lookUp->pipe, O_CLOEXEC) != 0)
        throw ESftpError(ESftpError::TKind::Connection,
                         std::string("Cannot look up ") + host + ": " + std::strerror(errno));
    std::thread([lookUp, host, service] {
        addrinfo wanted{};
        wanted.ai_family = AF_UNSPEC;
        wanted.ai_socktype = SOCK_STREAM;
        // AI_ADDRCONFIG limits the results to address families that this machine has configured.
        wanted.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        const int error = getaddrinfo(host.c_str(), service.c_str(), &wanted, &result);
        std::lock_guard lock(lookUp->mutex);
        lookUp->result = result;
        lookUp->error = error;
        const char done = 1;
        // One byte makes the pipe's read end readable, which ends the poll below.
        [[maybe_unused]] const auto written = ::write(lookUp->pipe[1], &done, 1);
    }).detach();

    const short ready = pollWithWake(lookUp->pipe[0], POLLIN, deadline, watch);
    std::lock_guard lock(lookUp->mutex);
    // A zero result means the deadline passed before the thread wrote its byte.
    if (!ready)
        throw ESftpError(ESftpError::TKind::Connection, "Looking up " + host + " timed out");
    if (lookUp->error != 0)
        throw ESftpError(ESftpError::TKind::Connection,
                         "Cannot look up " + host + ": " + gai_strerror(lookUp->error));
    // exchange hands ownership of the list to `out`, so the LookUp destructor does not free it as
    // well.
    out.list = std::exchange(lookUp->result, nullptr);
}

} // namespace

std::string EndpointText(const std::string& host, uint16_t port) {
    // For example, "::1" and 22 give "[::1]:22", and "files.local" and 22 give "files.local:22".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

milliseconds Remaining(Clock::time_point deadline) {
    // Clamped at zero: a deadline 500 ms in the past gives 0 ms, not a negative wait.
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

int ConnectSftpSocket(const std::string& host, uint16_t port, Clock::time_point deadline,
                      const SocketWatchdog& watch) {
    AddressList addresses;
    resolve(host, port, deadline, watch, addresses);
    // This text is reported only when the look-up returned no address at all.
    std::string lastError = "no address";
    for (const addrinfo* address = addresses.list; address; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     address->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        // Closes the socket on every continue and throw; keep is set only for the socket that is
        // returned.
        struct Closer {
            int fd;
            bool keep = false;
            ~Closer() {
                if (!keep)
                    ::close(fd);
            }
        } closer{fd};
        // A connect that succeeds at once also falls through; the poll then reports the socket
        // writable immediately.
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = std::strerror(errno);
            continue;
        }
        // A time-out ends the whole attempt instead of trying the next address, because all
        // addresses share one deadline that has now passed.
        if (!pollWithWake(fd, POLLOUT, deadline, watch))
            throw ESftpError(ESftpError::TKind::Connection,
                             "Connecting to " + EndpointText(host, port) + " timed out");
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            lastError = std::strerror(error);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        closer.keep = true;
        return fd;
    }
    throw ESftpError(ESftpError::TKind::Connection,
                     "Cannot connect to " + EndpointText(host, port) + ": " + lastError);
}

} // namespace tlv
