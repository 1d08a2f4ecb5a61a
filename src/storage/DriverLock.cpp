#include "storage/DriverLock.h"

#include "core/Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace tlv {

namespace {

// What the holder wrote: "<pid>\n<program>\n". Empty while the holder is between taking the
// lock and writing it.
std::string readHolder(int fd) {
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return {};
    const std::vector<std::string> lines =
        Split(std::string_view(buffer, static_cast<size_t>(n)), '\n');
    if (lines.size() < 2 || Trim(lines[0]).empty())
        return {};
    return std::string(Trim(lines[1])) + ", pid " + std::string(Trim(lines[0]));
}

} // namespace

TDriverLock::TDriverLock(const std::string& databaseFile, const std::string& program) {
    const std::string path = LockFilePath(databaseFile);
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw EInOutError("Cannot open the lock file \"" + path + "\" : " + std::strerror(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = readHolder(m_fd);
        ::close(m_fd);
        if (error != EWOULDBLOCK)
            throw EInOutError("Cannot lock \"" + path + "\" : " + std::strerror(error));
        throw EDriverLockHeld("Another Tolvane process (" +
                              (holder.empty() ? std::string("pid unknown") : holder) +
                              ") is driving backups for this database; wait until it has "
                              "ended or stop it first");
    }
    // The file is never removed: a process that unlinked it could let two others lock two
    // different files of the same name.
    const std::string holder = std::to_string(::getpid()) + "\n" + program + "\n";
    if (::ftruncate(m_fd, 0) != 0 ||
        ::pwrite(m_fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
        // The lock holds all the same; only the refusal message of another process is poorer.
    }
}

TDriverLock::~TDriverLock() {
    if (m_fd >= 0)
        ::close(m_fd); // drops the lock
}

} // namespace tlv
