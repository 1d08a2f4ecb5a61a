#pragma once

#include "model/SiteDefinition.h"
#include "model/SiteStatus.h"
#include "remote/RemoteRecords.h"
#include "sites/SiteErrors.h"
#include "sites/SiteMetadata.h"
#include "sites/SiteObserver.h"
#include "storage/SiteRecords.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlv {

class IUIDispatcher;
class TSQLiteDatabase;
class TBackupThread;
class TFTPThread;
class TKeltroSiteManager;

// Creates the workers a site runs. The real one makes real workers; tests put in one that fails
// to show what a site does when a worker cannot be created.
class IWorkerFactory {
public:
    virtual ~IWorkerFactory() = default;
    virtual std::unique_ptr<TBackupThread> CreateBackupThread(IUIDispatcher& ui) = 0;
    virtual std::unique_ptr<TFTPThread>
    CreateDownloadThread(IUIDispatcher& ui, int32_t siteID, bool logMode,
                         const TKeltroBackupFilenames& names) = 0;
};

// One site: its stored definition and what it is doing now. The manager that holds it owns it.
// UI thread only: workers get a copy of the definition and reach the site through the
// dispatcher.
class TKeltroSite {
public:
    // A new site with an empty definition (SiteID 0). The caller appends it to the manager.
    explicit TKeltroSite(TKeltroSiteManager& manager);
    ~TKeltroSite();
    TKeltroSite(const TKeltroSite&) = delete;
    TKeltroSite& operator=(const TKeltroSite&) = delete;

    const TKeltroSiteDefinition& Definition() const { return m_definition; }
    const TKeltroSiteMetadata& Metadata() const { return m_metadata; }
    TKeltroSiteManager& Manager() const { return m_manager; }

    // Idle or Failed: the site may be queued, edited or reloaded.
    bool IsNotBusy() const { return tlv::IsNotBusy(m_metadata.Status); }

    // Fills the definition from the Sites row of `siteID` and resets the run-time state.
    // Raises ESiteIDNotFound when there is no such row.
    void LoadFromDatabase(int32_t siteID);

    // Updates the site's row, or inserts a new one when the site was never stored and takes the
    // row id SQLite gave it as its SiteID. An update writes only the fields changed in this
    // process since the row was loaded or last saved: every other field keeps what another
    // process stored meanwhile, and the definition takes those values over. A row deleted
    // meanwhile stays deleted. Runs in its own write transaction unless one is open.
    void Save();

    // Deletes the site's row (when it was stored) and removes the site from its manager, which
    // announces the removal and then releases it: the caller must not touch the site afterwards
    // (unless the manager never held it). Callers delete idle or failed sites only.
    void Delete();

    // Replaces the whole definition, SiteID included, without saving it, and tells the
    // observers. Raises EKTAlreadyRunning, leaving the site unchanged, unless the site is idle
    // or failed.
    void SetDefinition(const TKeltroSiteDefinition& definition);

    // Changes the activity state without telling anyone (tests put a site in a state with it);
    // NotifyObservers does that.
    void SetStatus(TSiteStatus status) { m_metadata.Status = status; }

    // ---- Activity ----------------------------------------------------------------------------
    // Workers report through the process's UI dispatcher (UIDispatcher()).

    // Called by anyone but the backup queue: queues the site (raises EKTAlreadyRunning when it
    // is busy). Called by the backup queue (caller == &BackupQueue()): runs the backup.
    void StartBackup(const void* caller);
    // The same for downloads and the download queue.
    void StartDownload(const void* caller);
    void AbortBackup();
    void AbortDownload();

    // The archive names a download fetches (the backup administration sets them for an older
    // backup before it queues a download).
    void SetBackupFilename(const std::string& name);
    void SetBackupFilenames(const TKeltroBackupFilenames& names);
    const std::string& BackupFilename() const { return m_backupFilename; }
    const TKeltroBackupFilenames& BackupFilenames() const { return m_backupFilenames; }
    // True while the next download fetches the server's log instead of the archive.
    bool LogDownload() const { return m_logDownload; }

    // Zeroes the download byte counts and tells the observers.
    void ResetProgress();

    // Lines of the form "[dd/mm hh:nn:ss] message", oldest first. Bounded (kMaxLogLines,
    // kMaxLogBytes): once lines had to go, the first line says how many earlier ones were
    // dropped, so that a backup the server never finishes cannot eat the memory. A site that
    // never logged a line hands out one shared empty log: a reference to it does not see the
    // site's first line.
    const std::deque<std::string>& Log() const;
    // Lines added since the log was last emptied, dropped ones included, and how many of them
    // were dropped: line number n (counting from 0) is Log()[Log().size() - (LogLineCount() - n)]
    // from LogDroppedLines() on.
    uint64_t LogLineCount() const { return m_logLineCount; }
    uint64_t LogDroppedLines() const { return m_droppedLogLines; }
    // Both tell the observers (LogLineAdded, LogCleared), not through SiteChanged.
    void AddLogLine(const std::string& message);
    void ClearLog();

