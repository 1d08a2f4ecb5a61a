#pragma once

#include "core/Exceptions.h"

#include <string>

namespace tlv {

// A failure of an SFTP operation. Kind tells what a caller may do about it: a lost or
// timed-out connection is worth another session (and a resume), a refusal of the server is
// not, and a login or host key failure needs the user.
class ESftpError : public Exception {
public:
    enum class TKind {
        Connection,     // broken, timed out or unreadable: another session may succeed
        Refused,        // the server answered with an error status (Status())
        Authentication, // the login failed, or the key file given cannot be used
        HostKey,        // the server's host key is not the trusted one (ESftpHostKey)
        Interrupted,    // stopped on request (ESftpInterrupted)
    };

    ESftpError(TKind kind, const std::string& message, int status = 0)
        : Exception(message), m_kind(kind), m_status(status) {}

    TKind Kind() const { return m_kind; }
    // The SFTP status code of a refusal (2 no such file, 3 permission denied, 4 failure...);
    // 0 for the other kinds.
    int Status() const { return m_status; }
    bool ConnectionLost() const { return m_kind == TKind::Connection; }

private:
    TKind m_kind;
    int m_status;
};

// The running operation was stopped on request (SftpClient::Abort).
class ESftpInterrupted : public ESftpError {
public:
    ESftpInterrupted() : ESftpError(TKind::Interrupted, "Operation aborted") {}
};

// The server offered a host key that is not the trusted one: none is trusted yet (Previous()
// is empty), or the trusted one was another (the key changed). Either way no login secret was
// sent.
class ESftpHostKey : public ESftpError {
public:
    ESftpHostKey(const std::string& offered, const std::string& previous)
        : ESftpError(TKind::HostKey, messageFor(offered, previous)), m_offered(offered),
          m_previous(previous) {}

    // The fingerprint the server offered ("SHA256:...").
    const std::string& Offered() const { return m_offered; }
    // The fingerprint that was trusted; empty when none was.
    const std::string& Previous() const { return m_previous; }
    bool Changed() const { return !m_previous.empty(); }

private:
    static std::string messageFor(const std::string& offered, const std::string& previous) {
        if (previous.empty())
            return "The server's host key " + offered + " is not trusted yet";
        return "The server's host key has changed: it was " + previous + " and is now " + offered +
               "; the download is refused until you trust the new key";
    }

    std::string m_offered;
    std::string m_previous;
};

} // namespace tlv
