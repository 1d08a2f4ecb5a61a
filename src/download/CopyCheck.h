#pragma once

#include "storage/SiteRecords.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace tlv {

// What became of one part of a recorded local copy since it arrived.
enum class TPartState {
    Ok,         // the size and the SHA-256 recorded on arrival
    Missing,    // no file of that name in the copy's folder (or the folder is gone)
    Truncated,  // shorter than it arrived
    Changed,    // longer than it arrived, or as long with other bytes
    Unreadable, // there, but it could not be read; Reason says why
};

// "ok", "missing", "truncated", "changed", "unreadable": the printed and the JSON form.
const char* PartStateName(TPartState state);

struct TPartCheck {
    std::string FileName;
    TPartState State = TPartState::Ok;
    int64_t RecordedSize = 0;
    int64_t ActualSize = -1; // -1 when the file was not found or could not be examined
    std::string Reason;      // for Unreadable
};

struct TCopyCheck {
    // One entry per part checked, in the copy's order; all of them unless Cancelled.
    std::vector<TPartCheck> Parts;
    bool Cancelled = false; // stopped before every part was checked; the result proves nothing

    bool AllOk() const;
};

// Reads every part of `copy` from disk once, in large chunks, and compares it with what was
// recorded on its arrival. A part shorter or longer than recorded is judged by its size without
// being read. Any thread; the copy's files are only read. A stop requested through `stop` ends
// the check at the next chunk.
TCopyCheck CheckLocalCopy(const TLocalCopy& copy, std::stop_token stop = {});

} // namespace tlv
