#include "download/SftpClient.h"

#include "download/SftpError.h"
#include "download/SftpKeyFile.h"
#include "download/SftpSocket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace tlv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// This many reads are under way at once: with the default 64 KiB each, 2 MiB in flight keep
// a long fat line busy. Servers that answer a read with less (OpenSSH caps at 255 KiB, others
// at 32 or 64) are followed down to their size.
constexpr std::size_t ReadsInFlight = 32;
constexpr uint32_t MinReadSize = 1024;
constexpr uint32_t MaxReadSize = 4 * 1024 * 1024;
// Of a command's output only the first line matters; the rest is read and dropped.
constexpr std::size_t MaxCommandOutput = 64 * 1024;

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string statusText(int status) {
    switch (status) {
    case SSH_FX_EOF:
        return "End of file";
    case SSH_FX_NO_SUCH_FILE:
        return "No such file";
    case SSH_FX_PERMISSION_DENIED:
        return "Permission denied";
    case SSH_FX_FAILURE:
        return "Failure";
    case SSH_FX_BAD_MESSAGE:
        return "Bad message";
    case SSH_FX_OP_UNSUPPORTED:
        return "Operation unsupported";
    case SSH_FX_INVALID_HANDLE:
        return "Invalid handle";
    case SSH_FX_NO_SUCH_PATH:
        return "No such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
        return "File already exists";
    case SSH_FX_WRITE_PROTECT:
        return "Write protected";
    default:
        return "Error " + std::to_string(status);
    }
}

std::string methodNames(int methods) {
    std::string names;
    const auto add = [&](int bit, const char* name) {
        if (methods & bit)
            names += (names.empty() ? "" : ", ") + std::string(name);
    };
    add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
    add(SSH_AUTH_METHOD_PASSWORD, "password");
    add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
    add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
    add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
    return names.empty() ? "none" : names;
}

std::string readWholeFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        error = std::strerror(errno);
    return text.str();
}

// A single-quoted word for a POSIX shell: nothing inside is special but the quote itself.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// "<64 hex digits>  <name>" (a leading backslash marks a name sha256sum escaped).
std::optional<std::string> parseSha256sum(const std::string& output) {
    std::string_view line(output);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.front() == '\\')
        line.remove_prefix(1);
    if (line.size() < 64 || (line.size() > 64 && line[64] != ' '))
        return std::nullopt;
    std::string hex(line.substr(0, 64));
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return hex;
}

struct AttributesFree {
    void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};
using Attributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;

} // namespace

SftpClient::SftpClient(TSftpSettings settings) : m_settings(std::move(settings)) {
    initLibrary();
}

SftpClient::~SftpClient() {
    Disconnect();
}

void SftpClient::Connect() {
    Disconnect();
    try {
        openTransport();
        checkHostKey();
        authenticate();
        startSftp();
    } catch (...) {
        // A session that did not get through is closed at once, not left to the destructor.
        Disconnect();
        throw;
    }
}

