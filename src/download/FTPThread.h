#pragma once

#include "core/WorkerThread.h"
#include "download/Digest.h"
#include "download/FtpSettings.h"
#include "download/FtpsCertificate.h"
#include "download/SftpSettings.h"
#include "download/SftpSiteSettings.h"
#include "model/SiteDefinition.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tlv {

class IRemoteFileSession;
class TPartFile;
class TPartHashes;

// How a downloaded part was found whole: its SHA-256, and the algorithm of the server's digest
// it matched, or none when the server offered no digest and only the size was checked.
struct TVerifiedPart {
    std::string FileName;
    int64_t Size = 0;
    std::string SHA256;
    std::optional<TDigestAlgorithm> ServerDigest;
};

// The download worker: fetches the archive parts of one finished backup (or, in log mode, the
// server's "keltro.log") from a site's FTP or SFTP server into the site's download folder, and
// reports every step to the UI thread through its four events. Each part is written as name +
// ".part" and takes its final name only once it arrived whole.
class TFTPThread : public TWorkerThread {
public:
    // UI thread. One file name (log mode: the name the local log file is based on).
    TFTPThread(IUIDispatcher& ui, int32_t siteID, bool logMode, const std::string& fileName);
    // UI thread. The archive parts in download order.
    TFTPThread(IUIDispatcher& ui, int32_t siteID, bool logMode, std::vector<std::string> fileNames);
    ~TFTPThread() override;

    // UI thread, once, after binding the events and before Start. `trust` judges the FTP
    // server's certificate over implicit TLS (the site's own settings, ReadFtpsTrust); its
    // default accepts any, as sites stored before certificates were checked do. `sftp` (the
    // site's own settings, ReadSftpSiteSettings) makes the run go over SFTP when Enabled; its
    // default leaves the site on FTP, or FTPS as FTPUseSSL says.
    void LoadSiteDefinition(const TKeltroSiteDefinition& definition, const TFtpsTrust& trust = {},
                            const TSftpSiteSettings& sftp = {});

    // UI thread, while the worker exists. Makes a running transfer fail at once; the run then
    // ends at its next step.
    void AbortDownload();
    // Any thread.
    bool Aborted() const { return m_aborted.load(); }
    // UI thread, before Start. The waits before the further attempts at a part whose transfer
    // failed for a network reason: one further attempt per wait.
    void SetRetryWaits(std::vector<std::chrono::milliseconds> waits) {
        m_retryWaits = std::move(waits);
    }

    // The events run on the UI thread while the worker waits; empty slots are skipped.
    std::function<void(const std::string& message)> OnLog;
    std::function<void(int32_t siteID, const std::string& message)> OnFailure;
    std::function<void(int32_t siteID, int64_t bytesDone, int64_t fileSize)> OnProgress;
    std::function<void(int32_t siteID)> OnComplete;

    // For event handlers (UI thread, while an event runs) and after the run has ended.
    int32_t SiteID() const { return m_siteID; }
    bool LogMode() const { return m_logMode; }
    const std::string& CurrentFileName() const { return m_currentFileName; }
    int64_t BytesDone() const { return m_bytesDone; }
    int64_t FileSize() const { return m_fileSize; }
    const std::string& ErrorMessage() const { return m_errorMessage; }
    const std::string& LocalDirectory() const { return m_localDirectory; }
    // The protocol and settings the run connects with, as LoadSiteDefinition made them: FTP's
    // (also over TLS), or SFTP's.
    TDownloadProtocol Protocol() const { return m_protocol; }
    const TFtpSettings& Settings() const { return m_settings; }
    const TSftpSettings& SftpSettings() const { return m_sftpSettings; }
    // One line per part that arrived but could not be deleted on the server, and one when the
    // checksum list could not be written, complete before OnComplete runs. UI thread, in OnComplete
    // or after the run.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    // One entry per part that arrived, in download order, complete before OnComplete runs
    // (empty in log mode). UI thread, in OnComplete or after the run.
    const std::vector<TVerifiedPart>& VerifiedParts() const { return m_verifiedParts; }
    // The server's certificate when the site's trust refused it (the run then failed), for a
    // front end to show and offer to pin. UI thread, in OnFailure or after the run.
    const std::optional<TFtpsCertificate>& RefusedCertificate() const {
        return m_refusedCertificate;
    }
    // Over SFTP: the server's host key when the site does not trust it (none trusted yet, or
    // another one: the run then failed before any login), for a front end to show and offer to
    // trust. UI thread, in OnFailure or after the run.
    const std::optional<TSftpHostKeyRefusal>& RefusedHostKey() const { return m_refusedHostKey; }

