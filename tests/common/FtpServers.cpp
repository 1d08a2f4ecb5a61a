/*
 * Starts the test peers as child processes and hands back their ports and transcripts: the Python
 * FTP peers from TOLVANE_PEERS_DIR, a system vsftpd, and an in-process SilentServer that accepts
 * connections but never answers. Each Python peer picks its own port and writes it to a file,
 * which the constructor polls until it is filled or the peer exits. vsftpd is given a free
 * loopback port in a generated config and is tried up to three times. Each server object owns its
 * PeerProcess, and transcripts are read fresh from disk on every call, so callers can poll them
 * while a client works.
 */
#include "common/FtpServers.h"

#include "common/Sandbox.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tlv::test {

namespace {

// The peers pick their own port and publish it in a file once they listen. (No probe
// connection: the scripted server would take it for the first session of its script.)
int waitForPortFile(const fs::path& file, const PeerProcess& process, const fs::path& log) {
    // Polls every 10 ms for up to 15 s. Empty or non-numeric text leaves the port at 0 (atoi
    // yields 0), so the wait goes on.
    int port = 0;
    WaitFor(
        [&] {
            std::string text = ReadFileText(file);
            if (!text.empty())
                port = std::atoi(text.c_str());
            // If the peer exits, the wait ends early, so a peer that dies at start reports its log
            // instead of costing the full 15 s.
            return port > 0 || !process.Running();
        },
        std::chrono::seconds(15), std::chrono::milliseconds(10));
    // A port of 0 or less after the wait means either a timeout or a dead peer; the peer's log
    // goes into the exception.
    if (port <= 0)
        throw std::runtime_error("FTP peer did not start: " + ReadFileText(log));
    return port;
}

// Splits the file at '\n'. getline yields no empty entry after a final newline, so a transcript
// ending in one counts exactly its lines.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

ScriptedFtpServer::ScriptedFtpServer(const fs::path& folder, const std::string& scriptJson)
    : m_folder(folder) {
    fs::create_directories(m_folder);
    const fs::path script = m_folder / "script.json";
    std::ofstream(script, std::ios::trunc) << scriptJson;
    const fs::path portFile = m_folder / "port";
    // The port file is removed first, so a file left in the same folder by an earlier run cannot
    // be read as this peer's port.
    fs::remove(portFile);
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{SystemPython(),
                                 std::string(TOLVANE_PEERS_DIR) + "/scripted_ftp.py", "--script",
                                 script.string(), "--port-file", portFile.string(), "--transcript",
                                 (m_folder / "transcript.txt").string()},
        (m_folder / "server.log").string());
    // The constructor blocks until the script server listens or throws, so a built object always
    // has its port.
    m_port = waitForPortFile(portFile, *m_process, m_folder / "server.log");
}

std::vector<std::string> ScriptedFtpServer::Transcript() const {
    return readLines(m_folder / "transcript.txt");
}

// Re-reads the whole transcript on each poll and returns false if it still has fewer than count
// lines when the timeout ends.
bool ScriptedFtpServer::WaitForCommands(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Transcript().size() >= count; }, timeout);
}

// Same start sequence as the scripted peer; the rate in bytes per second is passed as "--rate".
PyFtpServer::PyFtpServer(const fs::path& folder, const fs::path& root, const std::string& user,
                         const std::string& password, int bytesPerSecond) {
    fs::create_directories(folder);
    fs::create_directories(root);
    const fs::path portFile = folder / "pyftpd.port";
    fs::remove(portFile);
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{
            SystemPython(), std::string(TOLVANE_PEERS_DIR) + "/pyftpd_server.py", "--root",
            root.string(), "--user", user, "--password", password, "--port-file", portFile.string(),
            "--rate", std::to_string(bytesPerSecond)},
        (folder / "pyftpd.log").string());
    m_port = waitForPortFile(portFile, *m_process, folder / "pyftpd.log");
}