void SftpClient::openTransport() {
    if (m_watch.Aborted())
        throw ESftpInterrupted();
    const auto deadline = Clock::now() + m_settings.ConnectTimeout;
    m_socket = ConnectSftpSocket(m_settings.Host, m_settings.Port, deadline, m_watch);
    m_watch.Attach(m_socket);

    m_session = ssh_new();
    if (!m_session)
        throw ESftpError(ESftpError::TKind::Connection, "Cannot create an SSH session");
    // Nothing of the user's or the system's SSH configuration applies: no config files, no
    // known-hosts files (which would also reorder the host key types offered, and so change
    // the key a server shows). The watchdog keeps the deadlines; libssh's own only backs it.
    const int no = 0;
    const long libraryTimeout =
        std::max({m_settings.ConnectTimeout, m_settings.ReplyTimeout, m_settings.DigestTimeout})
                .count() /
            1000 +
        60;
    const int port = m_settings.Port;
    int fd = ::fcntl(m_socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw ESftpError(ESftpError::TKind::Connection,
                         std::string("Cannot use the connection: ") + std::strerror(errno));
    if (ssh_options_set(m_session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(fd);
        throw ESftpError(ESftpError::TKind::Connection, "Cannot use the connection");
    }
    ssh_options_set(m_session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(m_session, SSH_OPTIONS_HOST, m_settings.Host.c_str());
    ssh_options_set(m_session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(m_session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(m_session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &libraryTimeout);
    if (!m_settings.Username.empty())
        ssh_options_set(m_session, SSH_OPTIONS_USER, m_settings.Username.c_str());

    arm(Remaining(deadline));
    const int rc = ssh_connect(m_session);
    m_watch.Disarm();
    if (rc != SSH_OK)
        fail("Cannot connect to " + EndpointText(m_settings.Host, m_settings.Port));

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(m_session, &key) != SSH_OK)
        fail("The server showed no host key");
    unsigned char* hash = nullptr;
    std::size_t hashLength = 0;
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength);
    ssh_key_free(key);
    if (hashed != 0)
        fail("Cannot read the server's host key");
    char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
    ssh_clean_pubkey_hash(&hash);
    if (!fingerprint)
        fail("Cannot read the server's host key");
    m_hostKey = fingerprint;
    ssh_string_free_char(fingerprint);
}

void SftpClient::checkHostKey() {
    std::string trusted = m_settings.ExpectedHostKey;
    // Pasted fingerprints may carry base64's padding or blanks around them.
    trusted.erase(0, trusted.find_first_not_of(" \t\r\n"));
    while (!trusted.empty() &&
           (trusted.back() == '=' || std::isspace(static_cast<unsigned char>(trusted.back()))))
        trusted.pop_back();
    if (trusted == m_hostKey)
        return;
    // Not a byte more to this server: the login would hand it the password, or prove the key.
    Disconnect();
    throw ESftpHostKey(m_hostKey, trusted);
}

void SftpClient::authenticate() {
    if (m_settings.Username.empty())
        throw ESftpError(ESftpError::TKind::Authentication, "No user name to log in with");
    arm(m_settings.ReplyTimeout);
    const int none = ssh_userauth_none(m_session, nullptr);
    m_watch.Disarm();
    if (none == SSH_AUTH_SUCCESS)
        return;
    if (none == SSH_AUTH_ERROR)
        fail("Login failed");

    std::vector<std::string> refusals;
    const auto methods = [&] { return ssh_userauth_list(m_session, nullptr); };
    bool tried = false;
    if (m_settings.UseAgent) {
        tried = true;
        if (loginWithAgent(methods(), refusals))
            return;
    }
    if (!m_settings.PrivateKeyFile.empty()) {
        tried = true;
        if (loginWithKey(methods(), refusals))
            return;
    }
    if (!m_settings.Password.empty()) {
        tried = true;
        if (loginWithPassword(methods(), refusals))
            return;
    }
    if (!tried)
        throw ESftpError(ESftpError::TKind::Authentication,
                         "No way to log in: give a password, a private key file or use the SSH "
                         "agent");
    std::string message;
    for (const auto& refusal : refusals)
        message += (message.empty() ? "" : "; ") + refusal;
    throw ESftpError(ESftpError::TKind::Authentication, message);
}

bool SftpClient::loginAnswered(int answer, const std::string& refusal,
                               std::vector<std::string>& refusals) {
    m_watch.Disarm();
    switch (answer) {
    case SSH_AUTH_SUCCESS:
        return true;
    case SSH_AUTH_PARTIAL:
        refusals.push_back("The server asks for a further login step (" +
                           methodNames(ssh_userauth_list(m_session, nullptr)) + ")");
        return false;
    case SSH_AUTH_DENIED:
        refusals.push_back(refusal);
        return false;
    default:
        if (!connectionUp() || m_watch.TimedOut() || m_watch.Aborted())
            fail("Login failed");
        refusals.push_back(refusal + " (" + ssh_get_error(m_session) + ")");
        return false;
    }
}

bool SftpClient::loginWithAgent(int methods, std::vector<std::string>& refusals) {
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    if (!socket || !*socket) {
        refusals.push_back("No SSH agent is running (SSH_AUTH_SOCK is not set)");
        return false;
    }
    if (!(methods & SSH_AUTH_METHOD_PUBLICKEY)) {
        refusals.push_back("The server does not accept keys (it offers " + methodNames(methods) +
                           ")");
        return false;
    }
    arm(m_settings.ReplyTimeout);
    return loginAnswered(ssh_userauth_agent(m_session, nullptr),
                         "The server accepted none of the SSH agent's keys for user \"" +
                             m_settings.Username + "\"",
                         refusals);
}

bool SftpClient::loginWithKey(int methods, std::vector<std::string>& refusals) {
    const std::string& file = m_settings.PrivateKeyFile;
    std::string readError;
    const std::string text = readWholeFile(file, readError);
    if (!readError.empty()) {
        refusals.push_back("The private key file " + file + " cannot be read: " + readError);
        return false;
    }
    const bool encrypted = PrivateKeyIsEncrypted(text);
    if (encrypted && m_settings.Passphrase.empty()) {
        refusals.push_back("The private key file " + file +
                           " is protected by a passphrase, and none was given");
        return false;
    }
    ssh_key key = nullptr;
    const char* passphrase =
        m_settings.Passphrase.empty() ? nullptr : m_settings.Passphrase.c_str();
    if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK) {
        refusals.push_back(encrypted
                               ? "The passphrase of the private key file " + file + " is wrong"
                               : "The file " + file + " holds no private key that can be used");
        return false;
    }
    std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
    if (!(methods & SSH_AUTH_METHOD_PUBLICKEY)) {
        refusals.push_back("The server does not accept keys (it offers " + methodNames(methods) +
                           ")");
        return false;
    }
    arm(m_settings.ReplyTimeout);
    return loginAnswered(ssh_userauth_publickey(m_session, nullptr, key),
                         "The server refused the key " + file + " for user \"" +
                             m_settings.Username + "\"",
                         refusals);
}

bool SftpClient::loginWithPassword(int methods, std::vector<std::string>& refusals) {
    const std::string refusal =
        "The server refused the password for user \"" + m_settings.Username + "\"";
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        arm(m_settings.ReplyTimeout);
        return loginAnswered(ssh_userauth_password(m_session, nullptr, m_settings.Password.c_str()),
                             refusal, refusals);
    }
    if (!(methods & SSH_AUTH_METHOD_INTERACTIVE)) {
        refusals.push_back("The server does not accept passwords (it offers " +
                           methodNames(methods) + ")");
        return false;
    }
    // Servers that ask for the password through keyboard-interactive (PAM) get it for every
    // prompt that hides its answer; prompts that show it get an empty one.
    arm(m_settings.ReplyTimeout);
    int answer = ssh_userauth_kbdint(m_session, nullptr, nullptr);
    for (int round = 0; answer == SSH_AUTH_INFO && round < 8; ++round) {
        const int prompts = ssh_userauth_kbdint_getnprompts(m_session);
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(m_session, static_cast<unsigned>(i), &echo);
            ssh_userauth_kbdint_setanswer(m_session, static_cast<unsigned>(i),
                                          echo ? "" : m_settings.Password.c_str());
        }
        arm(m_settings.ReplyTimeout);
        answer = ssh_userauth_kbdint(m_session, nullptr, nullptr);
    }
    if (answer == SSH_AUTH_INFO)
        answer = SSH_AUTH_DENIED;
    return loginAnswered(answer, refusal, refusals);
}

