/*
 * Runs one download of a backup's parts (or, in log mode, of the server's log file) on a worker
 * thread. Execute waits out the lead time, checks the part names and local targets against the
 * program's protected files, creates the download folder, then connects through an
 * IRemoteFileSession and changes into the remote folder. downloadFile takes each part in turn: it
 * asks the size, retries failed transfers after the m_retryWaits waits with a fresh session each
 * time, hashes the bytes as they arrive and matches them against the server's digest before
 * committing the part file. m_mutex guards only the replacement of m_client and the abort wake-up,
 * so AbortDownload on the UI thread can interrupt the session and cut any wait short. Log lines,
 * failures, progress and completion reach the UI through Synchronize; when Synchronize fails,
 * m_aborted is set and the run winds down.
 */
#include "download/FTPThread.h"

#include "core/Text.h"
#include "download/FtpError.h"
#include "download/PartFile.h"
#include "download/RemoteFileSession.h"
#include "download/SftpError.h"
#include "storage/DatabaseConnection.h"
#include "storage/Paths.h"
#include "storage/Translate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace tlv {

namespace {

using namespace std::chrono_literals;

// In log mode, every transfer asks the server for this name, whatever m_fileNames holds; the local
// copy is named by localFileName instead.
constexpr const char* LogFileName = "keltro.log";
// The wait handed to the session's Quit wherever a run ends, including failures; it is short, so
// ending a run does not stall on the server's reply.
constexpr auto QuitReplyWait = 10ms;

// Part names come from the server: anything that could leave the download folder, smuggle a
// line break into a command, or land as a hidden file (a shell's start-up file, say), is
// refused.
bool isSafeFileName(const std::string& name) {
    // Example: "" and ".bashrc" are refused here, and "a/b" or a name holding a newline below;
    // "backup.tar.gz" passes. The leading-dot test also refuses "." and "..".
    if (name.empty() || name.front() == '.')
        return false;
    // Taken as unsigned char, so bytes of 0x80 and above are not negative and do not fall under
    // the control-character test; UTF-8 names pass.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Reads errno here, so it must be called right after the failing system call, before anything else
// can change errno.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Where a path really leads, so that "a/../b" or a symbolic link cannot pass for another
// folder: resolved as far as it exists, without a trailing separator.
fs::path canonicalPath(const fs::path& path) {
    // weakly_canonical follows symbolic links through the part of the path that exists and
    // normalizes the rest. If it fails, the fallback is purely lexical, so the comparison still
    // takes place.
    std::error_code ec;
    fs::path result = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        result = fs::absolute(path, ec).lexically_normal();
    // A trailing separator leaves an empty filename: "/srv/dl/" becomes "/srv/dl", so it equals an
    // entry stored as "/srv/dl".
    if (!result.has_filename() && result.has_parent_path())
        result = result.parent_path();
    return result;
}

// Every entry goes in canonical, so isAmong compares paths of the same form.
void addCanonical(std::vector<fs::path>& paths, const std::string& path) {
    if (!path.empty()) // no executable path known: nothing to protect there
        paths.push_back(canonicalPath(path));
}

// Plain equality: a file deeper inside a refused folder does not match, which is why
// checkLocalTargets also tests parent paths.
bool isAmong(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Example: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string waitText(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0)
        return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

} // namespace

// A single name becomes a one-entry list, so both constructors share one setup.
TFTPThread::TFTPThread(IUIDispatcher& ui, int32_t siteID, bool logMode, const std::string& fileName)
    : TFTPThread(ui, siteID, logMode, std::vector<std::string>{fileName}) {}

TFTPThread::TFTPThread(IUIDispatcher& ui, int32_t siteID, bool logMode,
                       std::vector<std::string> fileNames)
    : TWorkerThread(ui), m_siteID(siteID), m_logMode(logMode), m_fileNames(std::move(fileNames)) {
    // An empty list leaves m_currentFileName empty; checkFileNames then refuses the run, since
    // all_of over no names is true.
    if (!m_fileNames.empty())
        m_currentFileName = m_fileNames.front();
}

// Waits for the worker to end before the members Execute uses are destroyed.
TFTPThread::~TFTPThread() {
    Join();
}

void TFTPThread::LoadSiteDefinition(const TKeltroSiteDefinition& d, const TFtpsTrust& trust,
                                    const TSftpSiteSettings& sftp) {
    log("Initializing FTP download from site definition");
    m_protocol = DownloadProtocolOf(d, sftp);
    m_settings = FtpSettingsOf(d, trust);
    m_sftpSettings = SftpSettingsOf(d, sftp);

    m_remoteDirectory = d.FTPInitialDirectory;
    m_keepAlive = d.FTPKeepAlive;
    m_leadTime = d.DownloadLeadTime;
    m_deleteAfterDownload = d.DeleteAfterDownload;
    // Relative folders lie under the program's folder in portable mode; an empty one means
    // the root, as it always has.
    m_localDirectory = ResolveStoredFolder(d.DownloadDirectory);
    if (m_localDirectory.empty())
        m_localDirectory = "/";

    // Server-named files must never replace the database (SQLite's companion files count: a
    // planted journal would be rolled into it), the settings or the program's own files.
    const std::string database = DatabaseFilePath();
    // The lists are rebuilt on every call, so loading again leaves no stale entries.
    m_refusedFolders.clear();
    addCanonical(m_refusedFolders, fs::path(database).parent_path().generic_string());
    addCanonical(m_refusedFolders, ProgramFolder());
    m_protectedFiles.clear();
    // Example: a database at /x/k.db protects /x/k.db, /x/k.db-journal, /x/k.db-wal and
    // /x/k.db-shm.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        addCanonical(m_protectedFiles, database + suffix);
    addCanonical(m_protectedFiles, SettingsFilePath());
    addCanonical(m_protectedFiles, ProgramPath());
    m_protectedFolders.clear();
    // Without this test, an unknown program folder would make "/languages" a protected folder.
    if (!ProgramFolder().empty())
        addCanonical(m_protectedFolders, ProgramFolder() + "/languages");

    // SFTP sites get their own lines; the FTP and FTPS lines below do not apply to them.
    if (m_protocol == TDownloadProtocol::SFTP) {
        logSftpSettings();
        return;
    }
    log("FTP Server / Port " + d.FTPHost + " / " + std::to_string(d.FTPPort));
    if (d.FPType != TFTPProxyType::NoProxy)
        log("Using an FTP proxy");
    if (d.FTPUseSSL) {
        log("Using secure FTP connection over SSL");
        if (trust.Check == TFtpsCertificateCheck::Verify)
            log(trust.PublicKeyPin.empty()
                    ? "The FTP server's certificate must pass the trust store and host name check"
                    : "The FTP server's certificate must pass the trust store and host name "
                      "check, or carry the pinned public key");
    }
    log(m_settings.Passive ? "Using FTP Passive mode" : "Using FTP Active mode");
    if (m_keepAlive)
        log("Keep Alive is enabled; NOOP will be sent every 10 seconds.");
    log("Downloaded file will be written to " + m_localDirectory);
}

void TFTPThread::logSftpSettings() {
    const TSftpSettings& s = m_sftpSettings;
    log("SFTP Server / Port " + s.Host + " / " + std::to_string(s.Port));
    // The login methods in the order the client tries them.
    std::string methods;
    // Example: with the agent and a password set, the text reads "the ssh-agent's keys, then the
    // password".
    const auto add = [&](const std::string& method) {
        methods += (methods.empty() ? "" : ", then ") + method;
    };
    if (s.UseAgent)
        add("the ssh-agent's keys");
    if (!s.PrivateKeyFile.empty())
        add("the key file " + s.PrivateKeyFile);
    if (!s.Password.empty())
        add("the password");
    log(methods.empty() ? std::string("No SFTP login method is set")
                        : "Logging in to the SFTP server with " + methods);
    log(s.ExpectedHostKey.empty()
            ? "No host key is trusted for this site yet: the server's is refused until it is"
            : "The SFTP server's host key must be " + s.ExpectedHostKey);
    log("Downloaded file will be written to " + m_localDirectory);
}

void TFTPThread::AbortDownload() {
    try {
        // Set before anything else, so every later Aborted check on the worker sees it.
        m_aborted = true;
        {
            // The notify happens under the lock, so a worker between its predicate check and its
            // wait cannot miss the wake-up.
            std::lock_guard lock(m_mutex);
            m_abortWake.notify_all();
        }
        log("Aborting backup");
        // Under the lock, newSession and the end of the run cannot swap out or destroy m_client
        // while Interrupt runs.
        std::lock_guard lock(m_mutex);
        if (m_client)
            m_client->Interrupt();
    } catch (...) {
        // Aborting must never fail the caller.
    }
}

// Synchronize returns false when the UI side can no longer run the event.
void TFTPThread::log(const std::string& message) {
    if (OnLog && !Synchronize([&] { OnLog(message); }))
        m_aborted = true; // the UI side is gone: wind down
}

void TFTPThread::fail(const std::string& errorMessage) {
    m_errorMessage = errorMessage;
    // m_errorMessage is stored first, so ErrorMessage already holds it inside OnFailure and after
    // the run.
    if (OnFailure && !Synchronize([&] { OnFailure(m_siteID, m_errorMessage); }))
        m_aborted = true;
}

void TFTPThread::progress(int64_t bytesDone, bool last) {
    const auto now = std::chrono::steady_clock::now();
    // Throttle: with ProgressInterval at 100 ms, chunks at 0, 30, 60 and 110 ms are reported at 0
    // and 110 only. A last report always passes this test.
    if (!last && m_lastProgress && now - *m_lastProgress < ProgressInterval)
        return;
    // A last report that repeats the bytes already reported is dropped, so the final chunk in
    // onWork and the closing call in fetch do not report twice.
    if (last && bytesDone == m_reportedBytes)
        return;
    m_lastProgress = now;
    m_reportedBytes = bytesDone;
    if (OnProgress && !Synchronize([&] { OnProgress(m_siteID, bytesDone, m_fileSize); }))
        m_aborted = true;
}

void TFTPThread::onWork(int64_t bytesDone) {
    m_bytesDone = bytesDone;
    // The chunk that reaches m_fileSize counts as the last. With an unknown size (-1) no chunk
    // does, and fetch's closing call reports the total.
    progress(bytesDone, bytesDone == m_fileSize);
    // Sends a keep-alive only when the site enables it and the session asks for one.
    if (!m_keepAlive || !m_client->NeedsKeepAlive())
        return;
    const auto now = std::chrono::steady_clock::now();
    // fetch resets m_lastKeepAlive, so the first chunk of each transfer sends one at once, then at
    // most one every KeepAliveInterval.
    if (m_lastKeepAlive && now - *m_lastKeepAlive < KeepAliveInterval)
        return;
    log("Sending NOOP (connection keep-alive) command");
    m_lastKeepAlive = now;
    m_client->KeepAlive();
}

// Does nothing once m_client is gone.
void TFTPThread::quit() {
    if (m_client)
        m_client->Quit(QuitReplyWait);
}

bool TFTPThread::waitLeadTime() {
    // Log mode and a zero lead time skip the wait, but an abort that came before Execute still
    // stops the run.
    if (m_leadTime <= 0 || m_logMode)
        return !Aborted();
    log("Applying lead time before downloading, " + std::to_string(m_leadTime) + " seconds");
    std::unique_lock lock(m_mutex);
    // AbortDownload's notify ends the wait early; the predicate also guards against spurious
    // wake-ups.
    m_abortWake.wait_for(lock, std::chrono::seconds(m_leadTime), [&] { return Aborted(); });
    return !Aborted();
}

std::string TFTPThread::localFileName(const std::string& name) const {
    // Example: in log mode, the name "b1" is stored locally as "b1.log".
    return m_logMode ? name + ".log" : name;
}

bool TFTPThread::checkFileNames() {
    // A backup that names no file has nothing to download, which must not pass for success.
    if (std::all_of(m_fileNames.begin(), m_fileNames.end(),
                    [](const std::string& name) { return name.empty(); })) {
        log("The server named no archive file to download");
        fail(Translate("FTP_ERROR_NOFILES"));
        return false;
    }
    // A single unsafe name ends the run before any connection, so no part of that backup is
    // fetched.
    for (const auto& name : m_fileNames) {
        if (isSafeFileName(name))
            continue;
        log("Refusing to download a file with an unsafe name: \"" + name + "\"");
        fail(Translate("FTP_ERROR_UNSAFENAME"));
        return false;
    }
    return true;
}

bool TFTPThread::checkLocalTargets() {
    // Canonical, so a folder reached through a symbolic link or "..", is compared by where it
    // really leads.
    const fs::path folder = canonicalPath(m_localDirectory);
    if (isAmong(m_refusedFolders, folder)) {
        log("Refusing to download into " + m_localDirectory +
            ": it is the program's folder or holds its database");
        fail(FormatTemplate(Translate("FTP_ERROR_PROTECTEDFOLDER"), {m_localDirectory}));
        return false;
    }
    // Each file the run writes, with the part it is written for and the name the user knows
    // it by.
    struct Target {
        std::string name, shown;
        fs::path path;
    };
    // The ".part" companion is checked as well as the final name, since the bytes land there
    // first.
    std::vector<Target> targets;
    for (const auto& name : m_fileNames) {
        const std::string local = localFileName(name);
        targets.push_back({name, local, folder / local});
        targets.push_back({name, local, folder / (local + ".part")});
    }
    // The checksum list is named after the first part; log mode writes none.
    if (!m_logMode)
        targets.push_back({m_fileNames.front(), manifestName(), folder / manifestName()});
    for (const auto& [name, shown, path] : targets) {
        const fs::path target = canonicalPath(path);
        // A target is refused when it is itself a protected file, or lies directly in a protected
        // folder such as the languages folder.
        if (!isAmong(m_protectedFiles, target) &&
            !isAmong(m_protectedFolders, target.parent_path()))
            continue;
        log("Refusing to download \"" + name + "\": it would replace " + target.generic_string());
        fail(FormatTemplate(Translate("FTP_ERROR_PROTECTEDFILE"), {shown}));
        return false;
    }
    return true;
}

bool TFTPThread::prepareLocalDirectory() {
    std::error_code ec;
    // An existing folder needs nothing. An error from this test is caught in ec and counts as no
    // folder.
    if (fs::is_directory(m_localDirectory, ec))
        return true;
    log("Creating the download folder " + m_localDirectory);
    // create_directories returns false whenever it created nothing, which also happens when the
    // folder appeared meanwhile; hence the second test. A file standing in its place gets the
    // fallback reason.
    if (!fs::create_directories(m_localDirectory, ec) && !fs::is_directory(m_localDirectory)) {
        const std::string reason = ec ? ec.message() : "it exists and is not a folder";
        log("Could not create the download folder: " + reason);
        fail(FormatTemplate(Translate("FTP_ERROR_CANTCREATEFOLDER"), {reason}));
        return false;
    }
    return true;
}

void TFTPThread::Execute() {
    if (!waitLeadTime())
        return;
    // Log mode fetches a single file, so extra names are dropped before the checks.
    if (m_logMode && m_fileNames.size() > 1)
        m_fileNames.resize(1);
    if (!checkFileNames() || !checkLocalTargets() || !prepareLocalDirectory())
        return;

    log(std::string("Connecting to ") + protocolName() + " server");
    // The session exists from here on, so the guard below always has one to release.
    newSession();
    // The connections go when the run ends, whichever way it ends.
    struct ReleaseClient {
        TFTPThread& self;
        ~ReleaseClient() {
            // client is declared before the lock, so it is destroyed after the lock is released,
            // as in newSession.
            std::unique_ptr<IRemoteFileSession> client;
            std::lock_guard lock(self.m_mutex);
            client.swap(self.m_client);
        }
    } release{*this};

    try {
        m_client->Connect();
    } catch (const EFtpsCertificateRefused& refusal) {
        // An abort makes any connection failure silent. A refusal's certificate or host key is
        // kept by failOnCertificate or failOnHostKey for the front end.
        if (Aborted())
            return;
        log(std::string("FTP connection error: ") + refusal.what());
        failOnCertificate(refusal);
        return;
    } catch (const ESftpHostKey& refusal) {
        if (Aborted())
            return;
        log(std::string("SFTP connection error: ") + refusal.what());
        failOnHostKey(refusal);
        return;
    } catch (const std::exception& e) {
        // Runs before the abort check, so a certificate accepted unchecked is still reported once.
        noteUncheckedCertificate();
        if (Aborted())
            return; // an abort that cut the connecting short
        log(protocolName() + std::string(" connection error: ") + e.what());
        fail(Translate("FTP_ERROR_CANTCONNECT"));
        return;
    }
    noteUncheckedCertificate();
    if (Aborted())
        return quit();

    log("Changing working directory to backup output directory, " + m_remoteDirectory);
    if (!command("Could not change into directory", "FTP_ERROR_CANTCHANGEDIR",
                 [&] { m_client->ChangeDir(m_remoteDirectory); }))
        return;

    // Stop means the failure is already reported and the session told goodbye. Leave means an
    // abort came after a part arrived, so the run still logs its end and quits.
    for (std::size_t i = 0; i < m_fileNames.size(); ++i) {
        const Step step = downloadFile(i);
        if (step == Step::Stop)
            return;
        if (step == Step::Leave)
            break;
    }

    // After an abort, neither the checksum list nor OnComplete goes out.
    if (!Aborted() && !m_logMode)
        writeManifest();
    if (!Aborted() && OnComplete && !Synchronize([&] { OnComplete(m_siteID); }))
        m_aborted = true;
    log(std::string("All done. Disconnecting from ") + protocolName() + " server.");
    quit();
}

// A thrown command is logged and reported only when the user did not abort; the session gets its
// goodbye either way. A command that succeeds but meets an abort also ends the run.
bool TFTPThread::command(const char* failure, const char* errorKey,
                         const std::function<void()>& send) {
    try {
        send();
    } catch (const std::exception& e) {
        if (!Aborted()) {
            log(std::string(failure) + ": " + e.what());
            quit();
            fail(Translate(errorKey));
        } else {
            quit();
        }
        return false;
    }
    if (Aborted()) {
        quit();
        return false;
    }
    return true;
}

TFTPThread::Step TFTPThread::downloadFile(std::size_t index) {
    const std::string& name = m_fileNames[index];
    if (!m_logMode)
        log("Preparing to download part " + std::to_string(index + 1) + " (" + name + ")");
    m_currentFileName = name;
    // In log mode the server file is always the log file, while m_currentFileName keeps the local
    // base name.
    const std::string remoteName = m_logMode ? LogFileName : m_currentFileName;

    log(std::string("Getting file size using ") + m_client->SizeCommand());
    if (!command("Could not get file size", "FTP_ERROR_TRANSPORT",
                 [&] { m_fileSize = m_client->Size(remoteName); }))
        return Step::Stop;
    // When Size gives -1, the listing is scanned for an exact name with a non-negative size, and
    // the last match wins. With no match, m_fileSize stays -1 and the part has no known size.
    if (m_fileSize == -1) {
        log(std::string("Getting file size using ") + m_client->ListCommand());
        const auto sizeFromList = [&] {
            for (const auto& entry : m_client->List())
                if (entry.Name == remoteName && entry.Size >= 0)
                    m_fileSize = entry.Size;
        };
        if (!command("LIST failed", "FTP_ERROR_TRANSPORT", sizeFromList))
            return Step::Stop;
    }

    // Joins folder and name with exactly one separator: "/srv/dl" and "/srv/dl/" both give
    // "/srv/dl/name".
    const std::string folder =
        m_localDirectory.back() == '/' ? m_localDirectory : m_localDirectory + "/";
    const std::string localPath = folder + localFileName(m_currentFileName);
    const std::string part = "part " + std::to_string(index + 1);
    // Example: the default three waits give four attempts; an empty list gives one attempt and no
    // retry.
    const std::size_t attempts = m_retryWaits.size() + 1;
    // Kept across attempts, so a resumed attempt appends to the bytes already written.
    std::unique_ptr<TPartFile> file; // ours (locked) across the attempts
    bool resume = false;
    bool serverResumes = false; // as the last session told (FTP: its FEAT)
    // Each pass ends in a break (part committed), a return (run stopped), or a wait before the
    // next attempt.
    for (std::size_t attempt = 1;; ++attempt) {
        std::string retry; // why another attempt follows, and from where
        try {
            if (attempt > 1)
                reconnect();
            // Read afresh on each attempt, since a reconnect brings a new session that may answer
            // differently.
            serverResumes = m_client->SupportsResume();
            const std::string starting =
                std::string("Starting ") + protocolName() + " download of ";
            if (m_logMode) {
                log(starting + "log file (keltro.log)");
            } else {
                log(starting + m_currentFileName);
                m_client->PrepareBinaryTransfer();
            }
            if (!file) {
                file = std::make_unique<TPartFile>(localPath, m_logMode);
                if (file->TookOver())
                    log("Replacing an unfinished download left behind by an earlier run: " +
                        file->PartPath());
            }
            // An offset counts bytes of the server's file, which only a binary part mirrors.
            const bool resumed = resume && !m_logMode && file->Size() > 0 && serverResumes;
            // Log mode hashes nothing. Otherwise the session's offered digest is passed in, and
            // verify can take its value from the hashes instead of reading the file again.
            TPartHashes hashes(m_logMode ? std::nullopt : m_client->OfferedDigest());
            fetch(remoteName, *file, resumed, hashes);
            // The log file is committed without any check, and it gets no entry in the checksum
            // list.
            if (m_logMode) {
                file->Commit();
                break;
            }
            if (auto verified = verify(index, *file, hashes)) {
                file->Commit();
                m_verifiedParts.push_back(std::move(*verified));
                break;
            }
            // A mismatch on the last attempt ends the run with a checksum failure.
            if (attempt == attempts) {
                log("Giving up on " + part + " after " + std::to_string(attempts) + " attempts");
                quit();
                fail(FormatTemplate(Translate("FTP_ERROR_CHECKSUM"), {m_currentFileName}));
                return Step::Stop;
            }
            // Which bytes were wrong nobody can tell: the part starts over.
            file->Restart();
            // The next fetch then starts from zero as well.
            resume = false;
            retry = "Restarting " + part;
        } catch (const EPartInUse& e) {
            // Nothing was asked of the server yet; the other download's file stays as it is.
            log(std::string("Download failed: ") + e.what());
            quit();
            fail(FormatTemplate(Translate("FTP_ERROR_PARTINUSE"), {e.Path()}));
            return Step::Stop;
        } catch (const std::exception& e) {
            // An abort interrupts the transfer and surfaces here as an exception. It is reported
            // with the message already stored, not as a transport failure.
            if (Aborted()) {
                log("Download aborted by user request");
                fail(m_errorMessage);
                return Step::Stop;
            }
            log(std::string("Download failed: ") + e.what());
            // The run ends at once on the last attempt, or on a failure that
            // RemoteSessionRetryable rejects.
            if (attempt == attempts || !RemoteSessionRetryable(e)) {
                if (attempt > 1)
                    log("Giving up on " + part + " after " + std::to_string(attempt) + " attempts");
                // Cancels any transfer still running before the goodbye.
                m_client->CancelTransfer();
                quit();
                if (const auto* refusal = dynamic_cast<const EFtpsCertificateRefused*>(&e))
                    failOnCertificate(*refusal);
                else if (dynamic_cast<const ESftpHostKey*>(&e))
                    failOnHostKey(e);
                else
                    fail(Translate("FTP_ERROR_TRANSPORT"));
                return Step::Stop;
            }
            // The session is not trusted again: a new one takes over after the wait.
            quit();
            // Example: 3 MB of 10 MB arrived and the server resumes. The next fetch keeps the part
            // and asks from offset 3 MB, and the log line says "resuming".
            resume = true;
            const int64_t arrived = file ? file->Size() : 0;
            retry = "Connection lost at " + FormatBytes(static_cast<double>(arrived)) +
                    (m_fileSize >= 0 ? " of " + FormatBytes(static_cast<double>(m_fileSize)) : "") +
                    (!m_logMode && serverResumes && arrived > 0 ? "; resuming " : "; restarting ") +
                    part;
        }
        // attempt is at most attempts - 1 here, so the index stays inside m_retryWaits: wait k
        // comes before attempt k + 1.
        const auto wait = m_retryWaits[attempt - 1];
        log(retry + " in " + waitText(wait) + " (attempt " + std::to_string(attempt + 1) + " of " +
            std::to_string(attempts) + ")");
        if (!waitBeforeRetry(wait)) {
            log("Download aborted by user request");
            fail(m_errorMessage);
            return Step::Stop;
        }
    }
    // The part was committed, but an abort came meanwhile: it is not deleted on the server, and
    // the run leaves the loop.
    if (Aborted())
        return Step::Leave;

    // Deletion comes only after the commit, so only a part already held locally is removed from
    // the server.
    if (m_deleteAfterDownload && !m_logMode)
        deleteOnServer();
    return Step::Next;
}

bool TFTPThread::waitBeforeRetry(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Same wake-up as the lead time: AbortDownload's notify ends the wait early.
    m_abortWake.wait_for(lock, wait, [&] { return Aborted(); });
    return !Aborted();
}

const char* TFTPThread::protocolName() const {
    return m_protocol == TDownloadProtocol::SFTP ? "SFTP" : "FTP";
}

void TFTPThread::newSession() {
    // The session is built outside the lock; only the swap is guarded.
    auto session = MakeRemoteFileSession({m_protocol, m_settings, m_sftpSettings});
    {
        std::lock_guard lock(m_mutex);
        m_client.swap(session);
    }
    // The old session ends outside the lock: an SFTP session's end may wait on its connection a
    // moment, which AbortDownload must not.
}

void TFTPThread::reconnect() {
    log(std::string("Reconnecting to ") + protocolName() + " server");
    newSession();
    // An abort that reached the old session before the new one was there.
    if (Aborted())
        throw EFtpInterrupted();
    try {
        m_client->Connect();
    } catch (...) {
        noteUncheckedCertificate();
        throw;
    }
    noteUncheckedCertificate();
    log("Changing working directory to backup output directory, " + m_remoteDirectory);
    // A failed CWD throws like a transfer error, so it counts toward the part's attempts.
    m_client->ChangeDir(m_remoteDirectory);
}

void TFTPThread::noteUncheckedCertificate() {
    // Only FTPS sites set to accept any certificate get this note, and only once per run;
    // m_toldUnchecked spans reconnects.
    if (m_toldUnchecked || m_settings.Ftps.Check != TFtpsCertificateCheck::Accept ||
        !m_client || !m_client->ServerCertificate())
        return;
    m_toldUnchecked = true;
    const TFtpsCertificate& certificate = *m_client->ServerCertificate();
    log("The FTP server's certificate is not verified (the site accepts any certificate; "
        "verification would " +
        (certificate.Verified ? std::string("accept it")
                              : "refuse it: " + certificate.VerifyError) +
        "): " + DescribeFtpsCertificate(certificate));
}

void TFTPThread::failOnCertificate(const EFtpsCertificateRefused& refusal) {
    // Stored before fail, so the front end can read RefusedCertificate inside OnFailure.
    m_refusedCertificate = refusal.Certificate();
    fail(FormatTemplate(Translate("FTP_ERROR_CERTIFICATE"), {refusal.Reason()}));
}

void TFTPThread::failOnHostKey(const std::exception& refusal) {
    // Any other exception reaches fail with its own text and leaves m_refusedHostKey unset.
    if (const auto* hostKey = dynamic_cast<const ESftpHostKey*>(&refusal))
        m_refusedHostKey = TSftpHostKeyRefusal{hostKey->Offered(), hostKey->Previous()};
    fail(FormatTemplate(Translate("SFTP_ERROR_HOSTKEY"), {refusal.what()}));
}

void TFTPThread::deleteOnServer() {
    log("Deleting backup file from server");
    try {
        // m_currentFileName is the part just downloaded; downloadFile calls this only outside log
        // mode.
        m_client->Delete(m_currentFileName);
    } catch (const std::exception& e) {
        if (Aborted())
            return fail(m_errorMessage);
        log(std::string("Backup deletion failed: ") + e.what());
        // No ABOR: a refusal was read and no transfer runs, so there is nothing to stop, and a
        // server that answers ABOR with an error, or not at all, would cost the remaining parts
        // the session (a connection that broke is unusable anyway). The part stays on the
        // server, which the run's outcome must tell.
        const auto* ftp = dynamic_cast<const EFtpError*>(&e);
        // Example: an FTP refusal with code 550 gives "550 " followed by the message. A zero code,
        // or an error that is not EFtpError, keeps the message alone.
        const std::string reason =
            ftp && ftp->Code() ? std::to_string(ftp->Code()) + " " + e.what() : e.what();
        m_warnings.push_back(
            FormatTemplate(Translate("FTP_WARNING_NOTDELETED"), {m_currentFileName, reason}));
        log(m_warnings.back());
    }
}

std::string TFTPThread::manifestName() const {
    // After the first part's full name: the archive's name alone might be shared by archives
    // of other formats in the same folder.
    return m_fileNames.front() + ".sha256";
}

void TFTPThread::writeManifest() {
    const std::string name = manifestName();
    const fs::path path = fs::path(m_localDirectory) / name;
    // Example line: the part's SHA-256 hex, two spaces, then its name. Parts appear in download
    // order.
    std::string text;
    for (const auto& part : m_verifiedParts)
        text += part.SHA256 + "  " + part.FileName + "\n";
    // Written under a temporary name and renamed, so that the list under its own name is never
    // a half-written one, even after a crash.
    std::string temporary = (fs::path(m_localDirectory) / ("." + name + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    bool leftOver = fd >= 0; // the temporary file is there and ours to remove
    try {
        if (fd < 0)
            throw EInOutError(systemError("Cannot create", temporary));
        // write may take fewer bytes than asked, so the loop goes on from done. EINTR simply tries
        // again.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A zero return would loop forever, so it counts as a failure too.
            if (n <= 0)
                throw EInOutError(systemError("Cannot write", temporary));
            done += static_cast<std::size_t>(n);
        }
        // fchmod gives the list fixed 0644 permissions. fsync puts the bytes on disk before the
        // rename makes the list visible.
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
            throw EInOutError(systemError("Cannot write", temporary));
        // exchange sets fd to -1 before close runs, so the catch never closes it a second time.
        if (::close(std::exchange(fd, -1)) != 0)
            throw EInOutError(systemError("Cannot write", temporary));
        // rename replaces an older list of the same name in one step.
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw EInOutError(systemError("Cannot rename the checksum list to", path.string()));
        leftOver = false;
        log("Wrote the checksum list " + name);
    } catch (const std::exception& e) {
        if (fd >= 0)
            ::close(fd);
        if (leftOver)
            ::unlink(temporary.c_str());
        // A list that was not written is only a warning: the parts stay committed.
        m_warnings.push_back(FormatTemplate(Translate("FTP_WARNING_NOMANIFEST"), {name, e.what()}));
        log(m_warnings.back());
    }
}

void TFTPThread::fetch(const std::string& remoteName, TPartFile& file, bool resume,
                       TPartHashes& hashes) {
    // A fresh transfer discards whatever an earlier attempt wrote.
    if (!resume)
        file.Restart();
    const int64_t offset = file.Size();
    if (!m_logMode)
        hashes.Start(file);
    m_lastKeepAlive.reset(); // the first chunk of every transfer sends a keep-alive at once
    m_lastProgress.reset();
    m_reportedBytes = -1;
    // m_bytesDone starts at the offset, so progress counts the whole part and not just this
    // transfer.
    m_bytesDone = offset;
    // A part that arrived whole before its session broke needs no transfer, only its check.
    if (m_fileSize < 0 || offset < m_fileSize)
        m_client->Retrieve(
            remoteName,
            [&](const char* data, std::size_t size) {
                // Every chunk goes to the file and to the hashes in the same order, so the hashes
                // cover the part's bytes.
                file.Write(data, size);
                hashes.Add(data, size);
            },
            [&](int64_t bytesDone) { onWork(offset + bytesDone); }, offset);
    // Sends the final progress even when no transfer was needed.
    progress(m_bytesDone, true);
    file.Finish(m_fileSize);
}

std::optional<TVerifiedPart> TFTPThread::verify(std::size_t index, TPartFile& file,
                                                TPartHashes& hashes) {
    // The SHA-256 always goes into the result, whatever digest the server offers.
    TVerifiedPart verified{m_currentFileName, file.Size(), hashes.SHA256(file.Size()),
                           std::nullopt};
    const std::string part = "part " + std::to_string(index + 1);
    std::optional<TDigest> remote;
    try {
        remote = m_client->RemoteDigest(m_currentFileName);
    } catch (const std::exception& e) {
        // A broken session is the attempt's failure; a refusal leaves the size as the check.
        if (!RemoteSessionRefused(e) || Aborted())
            throw;
        log("The server could not tell the checksum of " + part + " (" + e.what() +
            "); only its size was checked");
        return verified;
    }
    if (!remote) {
        // exchange returns the old flag, so this notice is logged once per run.
        if (!std::exchange(m_toldSizeOnly, true))
            log("The server offers no checksum; only the size of the parts is checked");
        return verified;
    }
    std::string ours;
    // SHA-256 is already at hand. Another algorithm comes from the hashes when they kept it;
    // otherwise the file is read again through a Hasher.
    if (remote->Algorithm == TDigestAlgorithm::SHA256) {
        ours = verified.SHA256;
    } else if (auto hex = hashes.ServerHex(remote->Algorithm)) {
        ours = std::move(*hex);
    } else {
        Hasher hasher(remote->Algorithm);
        file.Read([&](const char* data, std::size_t size) { hasher.Update(data, size); });
        ours = hasher.FinishHex();
    }
    const std::string algorithm(DigestAlgorithmName(remote->Algorithm));
    // Compared as plain strings, so both sides must be hex of the same case; TDigest keeps Hex in
    // lowercase.
    if (ours != remote->Hex) {
        log("Checksum mismatch for " + part + ": the server has " + algorithm + " " + remote->Hex +
            ", we received " + algorithm + " " + ours);
        return std::nullopt;
    }
    log("Part " + std::to_string(index + 1) + " matches the server's " + algorithm + " checksum");
    verified.ServerDigest = remote->Algorithm;
    return verified;
}

} // namespace tlv
