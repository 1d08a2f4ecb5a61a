/*
 * Carries one FTP connection's bytes over a TCP socket, optionally through an HTTP proxy's CONNECT
 * tunnel and under TLS. Each blocking step starts an asio operation whose handler records its
 * error and sets a done flag, then waits in FtpIo::Await with a deadline and an action that closes
 * the socket. On failure the socket is closed and EFtpError carries the system's message. Connect
 * resolves, connects and then opens the tunnel; StartTls wraps the socket afterwards, so the
 * CONNECT exchange stays plain text. Reads and writes go through the TLS stream when one exists,
 * else the raw socket.
 */
#include "download/FtpTransport.h"

#include "download/FtpError.h"
#include "download/FtpsCertificate.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>

namespace tlv {

namespace {

// The buffer holds 4 characters per started 3-byte group plus the terminator EVP_EncodeBlock
// writes: 5 bytes give 4*((5+2)/3)+1 = 9, the call returns 8, and resize drops the terminator.
std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A host containing ':' is taken as an IPv6 literal and bracketed, so "::1" with port 21 becomes
// "[::1]:21" for the CONNECT line and Host header.
std::string hostPort(const std::string& host, uint16_t port) {
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// asio's messages are the system's ("Connection refused"), which is what a log line needs.
std::string describe(const std::error_code& ec) {
    if (ec == asio::error::eof)
        return "Connection closed by the server";
    return ec.message();
}

} // namespace

FtpTransport::FtpTransport(FtpIo& io) : m_io(io), m_socket(io.Context()) {}

FtpTransport::~FtpTransport() {
    Close();
}

void FtpTransport::Connect(const std::string& host, uint16_t port, const TFtpHttpTunnel* tunnel,
                           Clock::time_point deadline) {
    // The old socket is closed so a reused transport starts fresh; m_tls is reset because its
    // stream refers to that socket.
    Close();
    m_tls.reset();
    // With a tunnel, TCP goes to the proxy, and host and port become the CONNECT target instead.
    const std::string& connectHost = tunnel ? tunnel->Host : host;
    const uint16_t connectPort = tunnel ? tunnel->Port : port;

    asio::ip::tcp::resolver resolver(m_io.Context());
    asio::ip::tcp::resolver::results_type endpoints;
    std::error_code error;
    bool done = false;
    resolver.async_resolve(connectHost, std::to_string(connectPort),
                           [&](const std::error_code& ec, auto results) {
                               error = ec;
                               endpoints = std::move(results);
                               done = true;
                           });
    // Should the deadline pass first, the resolver is cancelled.
    m_io.Await([&] { return done; }, deadline, [&] { resolver.cancel(); });
    if (error)
        throw EFtpError(connectHost + ": " + describe(error));

    done = false;
    // async_connect tries the resolved endpoints in turn until one connects.
    asio::async_connect(m_socket, endpoints, [&](const std::error_code& ec, const auto&) {
        error = ec;
        done = true;
    });
    m_io.Await([&] { return done; }, deadline, [&] { Close(); });
    if (error) {
        Close();
        throw EFtpError(describe(error));
    }
    // No delay, so short command lines leave at once instead of being held back to batch.
    m_socket.set_option(asio::ip::tcp::no_delay(true));
    if (tunnel)
        openTunnel(host, port, *tunnel, deadline);
}

void FtpTransport::openTunnel(const std::string& host, uint16_t port, const TFtpHttpTunnel& tunnel,
                              Clock::time_point deadline) {
    const std::string target = hostPort(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!tunnel.Username.empty())
        request += "Proxy-Authorization: Basic " + base64(tunnel.Username + ":" + tunnel.Password) +
                   "\r\n";
    request += "\r\n";
    Write(request, deadline);

    // One byte at a time: the tunnelled server may speak right behind the proxy's answer, and
    // those bytes belong to whoever reads the stream next.
    std::string head;
    char byte = 0;
    // Reads until the header ends in an empty line; 16 KiB caps a proxy whose header never ends.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (head.size() >= 16384) {
            Close();
            throw EFtpError("The HTTP proxy's answer is too long");
        }
        std::error_code error;
        std::size_t count = 0;
        bool done = false;
        AsyncReadSome(asio::buffer(&byte, 1), [&](const std::error_code& ec, std::size_t n) {
            error = ec;
            count = n;
            done = true;
        });
        m_io.Await([&] { return done; }, deadline, [&] { Close(); });
        if (error) {
            Close();
            throw EFtpError("HTTP proxy: " + describe(error));
        }
        // A read of zero bytes without an error adds nothing and the loop reads again.
        if (count == 1)
            head += byte;
    }
    // "HTTP/1.1 200 Connection established"
    auto lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    auto space = status.find(' ');
    // Any 2xx status passes: "HTTP/1.1 200 Connection established" has its first space at 8, is at
    // least 12 long and has '2' at 9; a "HTTP/1.1 407 ..." reply fails, with the status line in
    // the message.
    if (status.compare(0, 5, "HTTP/") != 0 || space == std::string::npos ||
        status.size() < space + 4 || status[space + 1] != '2') {
        Close();
        throw EFtpError("The HTTP proxy refused the connection to " + target + ": " + status);
    }
}

