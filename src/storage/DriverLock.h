#pragma once

#include "core/Exceptions.h"

#include <string>

namespace tlv {

// Another process drives backups and downloads of the same database.
class EDriverLockHeld : public Exception {
    using Exception::Exception;
};

// The right to drive backups and downloads of one database, held by at most one process at a
// time: two drivers would start overlapping backups of a site on its server and write the same
// archive files. A lock on "<database file>.lock" that the system drops when the process ends,
// however it ends; the file names the holder (pid and program) for the refusal message.
// Front ends that only read or edit sites do not take it.
class TDriverLock {
public:
    // Takes the lock for `databaseFile` at once or raises EDriverLockHeld naming its holder
    // (EInOutError when the lock file cannot be opened). `program` names this process in
    // another one's refusal, e.g. "tolvane-cli run".
    TDriverLock(const std::string& databaseFile, const std::string& program);
    ~TDriverLock();
    TDriverLock(const TDriverLock&) = delete;
    TDriverLock& operator=(const TDriverLock&) = delete;

    static std::string LockFilePath(const std::string& databaseFile) {
        return databaseFile + ".lock";
    }

private:
    int m_fd = -1;
};

} // namespace tlv