    static constexpr size_t kMaxLogLines = 10000;
    static constexpr size_t kMaxLogBytes = 8 * 1024 * 1024;

    // The workers of the current or last runs; null when none was made. A worker may still be
    // winding down after the site turned Idle.
    TBackupThread* BackupWorker() const { return m_backupWorker.get(); }
    TFTPThread* DownloadWorker() const { return m_downloadWorker.get(); }

    // Program end: asks running workers to stop and leaves them to end on their own; no event
    // reaches this site any more. ShutdownEngine collects them once the dispatcher has shut
    // down. Deleting a site instead waits for its workers, delivering their last events.
    void AbandonWorkers();

    // Replaces the factory behind every site's workers; null restores the real one.
    static void SetWorkerFactory(IWorkerFactory* factory);

    // Registers `observer` unless it already is; the site does not own it.
    void AddObserver(ISiteObserver& observer);
    void RemoveObserver(ISiteObserver& observer);
    // Tells every observer registered when it starts, each exactly once and in registration
    // order, even when one of them unregisters itself or another while being told.
    void NotifyObservers();

private:
    // SaveAll writes every site in one transaction and lets them adopt what they wrote once it
    // has committed.
    friend class TKeltroSiteManager;
    // Writes the row inside the open transaction; returns the definition as stored, which the
    // site takes over (adoptSaved) only once the transaction has committed.
    TKeltroSiteDefinition writeRow(TSQLiteDatabase& db) const;
    void adoptSaved(const TKeltroSiteDefinition& saved);
    // Calls `tell` on every observer as NotifyObservers does.
    template <typename Tell> void tellObservers(Tell tell);

    // Worker events, run on the UI thread.
    void workerLog(const std::string& message) { AddLogLine(message); }
    void backupStep(const TKeltroKOVAResponse& report, const std::string& errorText);
    void backupFinished();
    void backupFilenameReceived(const std::string& name);
    void backupPartsReceived(const TKeltroBackupFilenames& names);
    void downloadFailure(const std::string& message);
    void downloadProgress(int64_t done, int64_t size);
    void downloadComplete();

    void runBackup();
    // The option "MaxBackupRunTime" in seconds, "0" for no limit; read as each backup starts.
    std::chrono::seconds maxBackupRunTime();
    void runDownload();
    void recordLastBackup();
    void recordLastBackupOnAbort();
    // A worker event whose handling raised `message`: the run ends Failed instead of leaving
    // the site in a state no event will ever change.
    void eventFailed(bool backupEvent, const std::string& message);
    // Binds a worker event to a handler that runs only while the site lives and whose errors
    // end the run (eventFailed).
    template <typename Handler> auto guarded(bool backupEvent, Handler handler);
    void queueLogDownloadAfterFailure();
    // Run history: a run of `kind` begins now; it ends once, with the first end reported. An
    // end is written to the run history (unless `record` is false: the database just failed)
    // and told to the observers.
    void beginRun(TRunKind kind);
    void endRun(TRunOutcome outcome, const std::string& error, bool record = true);
    // Records the copy a completed download left, from the worker's verified parts.
    void recordCopy(const TFTPThread& worker);
    // Waits, delivering its events, until a winding-down worker has ended, then lets it go.
    template <typename Worker> void retireWorker(std::unique_ptr<Worker>& worker);

    TKeltroSiteManager& m_manager;
    TKeltroSiteDefinition m_definition;
    // The row as this process last read or wrote it, its fields' stored forms packed into one
    // text (empty before the first): what Save compares against to tell its own changes from
    // another process's.
    std::string m_stored;
    TKeltroSiteMetadata m_metadata;
    std::vector<ISiteObserver*> m_observers;

    std::unique_ptr<TBackupThread> m_backupWorker;
    std::unique_ptr<TFTPThread> m_downloadWorker;
    std::string m_backupFilename;
    TKeltroBackupFilenames m_backupFilenames;
    bool m_logDownload = false;
    // The run under way, for the run history.
    std::optional<TRunRecord> m_run;
    // Made with the first line: an empty deque already holds a map and a 512-byte node, which
    // thousands of idle sites would pay for.
    std::unique_ptr<std::deque<std::string>> m_log;
    uint64_t m_logLineCount = 0;
    size_t m_logBytes = 0;
    uint64_t m_droppedLogLines = 0; // while above 0, the log's first line says how many
    // Events of workers check this before they touch the site; it goes with the site.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

template <typename Tell> void TKeltroSite::tellObservers(Tell tell) {
    // A copy, because an observer may unregister itself (the queues do) while being told.
    const std::vector<ISiteObserver*> observers = m_observers;
    for (ISiteObserver* observer : observers)
        tell(*observer);
}

// Program end, after the UI dispatcher has shut down: joins the workers abandoned by sites.
// Front ends call ShutdownEngine, which runs it at the right moment.
void JoinAbandonedWorkers();

} // namespace tlv
