#include "download/CopyCheck.h"

#include "core/Text.h"
#include "download/Digest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tlv {

namespace {

// Large enough that a read costs next to nothing beside hashing it, small enough to stay in the
// processor's cache between the read and the hash.
constexpr std::size_t kChunkSize = 1 << 20;

// Closes the descriptor on every way out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Judges one part; `buffer` is shared by the parts of a copy. False when stopped.
bool checkPart(const std::filesystem::path& folder, const TLocalCopyPart& recorded,
               std::vector<char>& buffer, const std::stop_token& stop, TPartCheck& check) {
    check.FileName = recorded.FileName;
    check.RecordedSize = recorded.Size;
    const std::string path = (folder / recorded.FileName).string();
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            check.State = TPartState::Missing;
        } else {
            check.State = TPartState::Unreadable;
            check.Reason = std::strerror(errno);
        }
        return true;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        check.State = TPartState::Unreadable;
        check.Reason = std::strerror(errno);
        return true;
    }
    if (!S_ISREG(info.st_mode)) {
        check.State = TPartState::Unreadable;
        check.Reason = "not a regular file";
        return true;
    }
    check.ActualSize = info.st_size;
    // A size that differs tells enough; reading gigabytes would say nothing more.
    if (check.ActualSize != recorded.Size) {
        check.State =
            check.ActualSize < recorded.Size ? TPartState::Truncated : TPartState::Changed;
        return true;
    }

    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Hasher hasher(TDigestAlgorithm::SHA256);
    int64_t total = 0;
    for (;;) {
        if (stop.stop_requested())
            return false;
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            check.State = TPartState::Unreadable;
            check.Reason = std::strerror(errno);
            return true;
        }
        if (n == 0)
            break;
        hasher.Update(buffer.data(), static_cast<std::size_t>(n));
        total += n;
    }
    // Something else may be writing the file while it is read.
    check.ActualSize = total;
    if (total != recorded.Size)
        check.State = total < recorded.Size ? TPartState::Truncated : TPartState::Changed;
    else if (hasher.FinishHex() != ToLowerAscii(recorded.SHA256))
        check.State = TPartState::Changed;
    else
        check.State = TPartState::Ok;
    return true;
}

} // namespace

const char* PartStateName(TPartState state) {
    switch (state) {
    case TPartState::Ok:
        return "ok";
    case TPartState::Missing:
        return "missing";
    case TPartState::Truncated:
        return "truncated";
    case TPartState::Changed:
        return "changed";
    case TPartState::Unreadable:
        break;
    }
    return "unreadable";
}

bool TCopyCheck::AllOk() const {
    if (Cancelled)
        return false;
    for (const TPartCheck& part : Parts)
        if (part.State != TPartState::Ok)
            return false;
    return true;
}

TCopyCheck CheckLocalCopy(const TLocalCopy& copy, std::stop_token stop) {
    TCopyCheck result;
    std::vector<char> buffer(kChunkSize);
    const std::filesystem::path folder(copy.Folder);
    for (const TLocalCopyPart& part : copy.Parts) {
        TPartCheck check;
        if (!checkPart(folder, part, buffer, stop, check)) {
            result.Cancelled = true;
            break;
        }
        result.Parts.push_back(std::move(check));
    }
    return result;
}

} // namespace tlv
