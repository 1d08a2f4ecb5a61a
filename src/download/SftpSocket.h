#pragma once

#include "download/SocketWatchdog.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tlv {

// Session thread. A TCP connection (non-blocking, TCP_NODELAY) to the first address of `host`
// that takes it, within `deadline`; the caller owns the returned socket. A name is looked up
// on a thread of its own, so that neither the deadline nor an abort of `watch` waits for a
// slow name server. Raises ESftpError (Connection) or, on the abort, ESftpInterrupted.
int ConnectSftpSocket(const std::string& host, uint16_t port,
                      std::chrono::steady_clock::time_point deadline, const SocketWatchdog& watch);

// "host:port", with brackets around an IPv6 address.
std::string EndpointText(const std::string& host, uint16_t port);

// What is left until `deadline`; zero once it passed.
std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline);

} // namespace tlv
