#pragma once

#include "model/SiteStatus.h"
#include "remote/RemoteRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tlv {

// What a site is doing now; a new or freshly loaded site has these initial values.
struct TKeltroSiteMetadata {
    TSiteStatus Status = TSiteStatus::Idle;
    TKeltroKOVAResponse Response; // the last step report of the backup worker
    std::string LastError;
    int64_t TotalBytes = 0;      // size of the file being downloaded
    int64_t DownloadedBytes = 0; // bytes of that file received so far
    // What went wrong without failing the run (an archive part that could not be deleted on
    // the server after its download); emptied when a run starts.
    std::vector<std::string> Warnings;
};

} // namespace tlv
