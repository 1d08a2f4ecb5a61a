#include "common/SshServer.h"

#include "common/Sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace tlv::test {

namespace {

constexpr const char* Sshd = "/usr/sbin/sshd";
constexpr const char* SshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* AccountName = "tolvane-sftp-test";
// Outside the test folders, so that every test process finds the same password; /run is
// emptied at boot, after which the next run sets a new one.
constexpr const char* PasswordFile = "/run/tolvane-sftp-test.password";
constexpr const char* AccountLock = "/run/lock/tolvane-sftp-test.lock";

// Runs a command line of fixed programs and quoted paths; its output, or an exception.
std::string run(const std::string& command) {
    // stderr is merged into the pipe so that a failure's message carries the tool's own
    // diagnostics; pclose reports a non-zero exit or a signal as failure.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command + "\n" + output);
    return output;
}

// Wraps the word in single quotes for /bin/sh and turns each inner quote into '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s'.
std::string quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string randomPassword() {
    // 57 letters, with I, O, l, 0 and 1 left out; sizeof counts the terminating zero, hence the
    // -1. A byte of 60 gives 60 % 57 = 3, which is 'D'.
    static constexpr char Letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string password;
    for (int i = 0; i < 24; ++i) {
        const auto byte = static_cast<unsigned char>(random.get());
        password += Letters[byte % (sizeof Letters - 1)];
    }
    return password;
}

// The account and its password, set up once per boot under a lock that test processes
// running side by side share.
std::string ensureAccount() {
    fs::create_directories(fs::path(AccountLock).parent_path());
    // flock blocks until any other test process holding the lock closes its descriptor, so only
    // one process at a time creates the account or sets its password.
    const int lock = ::open(AccountLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + std::string(AccountLock));
    // Closes the descriptor, and with it releases the lock, on every way out, including an
    // exception thrown by run.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    if (!::getpwnam(AccountName))
        run(std::string("useradd --no-create-home --home-dir /nonexistent --shell /bin/sh "
                        "--comment 'Tolvane SFTP tests' ") +
            AccountName);
    // When nothing is read here, a new password is set and then kept in the file.
    std::string password = ReadFileText(PasswordFile);
    if (password.empty()) {
        password = randomPassword();
        // chpasswd reads user:password from stdin; quoting keeps the pair a single shell word
        // whatever the password holds.
        run("echo " + quote(std::string(AccountName) + ":" + password) + " | chpasswd");
        // Mode 0600 leaves the file readable by root alone. It is written only after chpasswd
        // succeeded, so it never holds a password the account lacks.
        const int fd = ::open(PasswordFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size()))
            throw std::runtime_error("cannot keep the test account's password");
        ::close(fd);
    }
    return password;
}

