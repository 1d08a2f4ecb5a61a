/*
 * Maps a site status to its enumerator's name, for output that programs read.
 */
#include "model/SiteStatus.h"

namespace tlv {

const char* StatusName(TSiteStatus status) {
    switch (status) {
    case TSiteStatus::Idle:
        return "Idle";
    case TSiteStatus::BackupRunning:
        return "BackupRunning";
    case TSiteStatus::Reserved:
        return "Reserved";
    case TSiteStatus::Downloading:
        return "Downloading";
    case TSiteStatus::Failed:
        return "Failed";
    case TSiteStatus::BackupQueued:
        return "BackupQueued";
    case TSiteStatus::DownloadQueued:
        return "DownloadQueued";
    }
    // A number cast into the enumeration outside its seven values reaches this line and reads as
    // Unknown.
    return "Unknown";
}

} // namespace tlv