DigestFtpServer::DigestFtpServer(const fs::path& folder, const fs::path& root,
                                 const std::string& user, const std::string& password,
                                 const Options& options)
    : m_folder(folder) {
    fs::create_directories(folder);
    fs::create_directories(root);
    const fs::path portFile = folder / "digest.port";
    fs::remove(portFile);
    // The options map to flags: "--no" once for each command in Without, and the boolean flags and
    // "--digest-error" only when they are set or non-empty.
    std::vector<std::string> argv{SystemPython(),
                                  std::string(TOLVANE_PEERS_DIR) + "/digest_ftp.py",
                                  "--root",
                                  root.string(),
                                  "--user",
                                  user,
                                  "--password",
                                  password,
                                  "--port-file",
                                  portFile.string(),
                                  "--transcript",
                                  (folder / "transcript.txt").string(),
                                  "--hash-algorithms",
                                  options.HashAlgorithms,
                                  "--drop-after",
                                  std::to_string(options.DropAfter),
                                  "--drops",
                                  std::to_string(options.Drops)};
    for (const auto& command : options.Without) {
        argv.push_back("--no");
        argv.push_back(command);
    }
    if (options.DropEveryTime)
        argv.push_back("--drop-every-time");
    if (options.Lie)
        argv.push_back("--lie");
    if (!options.DigestError.empty()) {
        argv.push_back("--digest-error");
        argv.push_back(options.DigestError);
    }
    m_process = std::make_unique<PeerProcess>(argv, (folder / "digest.log").string());
    m_port = waitForPortFile(portFile, *m_process, folder / "digest.log");
}

std::vector<std::string> DigestFtpServer::Transcript() const {
    return readLines(m_folder / "transcript.txt");
}

// vsftpd can run here only as root, with an "ftp" account present and the binary at
// /usr/sbin/vsftpd.
bool VsftpdServer::CanRun() {
    return geteuid() == 0 && getpwnam("ftp") && fs::exists("/usr/sbin/vsftpd");
}

VsftpdServer::VsftpdServer(const fs::path& folder, const VsftpdOptions& options)
    : m_folder(folder), m_root(folder / "root") {
    const struct passwd* ftpUser = getpwnam("ftp");
    if (!ftpUser)
        throw std::runtime_error("vsftpd's user \"ftp\" is missing (apt-get install vsftpd)");
    fs::create_directories(m_folder / "empty");
    fs::create_directories(Backups());
    // vsftpd chroots anonymous users into the root, which must not be writable by them.
    fs::permissions(m_root, fs::perms(0755));
    fs::permissions(m_folder / "empty", fs::perms(0755));
    // The backups folder is handed to the ftp account so that anonymous uploads can write there,
    // while the root above it stays 0755.
    if (chown(Backups().c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0)
        throw std::runtime_error("cannot hand the backups folder to vsftpd's user");

    fs::path cert = options.CertFile;
    fs::path key = options.KeyFile;
    // Without a given certificate, a TLS server gets a self-signed RSA 2048 certificate for
    // CN=localhost, valid for two days. The paths are single-quoted for the shell, and a non-zero
    // exit throws.
    if (cert.empty() && options.Tls) {
        cert = m_folder / "cert.pem";
        key = m_folder / "key.pem";
        const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                    "/CN=localhost -keyout '" +
                                    key.string() + "' -out '" + cert.string() +
                                    "' >/dev/null 2>&1";
        if (std::system(openssl.c_str()) != 0)
            throw std::runtime_error("openssl could not make a certificate");
    }

    // Up to three attempts, each on a fresh free port, because another process may bind the chosen
    // port before vsftpd does. A failed attempt leaves m_process null, which keeps the loop going.
    for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
        const int port = FreeLoopbackPort();
        const fs::path config = m_folder / "vsftpd.conf";
        // The config listens on IPv4 loopback only and stays in the foreground (background=NO), so
        // the PeerProcess is the daemon itself. Only anonymous logins are allowed, with writes.
        // TLS is implicit and forced for both login and data, and a rate limit is added only when
        // BytesPerSecond is above 0.
        std::ofstream(config, std::ios::trunc)
            << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
            << "listen_port=" << port << "\n"
            << "background=NO\nseccomp_sandbox=NO\n"
            // Running as root in the tests: an existing unprivileged user and an empty folder
            // of our own stand in for the system's defaults.
            << "nopriv_user=nobody\nsecure_chroot_dir=" << (m_folder / "empty").string() << "\n"
            << "anonymous_enable=YES\nno_anon_password=YES\nftp_username=ftp\n"
            << "anon_root=" << m_root.string() << "\n"
            << "local_enable=NO\nwrite_enable=YES\nanon_other_write_enable=YES\n"
            << "anon_world_readable_only=NO\n"
            << (options.Tls ? "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\n"
                              "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                              "require_ssl_reuse=YES\nrsa_cert_file=" +
                                  cert.string() + "\nrsa_private_key_file=" + key.string() + "\n"
                            : std::string("ssl_enable=NO\n"))
            << "pasv_enable=YES\nport_enable=YES\n"
            << (options.BytesPerSecond > 0
                    ? "anon_max_rate=" + std::to_string(options.BytesPerSecond) + "\n"
                    : std::string())
            << "xferlog_enable=NO\nvsftpd_log_file=" << (m_folder / "vsftpd.log").string() << "\n";
        auto process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/sbin/vsftpd", config.string()},
            (m_folder / "vsftpd.out").string());
        // Both conditions must hold: the port answering alone could be another process, and a
        // vsftpd that already exited must not be kept.
        if (WaitForPort(port, std::chrono::seconds(10)) && process->Running()) {
            m_port = port;
            m_process = std::move(process);
        }
    }
    if (!m_process)
        throw std::runtime_error("vsftpd did not start: " + ReadFileText(m_folder / "vsftpd.out"));
}