// Takes over an already connected socket in place of the current one, without TLS until StartTls
// is called.
void FtpTransport::Adopt(asio::ip::tcp::socket socket) {
    Close();
    m_tls.reset();
    m_socket = std::move(socket);
    m_socket.set_option(asio::ip::tcp::no_delay(true));
}

// Must follow Connect or Adopt, since the TLS stream wraps the socket as it stands. checkedHost
// goes to PrepareFtpsConnection; serverName is sent as SNI only when it is not an address; reuse
// offers a saved session for resumption.
void FtpTransport::StartTls(asio::ssl::context& context, const std::string& serverName,
                            SSL_SESSION* reuse, Clock::time_point deadline,
                            const std::string& checkedHost) {
    m_tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(m_socket, context);
    SSL* ssl = m_tls->native_handle();
    PrepareFtpsConnection(ssl, checkedHost);
    asio::error_code parsed;
    // parsed holds an error exactly when serverName is not an IP address.
    asio::ip::make_address(serverName, parsed);
    if (parsed && !serverName.empty()) // names only; an address is no server name
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(serverName.c_str()));
    if (reuse)
        SSL_set_session(ssl, reuse);

    std::error_code error;
    bool done = false;
    m_tls->async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& ec) {
        error = ec;
        done = true;
    });
    m_io.Await([&] { return done; }, deadline, [&] { Close(); });
    if (error) {
        Close();
        throw EFtpError("TLS handshake failed: " + describe(error));
    }
}

// Returns a copy that the caller owns and must free, or null without TLS or when the session
// cannot be resumed.
SSL_SESSION* FtpTransport::TakeTlsSession() const {
    SSL_SESSION* session = m_tls ? SSL_get_session(m_tls->native_handle()) : nullptr;
    if (!session || !SSL_SESSION_is_resumable(session))
        return nullptr;
    // A copy: OpenSSL marks a connection's own session unusable when the connection ends
    // without a TLS shutdown, as data connections often do.
    return SSL_SESSION_dup(session);
}

// True only when the last handshake resumed the session offered through StartTls.
bool FtpTransport::TlsSessionReused() const {
    return m_tls && SSL_session_reused(m_tls->native_handle()) == 1;
}

// The error_code overload returns a default endpoint instead of throwing when the socket is
// closed.
asio::ip::tcp::endpoint FtpTransport::LocalEndpoint() const {
    std::error_code ec;
    return m_socket.local_endpoint(ec);
}

asio::ip::tcp::endpoint FtpTransport::RemoteEndpoint() const {
    std::error_code ec;
    return m_socket.remote_endpoint(ec);
}

void FtpTransport::AsyncReadSome(asio::mutable_buffer buffer, Handler handler) {
    auto complete = [handler = std::move(handler)](std::error_code ec, std::size_t n) {
        // Many servers end data connections without a close_notify; what was sent is
        // checked against the transfer's final reply and the file size instead.
        if (ec == asio::ssl::error::stream_truncated)
            ec = asio::error::eof;
        handler(ec, n);
    };
    if (m_tls)
        m_tls->async_read_some(buffer, std::move(complete));
    else
        m_socket.async_read_some(buffer, std::move(complete));
}

void FtpTransport::AsyncWrite(asio::const_buffer buffer, Handler handler) {
    if (m_tls)
        asio::async_write(*m_tls, buffer, std::move(handler));
    else
        asio::async_write(m_socket, buffer, std::move(handler));
}

void FtpTransport::Write(std::string_view data, Clock::time_point deadline,
                         const std::string& timeoutMessage) {
    std::error_code error;
    bool done = false;
    AsyncWrite(asio::buffer(data), [&](const std::error_code& ec, std::size_t) {
        error = ec;
        done = true;
    });
    m_io.Await([&] { return done; }, deadline, [&] { Close(); }, timeoutMessage, false);
    if (error) {
        Close();
        throw EFtpError(describe(error));
    }
}

// Cancel only aborts pending operations and leaves the socket open; Close ends it. Both ignore
// errors, so they may be called repeatedly.
void FtpTransport::Cancel() {
    std::error_code ignored;
    m_socket.cancel(ignored);
}

void FtpTransport::Close() {
    std::error_code ignored;
    m_socket.close(ignored);
}

} // namespace tlv