    // Progress events go out at most this often (plus the last one of each file): each waits
    // for the UI thread, and a transfer hands over chunks far more often than a person reads.
    static constexpr std::chrono::milliseconds ProgressInterval{100};
    static constexpr std::chrono::seconds KeepAliveInterval{10};

protected:
    void Execute() override;

private:
    // After a file: go on with the next, end the run at once, or leave the loop for the end
    // of the run (its log line and QUIT).
    enum class Step { Next, Stop, Leave };
    void log(const std::string& message);
    // LoadSiteDefinition's lines for a site that downloads by SFTP.
    void logSftpSettings();
    void fail(const std::string& errorMessage);
    void progress(int64_t bytesDone, bool last);
    void onWork(int64_t bytesDone);
    void quit();
    // Waits up to the lead time; false when the download was aborted meanwhile.
    bool waitLeadTime();
    // The local name of a part: log mode keeps the server's log under the part's name.
    std::string localFileName(const std::string& name) const;
    bool checkFileNames();
    // Refuses a download folder, or a part name, that would let server bytes replace the
    // program's own files or its database.
    bool checkLocalTargets();
    bool prepareLocalDirectory();
    // Runs one command of the session. False when the run ends here, the server told goodbye:
    // the user aborted, or the command failed, which is logged after `failure` and reported
    // with the text of `errorKey`.
    bool command(const char* failure, const char* errorKey, const std::function<void()>& send);
    Step downloadFile(std::size_t index);
    // One transfer of the current part into `file`: a resumed one goes on from the bytes
    // already there, any other starts the part afresh; `hashes` hash the part beside it.
    void fetch(const std::string& remoteName, TPartFile& file, bool resume, TPartHashes& hashes);
    // Checks an arrived part against the server's digest; nothing (logged) on a mismatch.
    std::optional<TVerifiedPart> verify(std::size_t index, TPartFile& file, TPartHashes& hashes);
    // Waits before the next attempt; false when the download was aborted meanwhile.
    bool waitBeforeRetry(std::chrono::milliseconds wait);
    // "FTP" or "SFTP", as the log lines name the server.
    const char* protocolName() const;
    // A session of the site's protocol, in place of the one there was (under the lock, for
    // AbortDownload), not yet connected.
    void newSession();
    // A new session in place of a broken one, as the run's start made it: connect, log in, CWD.
    void reconnect();
    // After a connection attempt: a site that accepts any certificate is told once per run that
    // its server's certificate went unchecked, with what the check would have said.
    void noteUncheckedCertificate();
    // A refused certificate ends the run with a failure of its own, which says why.
    void failOnCertificate(const EFtpsCertificateRefused& refusal);
    // A host key the site does not trust ends the run with the client's words, which name it.
    void failOnHostKey(const std::exception& refusal);
    void deleteOnServer();
    // The name of the checksum list that lands beside the parts of a backup.
    std::string manifestName() const;
    // Writes the checksum list of the parts, in the form `sha256sum -c` reads. A list that
    // cannot be written is a warning: the parts themselves arrived whole.
    void writeManifest();

    const int32_t m_siteID;
    const bool m_logMode;
    std::vector<std::string> m_fileNames;
    std::string m_currentFileName;
    std::string m_remoteDirectory;
    std::string m_localDirectory;
    bool m_keepAlive = false;
    int32_t m_leadTime = 0;
    bool m_deleteAfterDownload = false;
    TDownloadProtocol m_protocol = TDownloadProtocol::FTP;
    TFtpSettings m_settings;
    TSftpSettings m_sftpSettings;
    // Canonical paths, taken on the UI thread (storage is not thread-safe): folders that must
    // not be the download folder, files a download must not replace, and folders whose every
    // file is the program's.
    std::vector<std::filesystem::path> m_refusedFolders;
    std::vector<std::filesystem::path> m_protectedFiles;
    std::vector<std::filesystem::path> m_protectedFolders;

    int64_t m_bytesDone = 0;
    int64_t m_fileSize = -1;
    std::string m_errorMessage;
    std::vector<std::string> m_warnings;
    std::vector<std::chrono::milliseconds> m_retryWaits{
        std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(45)};
    std::vector<TVerifiedPart> m_verifiedParts;
    bool m_toldSizeOnly = false;
    bool m_toldUnchecked = false;
    std::optional<TFtpsCertificate> m_refusedCertificate;
    std::optional<TSftpHostKeyRefusal> m_refusedHostKey;
    std::optional<std::chrono::steady_clock::time_point> m_lastKeepAlive;
    std::optional<std::chrono::steady_clock::time_point> m_lastProgress;
    int64_t m_reportedBytes = -1;

    std::atomic<bool> m_aborted{false};
    std::mutex m_mutex; // guards m_client's existence (AbortDownload reaches it) and the wake-up
    std::condition_variable m_abortWake;
    std::unique_ptr<IRemoteFileSession> m_client;
};

} // namespace tlv
