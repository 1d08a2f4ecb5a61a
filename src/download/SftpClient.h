#pragma once

#include "download/Digest.h"
#include "download/FtpListParser.h"
#include "download/SftpSettings.h"
#include "download/SocketWatchdog.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

struct ssh_session_struct;
struct sftp_session_struct;

namespace tlv {

// An SFTP session over libssh, offering what a download and the folder browser need, in the
// manner of FtpClient. Every operation raises ESftpError (ESftpHostKey, ESftpInterrupted) when
// it fails and has a deadline (TSftpSettings); Abort stops a running one from another thread.
// All operations but Abort belong to one thread, the session thread, which may change from
// one operation to the next but never overlaps.
//
// Names are relative to the working folder (the folder the login lands in, until ChangeDir)
// unless they start with "/".
class SftpClient {
public:
    // Called with the running byte count of a transfer after each chunk it received.
    using WorkCallback = std::function<void(int64_t bytesDone)>;
    // Receives the transfer's bytes in order. May raise an error, which fails the transfer.
    using DataSink = std::function<void(const char* data, std::size_t size)>;

    // Entries beyond this many fail a listing: a folder that large is no backup folder.
    static constexpr std::size_t MaxListingEntries = 1000000;

    explicit SftpClient(TSftpSettings settings);
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    const TSftpSettings& Settings() const { return m_settings; }

    // Connects, exchanges keys, checks the server's host key against ExpectedHostKey (raising
    // ESftpHostKey before any login secret is sent), logs in and starts the SFTP subsystem.
    // HostKeyFingerprint() tells the offered key afterwards, also when it was refused.
    void Connect();
    // Connected and not known to be broken.
    bool Connected() const { return m_sftp != nullptr && !m_broken; }
    const std::string& HostKeyFingerprint() const { return m_hostKey; }

    // Makes `path` the working folder, as the server resolves it ("..", links); it must be a
    // folder.
    void ChangeDir(const std::string& path);
    // The working folder as an absolute path.
    const std::string& WorkingDir() const { return m_workingDir; }
    // The entries of a folder (the working folder when empty) in the server's order, without
    // "." and "..". A symbolic link carries the size and kind of what it points to, when the
    // server lets it be seen.
    std::vector<TFtpListEntry> List(const std::string& folder = {});
    // The size of a file; -1 when the server has no such file (or refuses to tell, or it is a
    // folder).
    int64_t Size(const std::string& name);
    // Reads the file from `offset` on into `sink`, keeping many requests in flight. `onWork`
    // counts this transfer's bytes, not the offset's. A lost connection, a time-out and a
    // stop all raise; what the sink got until then is good.
    void Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork = {},
                  int64_t offset = 0);
    void Delete(const std::string& name);
    // The server's SHA-256 of a file, computed by `sha256sum` in a command channel. Nothing
    // when the server runs no commands, has no sha256sum, or says anything else than a digest;
    // a broken connection raises.
    std::optional<TDigest> RemoteSha256(const std::string& name);

    // Ends the session, politely when the connection still works. Never raises.
    void Disconnect();

    // Any thread. Makes the running operation (and every later one) fail within moments with
    // ESftpInterrupted: the connection is shut down under whatever waits on it. The session
    // is of no further use; the session thread still calls Disconnect or destroys the client.
    void Abort() { m_watch.Abort(); }

    // Any thread but the UI's. Connects and exchanges keys only, for the user to decide on
    // trusting the key: the fingerprint in OpenSSH's "SHA256:..." form. A stop requested
    // through `stop` ends the wait within moments with ESftpInterrupted.
    static std::string
    FetchHostKeyFingerprint(const std::string& host, uint16_t port, std::stop_token stop = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void openTransport();
    void checkHostKey();
    void authenticate();
    bool loginWithAgent(int methods, std::vector<std::string>& refusals);
    bool loginWithKey(int methods, std::vector<std::string>& refusals);
    bool loginWithPassword(int methods, std::vector<std::string>& refusals);
    // Whether a login step's answer ends the login (true) or leaves the next method to try;
    // raises when the connection failed under it.
    bool loginAnswered(int answer, const std::string& refusal, std::vector<std::string>& refusals);
    void startSftp();

    void requireConnected() const;
    std::string resolve(const std::string& name) const;
    // Raises for the failure of the libssh call just made: the stop or time-out behind it, a
    // refusing status of the server, or else a lost connection (which ends the session).
    [[noreturn]] void fail(const std::string& what);
    bool connectionUp() const;
    void arm(std::chrono::milliseconds limit) { m_watch.Arm(limit); }

    TSftpSettings m_settings;
    SocketWatchdog m_watch;
    int m_socket = -1; // ours, for the watchdog; libssh works on a duplicate it closes itself
    ssh_session_struct* m_session = nullptr;
    sftp_session_struct* m_sftp = nullptr;
    std::string m_hostKey;
    std::string m_workingDir;
    // A connection failure or time-out was raised; only Disconnect is left to do.
    bool m_broken = false;
    std::vector<char> m_buffer;
};

} // namespace tlv