void SftpClient::startSftp() {
    arm(m_settings.ReplyTimeout);
    sftp_session sftp = sftp_new(m_session);
    if (!sftp) {
        m_watch.Disarm();
        if (connectionUp() && !m_watch.TimedOut() && !m_watch.Aborted())
            throw ESftpError(ESftpError::TKind::Refused,
                             std::string("The server offers no SFTP: ") + ssh_get_error(m_session));
        fail("Cannot start SFTP");
    }
    m_sftp = sftp;
    if (sftp_init(m_sftp) != SSH_OK) {
        m_watch.Disarm();
        fail("Cannot start SFTP");
    }
    // Where the login landed: relative names are taken from there, also for commands.
    char* home = sftp_canonicalize_path(m_sftp, ".");
    m_watch.Disarm();
    if (!home)
        fail("Cannot find the login folder");
    m_workingDir = home;
    ssh_string_free_char(home);
}

void SftpClient::requireConnected() const {
    if (m_watch.Aborted())
        throw ESftpInterrupted();
    if (!m_sftp)
        throw ESftpError(ESftpError::TKind::Connection, "Not connected");
    if (m_broken)
        throw ESftpError(ESftpError::TKind::Connection, "The connection was lost");
}

std::string SftpClient::resolve(const std::string& name) const {
    if (name.empty())
        return m_workingDir.empty() ? "." : m_workingDir;
    if (name.front() == '/' || m_workingDir.empty())
        return name;
    return m_workingDir.back() == '/' ? m_workingDir + name : m_workingDir + "/" + name;
}

