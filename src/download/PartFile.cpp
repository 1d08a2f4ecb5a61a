#include "download/PartFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tlv {

namespace {

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Opens `path` for this download alone: created exclusively, or else taken over when nobody
// holds it locked (a run that crashed left it behind), and locked until the descriptor closes.
// `tookOver` tells which. Raises EPartInUse when another download holds it.
int openPartExclusively(const std::string& path, bool& tookOver) {
    // Another round is needed only when the holder let go of the name meanwhile.
    for (int round = 0; round < 3; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool created = fd >= 0;
        if (!created) {
            if (errno != EEXIST)
                throw EInOutError(systemError("Cannot create", path));
            // Not truncated on opening: until the lock is ours, the bytes may be someone's.
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT)
                continue;
            if (fd < 0)
                throw EInOutError(systemError("Cannot open", path));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw EPartInUse(path);
            errno = error;
            throw EInOutError(systemError("Cannot lock", path));
        }
        // The former holder may have renamed or removed the file just before letting go; then
        // the lock is on a file that no longer bears this name.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            if (!created && ::ftruncate(fd, 0) != 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                throw EInOutError(systemError("Cannot write", path));
            }
            tookOver = !created;
            return fd;
        }
        ::close(fd);
    }
    throw EPartInUse(path);
}

} // namespace

TPartFile::TPartFile(std::string finalPath, bool ascii)
    : m_finalPath(std::move(finalPath)), m_partPath(m_finalPath + ".part"), m_ascii(ascii) {
    m_fd = openPartExclusively(m_partPath, m_tookOver);
    // The lock rides on a second descriptor, so that closing the first (which reports late
    // write errors) leaves the part ours until it was renamed or removed.
    m_lockFd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (m_lockFd < 0) {
        const int error = errno;
        ::unlink(m_partPath.c_str());
        ::close(m_fd);
        errno = error;
        throw EInOutError(systemError("Cannot lock", m_partPath));
    }
}

TPartFile::~TPartFile() {
    if (!m_committed) // before the lock goes, or the name might be someone else's by then
        ::unlink(m_partPath.c_str());
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_lockFd);
}

void TPartFile::Write(const char* data, std::size_t size) {
    if (!m_ascii)
        return writeAll(data, size);
    m_converted.clear();
    for (std::size_t i = 0; i < size; ++i) {
        if (m_pendingCR && data[i] != '\n')
            m_converted += '\r';
        m_pendingCR = data[i] == '\r';
        if (!m_pendingCR)
            m_converted += data[i];
    }
    writeAll(m_converted.data(), m_converted.size());
}

void TPartFile::Restart() {
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
        throw EInOutError(systemError("Cannot write", m_partPath));
    m_written = 0;
    m_pendingCR = false;
}

void TPartFile::Read(const DataSink& sink) const {
    std::vector<char> buffer(1024 * 1024);
    for (int64_t offset = 0; offset < m_written;) {
        const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw EInOutError(systemError("Cannot read", m_partPath));
        if (n == 0)
            throw EInOutError(m_partPath + " became shorter while it was being checked");
        sink(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

void TPartFile::Finish(int64_t expectedSize) {
    if (std::exchange(m_pendingCR, false))
        writeAll("\r", 1);
    if (!m_ascii && expectedSize >= 0 && m_written != expectedSize)
        throw EInOutError("Incomplete download: the server announced " +
                          std::to_string(expectedSize) + " bytes, " + std::to_string(m_written) +
                          " arrived");
    if (m_written == 0 && expectedSize < 0)
        throw EInOutError("The server sent no data and told no size for " + m_finalPath +
                          "; an empty file is not kept as a backup part");
}

void TPartFile::Commit() {
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0)
        throw EInOutError(systemError("Cannot write", m_partPath));
    if (::rename(m_partPath.c_str(), m_finalPath.c_str()) != 0)
        throw EInOutError(systemError("Cannot rename the download to", m_finalPath));
    m_committed = true;
}

void TPartFile::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw EInOutError(systemError("Cannot write", m_partPath));
        data += n;
        size -= static_cast<std::size_t>(n);
        m_written += n;
    }
}

} // namespace tlv