// sshd reads the authorized keys, and serves files, as the account: the test's folders must
// let it pass (mkdtemp makes them private).
void allowPassage(const fs::path& folder) {
    const fs::path temp = fs::temp_directory_path();
    // Adds traverse permission on each folder from `folder` upward, stopping before the temp
    // directory or the filesystem root: for /tmp/abc/x/files, files, x and abc get +x and /tmp is
    // left alone.
    for (fs::path p = folder; p.has_relative_path() && p != temp && p != p.parent_path();
         p = p.parent_path())
        fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

std::vector<int> childrenOf(int parent) {
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
        const std::string stat = ReadFileText(entry.path() / "stat");
        // The last ')' ends the command name, so the state and the parent pid follow it, however
        // the name looks.
        const auto close = stat.rfind(')');
        // A stat with no ')' (for instance a process gone between the listing and the read) is
        // skipped.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

} // namespace

bool SshServer::CanRun() {
    return ::geteuid() == 0 && fs::exists(Sshd) && fs::exists(SshKeygen);
}

const std::string& SshServer::User() {
    static const std::string user = AccountName;
    return user;
}

const std::string& SshServer::Password() {
    // A function-local static: ensureAccount runs once per process, under thread-safe
    // initialisation, and if it throws, the next call tries again.
    static const std::string password = ensureAccount();
    return password;
}

SshServer::SshServer(const fs::path& folder, const Options& options)
    : m_folder(folder), m_root(folder / "files"), m_options(options) {
    Password(); // the account must exist before sshd is told to let it in
    const struct passwd* account = ::getpwnam(AccountName);
    if (!account)
        throw std::runtime_error("the test account is missing");
    fs::create_directories(m_root);
    allowPassage(m_root);
    fs::permissions(m_root, fs::perms(0755));
    if (::chown(m_root.c_str(), account->pw_uid, account->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + m_root.string() + " to the test account");
    // Opening for append creates the file if needed without dropping keys already authorized in
    // this folder.
    std::ofstream(m_folder / "authorized_keys", std::ios::app);
    fs::permissions(m_folder / "authorized_keys", fs::perms(0644));
    // sshd's privilege separation needs its empty folder, which only the package's service
    // would otherwise make.
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", fs::perms(0755));
    makeHostKey();
    // A zero port makes start pick a free port instead of reusing one.
    m_port = 0;
    start();
}

SshServer::~SshServer() {
    DropConnections();
    m_process.reset();
}

void SshServer::makeHostKey() {
    // Each host key gets its own numbered file (host_key_1, host_key_2, ...), so a new key never
    // meets an earlier key's files.
    m_hostKey = m_folder / ("host_key_" + std::to_string(++m_hostKeys));
    run(std::string(SshKeygen) + " -q -t ed25519 -N '' -C tolvane-test -f " +
        quote(m_hostKey.string()));
    // "256 SHA256:... comment (ED25519)"
    std::istringstream line(
        run(std::string(SshKeygen) + " -l -E sha256 -f " + quote(m_hostKey.string() + ".pub")));
    std::string bits;
    // The first word is the key's bit count and the second is the fingerprint.
    line >> bits >> m_fingerprint;
}

void SshServer::start() {
    // Once a port is known (during Restart), every attempt reuses it so that clients find the
    // server at the same address; on a first start, each attempt draws a fresh free port.
    const bool samePort = m_port != 0;
    for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
        const int port = samePort ? m_port : FreeLoopbackPort();
        const fs::path config = m_folder / "sshd_config";
        // The configuration is rewritten on every attempt because the port in it may change.
        std::ofstream out(config, std::ios::trunc);
        out << "ListenAddress 127.0.0.1:" << port << "\n"
            << "HostKey " << m_hostKey.string() << "\n"
            << "PidFile " << (m_folder / "sshd.pid").string() << "\n"
            << "AuthorizedKeysFile " << (m_folder / "authorized_keys").string()
            << "\n"
            // The test folders live under /tmp, which StrictModes would count against them.
            << "StrictModes no\n"
            << "UsePAM no\n"
            << "PasswordAuthentication " << (m_options.AllowPasswords ? "yes" : "no") << "\n"
            << "KbdInteractiveAuthentication no\n"
            << "PubkeyAuthentication yes\n"
            << "PermitRootLogin no\n"
            << "AllowUsers " << AccountName << "\n"
            << "Subsystem sftp internal-sftp -d " << m_root.string() << "\n"
            << (m_options.AllowCommands ? ""
                                        : "ForceCommand internal-sftp -d " + m_root.string() + "\n")
            << "DisableForwarding yes\n"
            << "PermitTTY no\n"
            << "UseDNS no\n"
            << "PrintMotd no\n"
            << "MaxStartups 50\n"
            << "LogLevel VERBOSE\n";
        // Flushes the configuration before sshd reads it.
        out.close();
        // -D keeps sshd in the foreground, so that this process is sshd itself; -e sends its log
        // to stderr, which goes to sshd.log.
        auto process = std::make_unique<PeerProcess>(
            std::vector<std::string>{Sshd, "-D", "-e", "-f", config.string()},
            (m_folder / "sshd.log").string());
        // The attempt counts only if sshd is still alive; a port that answers while sshd has
        // exited is rejected.
        if (WaitForPort(port, std::chrono::seconds(10)) && process->Running()) {
            m_port = port;
            m_process = std::move(process);
        }
    }
    if (!m_process)
        throw std::runtime_error("sshd did not start: " + Log());
}

void SshServer::Restart(bool newHostKey) {
    // Connections are killed before the listener, while they can still be found under its pid.
    DropConnections();
    m_process.reset();
    if (newHostKey)
        makeHostKey();
    start();
}

// Collects every descendant of the listener's children before killing any; killing during the walk
// would reparent orphans away from this tree and hide them. The listener itself is not in the list
// and keeps running.
void SshServer::DropConnections() {
    if (!m_process)
        return;
    // Each connection has its own process tree under the listener, in a session of its own
    // (so the listener's process group does not hold it).
    std::vector<int> pending = childrenOf(m_process->Pid());
    std::vector<int> all;
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        all.push_back(pid);
        for (int child : childrenOf(pid))
            pending.push_back(child);
    }
    for (int pid : all)
        ::kill(pid, SIGKILL);
}

fs::path SshServer::MakeClientKey(const std::string& name, const std::string& passphrase,
                                  bool authorize) {
    const fs::path key = m_folder / name;
    // Old key files are removed first so that ssh-keygen starts from nothing when the name was
    // used before.
    fs::remove(key);
    fs::remove(key.string() + ".pub");
    run(std::string(SshKeygen) + " -q -t ed25519 -C " + quote(name) + " -N " + quote(passphrase) +
        " -f " + quote(key.string()));
    if (authorize)
        std::ofstream(m_folder / "authorized_keys", std::ios::app)
            << ReadFileText(key.string() + ".pub");
    return key;
}

std::string SshServer::Log() const {
    return ReadFileText(m_folder / "sshd.log");
}

SshAgent::SshAgent(const fs::path& folder) : m_socket((folder / "agent.socket").string()) {
    fs::create_directories(folder);
    fs::remove(m_socket);
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", m_socket},
        (folder / "agent.log").string());
    // As with sshd, the wait also ends when the agent dies, and the exists check tells that case
    // apart from a started agent.
    if (!WaitFor([&] { return fs::exists(m_socket) || !m_process->Running(); },
                 std::chrono::seconds(10)) ||
        !fs::exists(m_socket))
        throw std::runtime_error("ssh-agent did not start: " + ReadFileText(folder / "agent.log"));
}

void SshAgent::Add(const fs::path& keyFile) const {
    // SSH_AUTH_SOCK is set for this one command only, pointing ssh-add at this agent rather than
    // any agent in the environment.
    run("SSH_AUTH_SOCK=" + quote(m_socket) + " /usr/bin/ssh-add -q " + quote(keyFile.string()));
}

} // namespace tlv::test