bool SftpClient::connectionUp() const {
    if (!m_session || !ssh_is_connected(m_session))
        return false;
    return !m_sftp ||
           (ssh_channel_is_open(m_sftp->channel) && !ssh_channel_is_eof(m_sftp->channel));
}

void SftpClient::fail(const std::string& what) {
    m_watch.Disarm();
    if (m_watch.Aborted())
        throw ESftpInterrupted();
    // A broken session stays as it is until Disconnect: the file and folder handles of the
    // operation still refer to it while the error leaves.
    if (m_watch.TimedOut()) {
        m_broken = true;
        throw ESftpError(ESftpError::TKind::Connection, what + ": the connection timed out");
    }
    // libssh marks a refusing status with SSH_REQUEST_DENIED; a broken connection or a
    // garbled packet is fatal.
    if (m_sftp && connectionUp() && ssh_get_error_code(m_session) == SSH_REQUEST_DENIED) {
        const int status = sftp_get_error(m_sftp);
        throw ESftpError(ESftpError::TKind::Refused, what + ": " + statusText(status), status);
    }
    const std::string reason = m_session ? ssh_get_error(m_session) : "no session";
    m_broken = true;
    throw ESftpError(ESftpError::TKind::Connection,
                     what + ": " + (reason.empty() ? "the connection was lost" : reason));
}

