#pragma once

#include <cstdint>

namespace tlv {

enum class TSiteStatus : uint8_t {
    Idle = 0,
    BackupRunning = 1,
    Reserved = 2, // never entered
    Downloading = 3,
    Failed = 4,
    BackupQueued = 5,
    DownloadQueued = 6,
};

// Idle and Failed: the site may be queued, edited or reloaded.
constexpr bool IsNotBusy(TSiteStatus status) {
    return status == TSiteStatus::Idle || status == TSiteStatus::Failed;
}

// The state's name in code ("Idle", "BackupRunning", ...), for machine-readable output. Any
// thread.
const char* StatusName(TSiteStatus status);

} // namespace tlv