void VsftpdServer::DropSessions() const {
    // vsftpd forks a process (or two) per session below its listener: every descendant of it.
    std::vector<int> parents{m_process->Pid()};
    std::vector<int> sessions;
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Only entries whose names are all digits are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // "pid (comm) state ppid ...": the name may hold blanks and brackets of its own.
            const std::string stat = ReadFileText(entry.path() / "stat");
            // The search takes the last ')', since the command name between the brackets may hold
            // brackets of its own. After it come the state field and then the parent pid.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            int ppid = 0;
            fields >> state >> ppid;
            if (ppid == parents[i]) {
                parents.push_back(std::atoi(name.c_str()));
                sessions.push_back(parents.back());
            }
        }
    }
    for (int pid : sessions)
        kill(pid, SIGKILL);
}

// Makes the file readable by all (0644) and owned by the ftp account; it throws if the account is
// missing or chown fails.
void VsftpdServer::Share(const fs::path& file) const {
    const struct passwd* ftpUser = getpwnam("ftp");
    fs::permissions(file, fs::perms(0644));
    if (!ftpUser || chown(file.c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0)
        throw std::runtime_error("cannot share " + file.string() + " with vsftpd");
}

SilentServer::SilentServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left 0, so the kernel picks a free one; getsockname reads it back. Any failure
    // closes the socket and throws.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listener, 8) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (m_listener >= 0)
            close(m_listener);
        throw std::runtime_error("the silent server cannot listen");
    }
    m_port = ntohs(addr.sin_port);
}

// Accepted connections stay open until destruction, so a client stays blocked on them for the
// object's whole life.
SilentServer::~SilentServer() {
    for (int fd : m_connections)
        close(fd);
    close(m_listener);
}

// Waits up to timeout for a pending connection and returns false on timeout or error. The accepted
// socket is kept but never read or written.
bool SilentServer::Accept(std::chrono::milliseconds timeout) {
    pollfd waiting{m_listener, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    m_connections.push_back(fd);
    return true;
}

// Byte i is i mod 251, so bytes run from 0 to 250 and start again at 0 at index 251.
std::string PatternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

} // namespace tlv::test
