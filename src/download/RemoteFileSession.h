#pragma once

#include "download/Digest.h"
#include "download/FtpListParser.h"
#include "download/FtpSettings.h"
#include "download/FtpsCertificate.h"
#include "download/SftpSettings.h"
#include "download/SftpSiteSettings.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlv {

// Where a download session goes: FTP (plain or over implicit TLS, Ftp) or SFTP (Sftp).
struct TRemoteSessionSettings {
    TDownloadProtocol Protocol = TDownloadProtocol::FTP;
    TFtpSettings Ftp;
    TSftpSettings Sftp;
};

// A session with the server that holds a site's backups, as the download worker sees it: the
// same steps whatever the protocol beneath. Failures raise the protocol client's errors
// (EFtpError, ESftpError); RemoteSessionRefused and RemoteSessionRetryable tell them apart.
// All operations but Interrupt belong to one thread, the session thread.
class IRemoteFileSession {
public:
    using WorkCallback = std::function<void(int64_t bytesDone)>;
    using DataSink = std::function<void(const char* data, std::size_t size)>;

    virtual ~IRemoteFileSession() = default;

    // "FTP" or "SFTP": what the log lines call the server.
    virtual const char* Protocol() const = 0;
    // How Size asks, and how the listing that stands in for it is got, for the log lines.
    virtual const char* SizeCommand() const = 0;
    virtual const char* ListCommand() const = 0;

    // Connects and logs in.
    virtual void Connect() = 0;
    virtual void ChangeDir(const std::string& path) = 0;
    // -1 when the server does not tell.
    virtual int64_t Size(const std::string& name) = 0;
    // The working folder's entries.
    virtual std::vector<TFtpListEntry> List() = 0;
    // Whether a transfer may start at an offset: only then does a broken part resume.
    virtual bool SupportsResume() const = 0;
    // Before the transfer of an archive part: its bytes must arrive as they are on the server.
    virtual void PrepareBinaryTransfer() = 0;
    // `onWork` counts this transfer's bytes, not the offset's.
    virtual void Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork,
                          int64_t offset) = 0;
    // The algorithm RemoteDigest will ask for, as far as the session knows before asking.
    virtual std::optional<TDigestAlgorithm> OfferedDigest() const = 0;
    // The server's digest of a file; nothing when the server computes none. A refusal raises an
    // error for which RemoteSessionRefused is true.
    virtual std::optional<TDigest> RemoteDigest(const std::string& name) = 0;
    virtual void Delete(const std::string& name) = 0;
    // Whether an idle control connection needs KeepAlive during a long transfer.
    virtual bool NeedsKeepAlive() const = 0;
    virtual void KeepAlive() = 0;
    // After a transfer failed for another reason than the connection: stops what the server may
    // still be sending. Never raises.
    virtual void CancelTransfer() = 0;
    // Ends the session, politely when it still works, waiting up to `replyWait` for the server.
    // Never raises.
    virtual void Quit(std::chrono::milliseconds replyWait) = 0;

    // Any thread. Makes the running operation (and every later one) fail at once.
    virtual void Interrupt() = 0;

    // Over implicit TLS: the certificate of the last control connection's handshake, with the
    // verdict on it; nothing before one, or without TLS.
    virtual const std::optional<TFtpsCertificate>& ServerCertificate() const = 0;
};

// Any thread. A session of the protocol the settings name, not yet connected.
std::unique_ptr<IRemoteFileSession> MakeRemoteFileSession(const TRemoteSessionSettings& settings);

// The server refused the operation (an FTP error reply, an SFTP error status) and the session
// goes on; false for a broken or timed-out connection, an interruption, or any other error.
bool RemoteSessionRefused(const std::exception& error);
// A failure that another session may not meet: a lost or timed-out connection, or an FTP reply
// that says the trouble is passing (4xx). Refusals for good (a login, a missing file, a host key
// or certificate not trusted) and interruptions are not.
bool RemoteSessionRetryable(const std::exception& error);

} // namespace tlv
