#pragma once

#include <cstdint>
#include <string>

namespace tlv {

class TKeltroSite;
struct TLocalCopy;
struct TRunRecord;
enum class TRunKind;

// Told about every change of a site that can be seen. The main window and the queues implement
// it. Called on the UI thread only.
class ISiteObserver {
public:
    virtual ~ISiteObserver() = default;
    // The state, step report, error, download progress, warnings or definition (LastBackup
    // included) changed.
    virtual void SiteChanged(TKeltroSite& site) = 0;

    // A backup logs every request and reply, so lines come far more often than changes. They
    // have a road of their own, which an observer that follows only the state (the queues)
    // leaves at these empty defaults and so pays nothing for.
    // A line was appended to the log: `line` as stored, time stamp included, valid until the
    // log changes again.
    virtual void LogLineAdded(TKeltroSite& /*site*/, const std::string& /*line*/) {}
    // The log was emptied: a new backup run begins.
    virtual void LogCleared(TKeltroSite& /*site*/) {}

    // A backup run, or the download of a backup's archive, began (the server's log fetched after
    // a failure is no run of its own).
    virtual void RunStarted(TKeltroSite& /*site*/, TRunKind /*kind*/) {}
    // That run ended: `run` as written to the run history (RunID 0 when it could not be written).
    virtual void RunEnded(TKeltroSite& /*site*/, const TRunRecord& /*run*/) {}
    // A download completed whole and its copy was recorded.
    virtual void CopyRecorded(TKeltroSite& /*site*/, const TLocalCopy& /*copy*/) {}
};

// Follows the site manager's list: registered once on the manager, it is also registered on
// every site the manager holds now or takes in later, so it hears every site's changes without
// registering per site. A list model maps the calls onto its row insertions, removals, resets
// and data changes. An observer must not change the list while being told of a change to it.
// Called on the UI thread only.
class ISiteListObserver : public ISiteObserver {
public:
    // The site was appended at `index`.
    virtual void SiteAdded(TKeltroSite& /*site*/, int /*index*/) {}
    // The site at `index` is about to leave the list; it is still there and intact.
    virtual void SiteAboutToBeRemoved(TKeltroSite& /*site*/, int /*index*/) {}
    // The site has left the list. It is released afterwards and tells nobody of this list's
    // observers anything more, even while it waits for a winding-down worker.
    virtual void SiteRemoved(int32_t /*siteID*/, int /*index*/) {}
    // Every site is about to be replaced (Reload); the list is still as it was.
    virtual void ListAboutToBeReset() {}
    // The list holds its new sites, each already observed.
    virtual void ListReset() {}
};

} // namespace tlv