void SftpClient::ChangeDir(const std::string& path) {
    requireConnected();
    const std::string target = resolve(path);
    arm(m_settings.ReplyTimeout);
    char* canonical = sftp_canonicalize_path(m_sftp, target.c_str());
    if (!canonical)
        fail("Cannot change into " + target);
    std::string folder = canonical;
    ssh_string_free_char(canonical);
    Attributes attributes(sftp_stat(m_sftp, folder.c_str()));
    if (!attributes)
        fail("Cannot change into " + folder);
    m_watch.Disarm();
    if (attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
        throw ESftpError(ESftpError::TKind::Refused, folder + " is not a folder",
                         SSH_FX_NO_SUCH_PATH);
    m_workingDir = std::move(folder);
}

std::vector<TFtpListEntry> SftpClient::List(const std::string& folder) {
    requireConnected();
    const std::string path = resolve(folder);
    arm(m_settings.ReplyTimeout);
    sftp_dir dir = sftp_opendir(m_sftp, path.c_str());
    if (!dir)
        fail("Cannot list " + path);
    // Closing waits for the server's answer, under a deadline of its own.
    struct DirClose {
        SftpClient& client;
        sftp_dir dir;
        ~DirClose() {
            client.arm(client.m_settings.ReplyTimeout);
            sftp_closedir(dir);
            client.m_watch.Disarm();
        }
    } close{*this, dir};

    std::vector<TFtpListEntry> entries;
    std::vector<std::size_t> links;
    for (;;) {
        arm(m_settings.ReplyTimeout);
        Attributes attributes(sftp_readdir(m_sftp, dir));
        if (!attributes) {
            if (sftp_dir_eof(dir))
                break;
            fail("Cannot list " + path);
        }
        const std::string name = attributes->name ? attributes->name : "";
        if (name.empty() || name == "." || name == "..")
            continue;
        if (entries.size() >= MaxListingEntries)
            throw ESftpError(ESftpError::TKind::Refused,
                             "The folder " + path + " holds too many entries to list");
        TFtpListEntry entry;
        entry.Name = name;
        entry.IsDirectory = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
        entry.IsSymbolicLink = attributes->type == SSH_FILEXFER_TYPE_SYMLINK;
        if (!entry.IsDirectory && (attributes->flags & SSH_FILEXFER_ATTR_SIZE))
            entry.Size = static_cast<int64_t>(attributes->size);
        if (entry.IsSymbolicLink) {
            entry.Size = -1;
            links.push_back(entries.size());
        }
        entries.push_back(std::move(entry));
    }
    // What the links point to, asked once the listing is complete.
    for (std::size_t index : links) {
        TFtpListEntry& entry = entries[index];
        const std::string linkPath = (path.back() == '/' ? path : path + "/") + entry.Name;
        arm(m_settings.ReplyTimeout);
        if (char* target = sftp_readlink(m_sftp, linkPath.c_str())) {
            entry.LinkTarget = target;
            ssh_string_free_char(target);
        } else if (!connectionUp()) {
            fail("Cannot list " + path);
        }
        Attributes attributes(sftp_stat(m_sftp, linkPath.c_str()));
        if (attributes) {
            entry.IsDirectory = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
            if (!entry.IsDirectory && (attributes->flags & SSH_FILEXFER_ATTR_SIZE))
                entry.Size = static_cast<int64_t>(attributes->size);
        } else if (!connectionUp()) {
            fail("Cannot list " + path);
        }
    }
    m_watch.Disarm();
    return entries;
}

int64_t SftpClient::Size(const std::string& name) {
    requireConnected();
    const std::string path = resolve(name);
    arm(m_settings.ReplyTimeout);
    Attributes attributes(sftp_stat(m_sftp, path.c_str()));
    m_watch.Disarm();
    if (!attributes) {
        if (!m_watch.Aborted() && !m_watch.TimedOut() && connectionUp() &&
            ssh_get_error_code(m_session) == SSH_REQUEST_DENIED)
            return -1;
        fail("Cannot get the size of " + path);
    }
    if (attributes->type == SSH_FILEXFER_TYPE_DIRECTORY ||
        !(attributes->flags & SSH_FILEXFER_ATTR_SIZE))
        return -1;
    return static_cast<int64_t>(attributes->size);
}

void SftpClient::Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork,
                          int64_t offset) {
    requireConnected();
    const std::string path = resolve(name);
    arm(m_settings.ReplyTimeout);
    sftp_file file = sftp_open(m_sftp, path.c_str(), O_RDONLY, 0);
    if (!file)
        fail("Cannot open " + path);
    // Closing waits for the server's answer (and the answers of reads still under way), under
    // a deadline of its own; on a broken connection it returns at once.
    struct FileClose {
        SftpClient& client;
        sftp_file file;
        ~FileClose() {
            client.arm(client.m_settings.ReplyTimeout);
            sftp_close(file);
            client.m_watch.Disarm();
        }
    } close{*this, file};

    struct Read {
        int id;
        uint32_t length;
    };
    std::deque<Read> reads;
    const uint32_t bufferSize = std::clamp(m_settings.ReadSize, MinReadSize, MaxReadSize);
    uint32_t chunk = bufferSize;
    int64_t next = std::max<int64_t>(offset, 0); // where the next read asks from
    int64_t done = 0;
    bool atEnd = false;
    m_buffer.resize(bufferSize);
    for (;;) {
        while (!atEnd && reads.size() < ReadsInFlight) {
            sftp_seek64(file, static_cast<uint64_t>(next));
            const int id = sftp_async_read_begin(file, chunk);
            if (id < 0)
                fail("Cannot read " + path);
            reads.push_back({id, chunk});
            next += chunk;
        }
        if (reads.empty())
            break;
        const Read read = reads.front();
        reads.pop_front();
        const int got =
            sftp_async_read(file, m_buffer.data(), bufferSize, static_cast<uint32_t>(read.id));
        if (got < 0 || m_watch.Aborted())
            fail("Cannot read " + path);
        arm(m_settings.ReplyTimeout); // each chunk restarts the silence allowed
        if (got == 0) {
            // The oldest read is the one right at the bytes delivered so far, so the file
            // ends there. The answers to the later reads are dropped with the file.
            atEnd = true;
            reads.clear();
            continue;
        }
        sink(m_buffer.data(), static_cast<std::size_t>(got));
        done += got;
        if (onWork)
            onWork(done);
        if (static_cast<uint32_t>(got) < read.length) {
            // Fewer bytes than asked: the end of the file, or a server that caps its reads.
            // The reads behind this one asked from the wrong places; their answers are
            // awaited and dropped, and reading goes on from here in chunks of the size the
            // server gave (the next read meets the end of the file if that was it).
            for (const Read& stale : reads) {
                if (sftp_async_read(file, m_buffer.data(), bufferSize,
                                    static_cast<uint32_t>(stale.id)) < 0 ||
                    m_watch.Aborted())
                    fail("Cannot read " + path);
                arm(m_settings.ReplyTimeout);
            }
            reads.clear();
            chunk = std::max(static_cast<uint32_t>(got), MinReadSize);
            next = std::max<int64_t>(offset, 0) + done;
        }
    }
}

