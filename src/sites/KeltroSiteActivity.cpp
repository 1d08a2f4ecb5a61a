// The run-time half of a site: queueing, running the backup and download workers, their events,
// aborting, and the site's log.

#include "core/Convert.h"
#include "core/Dispatcher.h"
#include "core/Text.h"
#include "core/UnixTime.h"
#include "download/FTPThread.h"
#include "download/FtpsCertificate.h"
#include "download/SftpSiteSettings.h"
#include "remote/BackupThread.h"
#include "sites/KeltroSite.h"
#include "sites/Queues.h"
#include "sites/Retention.h"
#include "storage/DatabaseConnection.h"
#include "storage/Options.h"
#include "storage/SQLite.h"

#include <chrono>
#include <filesystem>
#include <mutex>

namespace tlv {

namespace {

class TRealWorkerFactory : public IWorkerFactory {
public:
    std::unique_ptr<TBackupThread> CreateBackupThread(IUIDispatcher& ui) override {
        return std::make_unique<TBackupThread>(ui);
    }
    std::unique_ptr<TFTPThread> CreateDownloadThread(IUIDispatcher& ui, int32_t siteID,
                                                     bool logMode,
                                                     const TKeltroBackupFilenames& names) override {
        return std::make_unique<TFTPThread>(ui, siteID, logMode, names);
    }
};

TRealWorkerFactory g_realFactory;
IWorkerFactory* g_factory = &g_realFactory;

// Workers left running by sites released at program end, joined once nothing waits on the UI.
std::mutex g_abandonedMutex;
std::vector<std::unique_ptr<TBackupThread>> g_abandonedBackups;
std::vector<std::unique_ptr<TFTPThread>> g_abandonedDownloads;

} // namespace

void TKeltroSite::SetWorkerFactory(IWorkerFactory* factory) {
    g_factory = factory ? factory : &g_realFactory;
}

TKeltroSite::~TKeltroSite() {
    // A deleted site waits for a winding-down worker, its last events still delivered here.
    retireWorker(m_backupWorker);
    retireWorker(m_downloadWorker);
    m_alive.reset();
    BackupQueue().Forget(*this);
    DownloadQueue().Forget(*this);
}

template <typename Worker> void TKeltroSite::retireWorker(std::unique_ptr<Worker>& worker) {
    if (!worker)
        return;
    if (worker->Started() && !worker->Ended())
        UIDispatcher().WaitFor([&] { return worker->Ended(); }, std::chrono::hours(24 * 365));
    worker.reset(); // joins the thread, which has ended
}

void TKeltroSite::AbandonWorkers() {
    m_alive.reset(); // from now on no event reaches this site
    std::lock_guard lock(g_abandonedMutex);
    if (m_backupWorker) {
        m_backupWorker->Terminate();
        g_abandonedBackups.push_back(std::move(m_backupWorker));
    }
    if (m_downloadWorker) {
        m_downloadWorker->AbortDownload();
        g_abandonedDownloads.push_back(std::move(m_downloadWorker));
    }
}

void JoinAbandonedWorkers() {
    std::lock_guard lock(g_abandonedMutex);
    g_abandonedBackups.clear();
    g_abandonedDownloads.clear();
}

template <typename Handler> auto TKeltroSite::guarded(bool backupEvent, Handler handler) {
    return [this, weak = std::weak_ptr<bool>(m_alive), backupEvent, handler](const auto&... args) {
        if (weak.expired())
            return;
        try {
            handler(args...);
        } catch (const std::exception& e) {
            eventFailed(backupEvent, e.what());
        }
    };
}

void TKeltroSite::eventFailed(bool backupEvent, const std::string& message) {
    // Typically the database stayed locked by another process beyond the busy time-out while
    // the end of a run was being recorded. Nothing is written here: that could fail again.
    m_metadata.LastError = message;
    m_metadata.Status = TSiteStatus::Failed;
    AddLogLine((backupEvent ? "Backup error: " : "Download failed: ") + message);
    if (backupEvent && m_backupWorker && !m_backupWorker->Ended())
        m_backupWorker->Terminate();
    if (!backupEvent && m_downloadWorker && !m_downloadWorker->Ended())
        m_downloadWorker->AbortDownload();
    try {
        endRun(TRunOutcome::Failure, message, false);
        NotifyObservers();
    } catch (const std::exception& e) {
        // An observer failing in turn (a queue whose limit does not read) has had its say in
        // the log; the site's state is settled either way.
        AddLogLine(e.what());
    }
}

// ---- Log ---------------------------------------------------------------------------------------

const std::deque<std::string>& TKeltroSite::Log() const {
    static const std::deque<std::string> never;
    return m_log ? *m_log : never;
}

void TKeltroSite::AddLogLine(const std::string& message) {
    if (!m_log)
        m_log = std::make_unique<std::deque<std::string>>();
    std::deque<std::string>& log = *m_log;
    log.push_back("[" + TDateTime::Now().ToLogStamp() + "] " + message);
    m_logBytes += log.back().size();
    ++m_logLineCount;
    // Room kept for the line that counts the dropped ones, which is written last.
    constexpr size_t kMarkerBytes = 64;
    auto over = [&] {
        return log.size() > kMaxLogLines || m_logBytes + kMarkerBytes > kMaxLogBytes;
    };
    const size_t oldest = m_droppedLogLines > 0 ? 1 : 0; // the first line that may go
    if (over() && log.size() >= oldest + 2) {            // the newest line always stays
        if (oldest == 0)
            log.emplace_front();
        // Erasing next to the front of a deque moves one element: each dropped line costs O(1).
        while (over() && log.size() > 2) {
            m_logBytes -= log[1].size();
            log.erase(log.begin() + 1);
            ++m_droppedLogLines;
        }
        m_logBytes -= log.front().size();
        log.front() = "[" + TDateTime::Now().ToLogStamp() + "] ... " +
                      std::to_string(m_droppedLogLines) + " earlier lines dropped";
        m_logBytes += log.front().size();
    }
    tellObservers([&](ISiteObserver& observer) { observer.LogLineAdded(*this, log.back()); });
}

void TKeltroSite::ClearLog() {
    // Emptied, not released: a reference from Log() stays good.
    if (m_log)
        m_log->clear();
    m_logLineCount = 0;
    m_logBytes = 0;
    m_droppedLogLines = 0;
    tellObservers([this](ISiteObserver& observer) { observer.LogCleared(*this); });
}

void TKeltroSite::SetBackupFilename(const std::string& name) {
    m_backupFilename = name;
    m_backupFilenames = {name};
}

void TKeltroSite::SetBackupFilenames(const TKeltroBackupFilenames& names) {
    m_backupFilenames = names;
}

void TKeltroSite::ResetProgress() {
    m_metadata.TotalBytes = 0;
    m_metadata.DownloadedBytes = 0;
    NotifyObservers();
}

// ---- Queueing and running ----------------------------------------------------------------------

void TKeltroSite::StartBackup(const void* caller) {
    if (caller == &BackupQueue()) {
        runBackup();
        return;
    }
    if (!IsNotBusy())
        throw EKTAlreadyRunning();
    m_metadata.Status = TSiteStatus::BackupQueued;
    // Told before the queue may start the run, so the observers see the states in order.
    NotifyObservers();
    BackupQueue().Enqueue(*this);
}

void TKeltroSite::StartDownload(const void* caller) {
    if (caller == &DownloadQueue()) {
        runDownload();
        return;
    }
    if (!IsNotBusy())
        throw EKTAlreadyRunning();
    m_metadata.Status = TSiteStatus::DownloadQueued;
    NotifyObservers();
    DownloadQueue().Enqueue(*this);
}

std::chrono::seconds TKeltroSite::maxBackupRunTime() {
    constexpr int kDefaultSeconds = 12 * 60 * 60;
    const std::string text = TOptionsRegistry::Instance().ReadOption(
        "MaxBackupRunTime", std::to_string(kDefaultSeconds));
    int seconds = 0;
    // Unlike a queue limit that does not read, which stops the queue, a limit that does not
    // read must not cost the backups their safety net: the default applies, and the log says so.
    if (!TryStrToInt(text, seconds) || seconds < 0) {
        AddLogLine("The option MaxBackupRunTime is not a number of seconds (\"" + text +
                   "\"); using " + std::to_string(kDefaultSeconds));
        seconds = kDefaultSeconds;
    }
    return std::chrono::seconds(seconds);
}

void TKeltroSite::runBackup() {
    // A worker made by an earlier run that failed before starting it gets its start now.
    if (m_backupWorker && !m_backupWorker->Started()) {
        m_metadata.Status = TSiteStatus::BackupRunning;
        NotifyObservers();
        try {
            m_backupWorker->Start();
            return;
        } catch (const std::exception&) {
            m_backupWorker.reset();
        }
    }
    retireWorker(m_backupWorker);

    ClearLog();
    m_metadata.Warnings.clear();
    AddLogLine(std::string(80, '-'));
    AddLogLine("Keltro Remote is starting a new backup");
    beginRun(TRunKind::Backup);
    try {
        m_backupFilename.clear();
        m_logDownload = false;
        AddLogLine("Creating new backup thread");
        m_backupWorker = g_factory->CreateBackupThread(UIDispatcher());
        TBackupThread& worker = *m_backupWorker;
        worker.OnLog = guarded(true, [this](const std::string& line) { workerLog(line); });
        worker.LoadSiteDefinition(m_definition);
        worker.SetMaxRunTime(maxBackupRunTime());
        worker.OnStep =
            guarded(true, [this](const TKeltroKOVAResponse& report, const std::string& error,
                                 int32_t) { backupStep(report, error); });
        worker.OnFinished = guarded(true, [this](int32_t) { backupFinished(); });
        worker.OnFilename = guarded(
            true, [this](int32_t, const std::string& name) { backupFilenameReceived(name); });
        worker.OnParts = guarded(true, [this](int32_t, const TKeltroBackupFilenames& names) {
            backupPartsReceived(names);
        });
        m_metadata.Status = TSiteStatus::BackupRunning;
        NotifyObservers();
        AddLogLine("Running backup thread");
        worker.Start();
    } catch (const std::exception& e) {
        m_metadata.Status = TSiteStatus::Failed;
        m_metadata.Response.Error = e.what();
        m_metadata.LastError = e.what();
        AddLogLine("Backup failure:");
        AddLogLine(e.what());
        endRun(TRunOutcome::Failure, e.what());
        NotifyObservers();
    }
}

void TKeltroSite::runDownload() {
    try {
        retireWorker(m_downloadWorker);
        m_metadata.Warnings.clear();
        if (!m_logDownload)
            beginRun(TRunKind::Download);
        // An empty folder would resolve to the program's folder or the file system's root.
        if (Trim(m_definition.DownloadDirectory).empty())
            throw Exception("No download folder is set for this site");
        AddLogLine("Creating new download thread");
        const TKeltroBackupFilenames names =
            m_logDownload ? TKeltroBackupFilenames{m_backupFilename} : m_backupFilenames;
        m_downloadWorker = g_factory->CreateDownloadThread(UIDispatcher(), m_definition.SiteID,
                                                           m_logDownload, names);
        TFTPThread& worker = *m_downloadWorker;
        worker.OnLog = guarded(false, [this](const std::string& line) { workerLog(line); });
        worker.OnFailure = guarded(
            false, [this](int32_t, const std::string& message) { downloadFailure(message); });
        worker.OnProgress = guarded(
            false, [this](int32_t, int64_t done, int64_t size) { downloadProgress(done, size); });
        worker.OnComplete = guarded(false, [this](int32_t) { downloadComplete(); });
        worker.LoadSiteDefinition(m_definition,
                                  ReadFtpsTrust(DatabaseConnection(), m_definition.SiteID),
                                  ReadSftpSiteSettings(DatabaseConnection(), m_definition.SiteID));
        m_metadata.Status = TSiteStatus::Downloading;
        NotifyObservers();
        AddLogLine("Running download thread");
        worker.Start();
    } catch (const std::exception& e) {
        m_metadata.Status = TSiteStatus::Failed;
        m_metadata.Response.Error = e.what();
        m_metadata.LastError = e.what();
        AddLogLine("Download failed: " + std::string(e.what()));
        endRun(TRunOutcome::Failure, e.what());
        NotifyObservers();
    }
}

// ---- Backup events -----------------------------------------------------------------------------

void TKeltroSite::backupStep(const TKeltroKOVAResponse& report, const std::string& errorText) {
    m_metadata.Response = report;
    if (errorText.empty() && report.Error.empty()) {
        AddLogLine("Got backup progress signal");
        m_metadata.LastError.clear();
        const bool stopping = m_backupWorker && m_backupWorker->Terminated();
        m_metadata.Status = stopping ? TSiteStatus::Idle : TSiteStatus::BackupRunning;
        NotifyObservers();
        return;
    }
    m_metadata.LastError = report.Error.empty() ? errorText : report.Error;
    m_metadata.Status = TSiteStatus::Failed;
    AddLogLine("Backup error: " + m_metadata.LastError);
    recordLastBackup();
    endRun(TRunOutcome::Failure, m_metadata.LastError);
    NotifyObservers();
    queueLogDownloadAfterFailure();
}

// A user who asked for the log on failure gets the server's log beside the archives; the site
// stays Failed with the backup's error once the log has arrived.
void TKeltroSite::queueLogDownloadAfterFailure() {
    if (!m_definition.DownloadLogOnFailure || m_definition.FTPHost.empty() || !IsNotBusy())
        return;
    AddLogLine("Enqueueing the backup log for download");
    m_logDownload = true;
    // The log is saved as <archive name>.log beside the archives; before the server named the
    // archive it is plain "keltro.log".
    if (m_backupFilename.empty())
        m_backupFilename = "keltro";
    StartDownload(nullptr);
}

void TKeltroSite::backupFinished() {
    AddLogLine("Backup has finished successfully");
    recordLastBackup();
    m_metadata.Status = TSiteStatus::Idle;
    endRun(TRunOutcome::Success, {});
    NotifyObservers();
    if (m_definition.DownloadWhenDone) {
        AddLogLine("Enqueueing for download");
        StartDownload(nullptr);
    }
}

void TKeltroSite::backupFilenameReceived(const std::string& name) {
    AddLogLine("Got backup filename: " + name);
    SetBackupFilename(name);
}

void TKeltroSite::backupPartsReceived(const TKeltroBackupFilenames& names) {
    AddLogLine("Got multipart backup filenames (" + std::to_string(names.size()) + " items).");
    m_backupFilenames = names;
}

// ---- Download events ---------------------------------------------------------------------------

void TKeltroSite::downloadProgress(int64_t done, int64_t size) {
    AddLogLine("Got download progress signal: " + std::to_string(done) + " / " +
               std::to_string(size) + " bytes");
    m_metadata.Status = TSiteStatus::Downloading;
    m_metadata.DownloadedBytes = done;
    m_metadata.TotalBytes = size;
    if (m_downloadWorker && m_downloadWorker->Aborted())
        m_metadata.Status = TSiteStatus::Idle;
    NotifyObservers();
}

void TKeltroSite::downloadFailure(const std::string& message) {
    AddLogLine("Download failed: " + message);
    // The log fetched after a failed backup must not replace the backup's own error.
    if (!(m_logDownload && !m_metadata.LastError.empty()))
        m_metadata.LastError = message;
    m_metadata.Status = TSiteStatus::Failed;
    endRun(TRunOutcome::Failure, message);
    NotifyObservers();
}

void TKeltroSite::downloadComplete() {
    AddLogLine("Download is now complete");
    if (m_downloadWorker) {
        m_metadata.Warnings = m_downloadWorker->Warnings();
        if (!m_logDownload)
            recordCopy(*m_downloadWorker);
    }
    m_metadata.Status = m_logDownload ? TSiteStatus::Failed : TSiteStatus::Idle;
    endRun(TRunOutcome::Success, {});
    NotifyObservers();
}

void TKeltroSite::recordCopy(const TFTPThread& worker) {
    const std::vector<TVerifiedPart>& parts = worker.VerifiedParts();
    if (parts.empty())
        return;
    TLocalCopy copy;
    copy.SiteID = m_definition.SiteID;
    copy.ArchiveName = parts.front().FileName;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(worker.LocalDirectory(), ec);
    copy.Folder = ec ? worker.LocalDirectory() : folder.lexically_normal().generic_string();
    copy.CompletedAt = UnixNow();
    for (const TVerifiedPart& part : parts)
        copy.Parts.push_back({part.FileName, part.Size, part.SHA256,
                              part.ServerDigest ? std::string(DigestAlgorithmName(*part.ServerDigest))
                                                : std::string()});
    // The parts arrived whole whatever happens here: a copy that cannot be recorded is a
    // warning, not a failed download.
    try {
        copy.CopyID = RecordLocalCopy(DatabaseConnection(), copy);
    } catch (const std::exception& e) {
        const std::string warning = "The copy could not be recorded: " + std::string(e.what());
        AddLogLine(warning);
        m_metadata.Warnings.push_back(warning);
        return;
    }
    AddLogLine("Recorded the verified copy: " + copy.Summary());
    // With the new copy safe, the site's retention rule goes over its copies, before observers
    // read them. The download has succeeded whatever happens here.
    try {
        const TRetentionRule rule = SiteRetentionRule(DatabaseConnection(), m_definition.SiteID);
        if (!rule.KeepsEverything())
            PruneLocalCopies(DatabaseConnection(), m_definition.SiteID, rule, false,
                             [this](const std::string& line) { AddLogLine(line); });
    } catch (const EConvertError& e) {
        AddLogLine("The retention rule was not applied, no copy was removed: " +
                   std::string(e.what()));
    } catch (const std::exception& e) {
        AddLogLine("The retention rule could not be applied: " + std::string(e.what()));
    }
    tellObservers([&](ISiteObserver& observer) { observer.CopyRecorded(*this, copy); });
}

// ---- Run history -------------------------------------------------------------------------------

void TKeltroSite::beginRun(TRunKind kind) {
    TRunRecord run;
    run.SiteID = m_definition.SiteID;
    run.Kind = kind;
    run.StartedAt = UnixNow();
    m_run = run;
    tellObservers([&](ISiteObserver& observer) { observer.RunStarted(*this, kind); });
}

void TKeltroSite::endRun(TRunOutcome outcome, const std::string& error, bool record) {
    if (!m_run)
        return;
    TRunRecord run = std::move(*m_run);
    m_run.reset();
    run.EndedAt = UnixNow();
    run.Outcome = outcome;
    run.Error = error;
    if (run.Kind == TRunKind::Download && m_downloadWorker)
        for (const TVerifiedPart& part : m_downloadWorker->VerifiedParts())
            run.Bytes += part.Size;
    if (record) {
        // The run itself is settled; a history that cannot be written must not change that.
        try {
            run.RunID = RecordRun(DatabaseConnection(), run);
        } catch (const std::exception& e) {
            AddLogLine("The run could not be added to the history: " + std::string(e.what()));
        }
    }
    tellObservers([&](ISiteObserver& observer) { observer.RunEnded(*this, run); });
}

// ---- Aborting ----------------------------------------------------------------------------------

// An abort must stop the worker even when the database is locked: the time stays in the
// definition as a change of ours, and the next Save stores it.
void TKeltroSite::recordLastBackupOnAbort() {
    try {
        recordLastBackup();
    } catch (const ESQLiteException& e) {
        AddLogLine(e.what());
    }
}

void TKeltroSite::AbortBackup() {
    switch (m_metadata.Status) {
    case TSiteStatus::BackupRunning:
    case TSiteStatus::Reserved:
        AddLogLine("ABORTING BACKUP");
        recordLastBackupOnAbort();
        endRun(TRunOutcome::Aborted, {});
        if (!m_backupWorker || !m_backupWorker->Terminated()) {
            if (m_backupWorker)
                m_backupWorker->Terminate();
            m_metadata.Status = TSiteStatus::Idle;
        }
        // LastBackup changed even when the status waits for the worker's next report.
        NotifyObservers();
        break;
    case TSiteStatus::BackupQueued:
        BackupQueue().Remove(*this);
        m_metadata.Status = TSiteStatus::Idle;
        NotifyObservers();
        break;
    default:
        break;
    }
}

void TKeltroSite::AbortDownload() {
    switch (m_metadata.Status) {
    case TSiteStatus::Downloading:
    case TSiteStatus::Reserved:
        AddLogLine("ABORTING DOWNLOAD");
        recordLastBackupOnAbort();
        endRun(TRunOutcome::Aborted, {});
        if (!m_downloadWorker || !m_downloadWorker->Aborted()) {
            if (m_downloadWorker)
                m_downloadWorker->AbortDownload();
            m_metadata.Status = TSiteStatus::Idle;
        }
        NotifyObservers();
        break;
    case TSiteStatus::DownloadQueued:
        DownloadQueue().Remove(*this);
        m_metadata.Status = TSiteStatus::Idle;
        NotifyObservers();
        break;
    default:
        break;
    }
}

} // namespace tlv