void SftpClient::Delete(const std::string& name) {
    requireConnected();
    const std::string path = resolve(name);
    arm(m_settings.ReplyTimeout);
    if (sftp_unlink(m_sftp, path.c_str()) != SSH_OK)
        fail("Cannot delete " + path);
    m_watch.Disarm();
}

std::optional<TDigest> SftpClient::RemoteSha256(const std::string& name) {
    requireConnected();
    const std::string path = resolve(name);
    ssh_channel channel = ssh_channel_new(m_session);
    if (!channel)
        fail("Cannot ask for the checksum of " + path);
    // Freeing an open channel closes it, which sends and so may wait: under a deadline too.
    struct ChannelFree {
        SftpClient& client;
        ssh_channel channel;
        ~ChannelFree() {
            client.arm(client.m_settings.ReplyTimeout);
            ssh_channel_free(channel);
            client.m_watch.Disarm();
        }
    } channelFree{*this, channel};

    // A refused channel or command, or a channel the server ended without a word, leave the
    // session as it was: the server runs no commands for us. Only a failing connection raises.
    const auto noDigest = [&] {
        m_watch.Disarm();
        if (!connectionUp() || m_watch.TimedOut() || m_watch.Aborted())
            fail("Cannot get the checksum of " + path);
        return std::optional<TDigest>();
    };
    arm(m_settings.ReplyTimeout);
    if (ssh_channel_open_session(channel) != SSH_OK)
        return noDigest();
    const std::string command = "sha256sum -- " + shellQuote(path);
    if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK)
        return noDigest();
    ssh_channel_send_eof(channel);

    // The digest comes after the whole file was read on the server. Its exit status is not
    // waited for (not every server sends one): a missing file or tool prints no digest.
    arm(m_settings.DigestTimeout);
    std::string output;
    char buffer[4096];
    while (!ssh_channel_is_eof(channel)) {
        const int n = ssh_channel_read(channel, buffer, sizeof buffer, 0);
        if (n < 0 || m_watch.Aborted())
            return noDigest();
        if (output.size() < MaxCommandOutput)
            output.append(buffer, static_cast<std::size_t>(n));
        // Drain what went to stderr, so that it cannot fill the channel's window.
        while (ssh_channel_poll(channel, 1) > 0 &&
               ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1) > 0) {
        }
    }
    m_watch.Disarm();
    auto hex = parseSha256sum(output);
    if (!hex)
        return std::nullopt;
    return TDigest{TDigestAlgorithm::SHA256, std::move(*hex)};
}

void SftpClient::Disconnect() {
    // Ending the channel and the session sends a little and waits for nothing, but a sending
    // may wait for room: the bound keeps a stuck connection from holding the caller.
    if (m_session)
        arm(std::min(m_settings.ReplyTimeout, milliseconds(2000)));
    if (m_sftp) {
        sftp_free(m_sftp);
        m_sftp = nullptr;
    }
    if (m_session) {
        if (!m_broken && !m_watch.Aborted() && !m_watch.TimedOut() && ssh_is_connected(m_session))
            ssh_disconnect(m_session);
        ssh_free(m_session);
        m_session = nullptr;
    }
    m_watch.Disarm();
    if (m_socket >= 0) {
        m_watch.Detach();
        ::close(m_socket);
        m_socket = -1;
    }
    m_workingDir.clear();
    m_broken = false;
}

std::string SftpClient::FetchHostKeyFingerprint(const std::string& host, uint16_t port,
                                                std::stop_token stop,
                                                std::chrono::milliseconds timeout) {
    TSftpSettings settings;
    settings.Host = host;
    settings.Port = port;
    settings.ConnectTimeout = timeout;
    settings.ReplyTimeout = timeout;
    SftpClient client(std::move(settings));
    std::stop_callback onStop(stop, [&client] { client.Abort(); });
    client.openTransport();
    std::string fingerprint = client.m_hostKey;
    client.Disconnect();
    return fingerprint;
}

} // namespace tlv
