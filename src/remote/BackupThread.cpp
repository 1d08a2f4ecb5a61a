/*
 * Drives one remote backup on a worker thread. Execute arms the optional deadline on the shared
 * stop object, then run calls the connector's start, file-name, step, API-version and parts
 * requests in that order. Each outcome reaches the UI through report, which runs the event via
 * Synchronize. Between stages, ended() checks for a stop or an expired deadline and closes the run
 * with a final report.
 */
#include "remote/BackupThread.h"

#include "core/Exceptions.h"
#include "core/Version.h"
#include "remote/CurlSupport.h"
#include "remote/XMLRPCConnector.h"

#include <chrono>
#include <thread>

namespace tlv {

namespace {
// "12 hours", "90 minutes", "1 second": the largest unit that states the limit exactly.
std::string durationText(std::chrono::seconds limit) {
    auto amount = [](long long count, const std::string& unit) {
        return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
    };
    const long long seconds = limit.count();
    // Tries hours, then minutes, then seconds: 5400 seconds is not a whole hour and gives "90
    // minutes", 3600 gives "1 hour", and 61 gives "61 seconds".
    if (seconds % 3600 == 0)
        return amount(seconds / 3600, "hour");
    if (seconds % 60 == 0)
        return amount(seconds / 60, "minute");
    return amount(seconds, "second");
}
} // namespace

TBackupThread::TBackupThread(IUIDispatcher& ui)
    : TWorkerThread(ui), m_stop(std::make_unique<TTransferStop>()),
      m_connector(std::make_unique<TConnectorXMLRPC>()) {
    // The connector's log lines go through reportLog, so they reach OnLog on the UI thread rather
    // than on the worker.
    m_connector->OnLog = [this](const std::string& line) { reportLog(line); };
    // The connector's calls watch the same stop object that Terminate signals and that holds the
    // deadline, which is how either one cuts off a call under way.
    m_connector->Caller.Stop = m_stop.get();
}

void TBackupThread::Terminate() {
    m_stop->Request();
}

bool TBackupThread::Terminated() const {
    return m_stop->Requested();
}

TBackupThread::~TBackupThread() {
    Join();
}

void TBackupThread::LoadSiteDefinition(const TKeltroSiteDefinition& definition) {
    if (!m_connector)
        return; // the run is over; nothing left to load
    m_connector->LoadSiteDefinition(definition);
    m_siteID = definition.SiteID;
    m_throttling = definition.Throttling;
}

void TBackupThread::Execute() {
    try {
        // The deadline is armed on the worker just before run, so the limit counts from the actual
        // start rather than from SetMaxRunTime.
        if (m_maxRunTime.count() > 0)
            m_stop->SetDeadline(TTransferStop::Clock::now() + m_maxRunTime);
        run();
    } catch (const std::exception& error) {
        // Only resource exhaustion gets here; the site still learns that the run failed.
        try {
            fail(error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // Released on every exit path, including after an exception, so a later LoadSiteDefinition
    // finds it null and returns.
    m_connector.reset();
}

void TBackupThread::report(const std::function<void()>& event) {
    // Once Synchronize has returned false, no further event is attempted, and stopRequested turns
    // true, which ends the run at its next check.
    if (m_uiGone)
        return;
    try {
        if (!Synchronize(event))
            m_uiGone = true;
    } catch (...) {
        // A handler's own failure is the UI side's business; the backup goes on.
    }
}

void TBackupThread::reportLog(const std::string& line) {
    // Capturing line by reference holds because the worker waits until the handler has returned.
    report([&] {
        if (OnLog)
            OnLog(line);
    });
}

void TBackupThread::reportStep() {
    report([&] {
        if (OnStep)
            OnStep(m_connector->Response, m_lastError, m_siteID);
    });
}

void TBackupThread::fail(const std::string& message) {
    // Set before the step report, so OnStep's lastError argument and LastError() both carry the
    // message.
    m_lastError = message;
    m_connector->SetLayerError(message);
    reportStep();
}

bool TBackupThread::ended() {
    // A stop ends the run with a step report carrying the last response and no error.
    if (stopRequested()) {
        reportStep();
        return true;
    }
    // Checked after the stop request, so a run that is both stopped and past its deadline ends as
    // a stop, without an error.
    if (m_stop->Expired()) {
        fail("The backup did not finish within " + durationText(m_maxRunTime) +
             "; it was stopped.");
        return true;
    }
    return false;
}

void TBackupThread::callFailed(const std::exception& error) {
    if (!ended())
        fail(error.what());
}

bool TBackupThread::pause(int32_t seconds) {
    // Thirty seconds of throttling is 300 sleeps of 100 ms. The count is formed in 64 bits, so a
    // large int32 value cannot overflow it.
    const int64_t steps = int64_t{seconds} * 10;
    for (int64_t i = 0; i < steps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stopRequested() || m_stop->Expired())
            return false;
    }
    return true;
}

void TBackupThread::run() {
    TConnectorXMLRPC& connector = *m_connector;
    if (ended())
        return;
    reportLog("Initializing remote backup");
    try {
        connector.StartBackup();
    } catch (const std::exception& error) {
        return callFailed(error);
    }
    reportStep();
    if (ended())
        return;

    reportLog("Retrieving remote filename");
    try {
        connector.GetFilename();
    } catch (const std::exception& error) {
        return callFailed(error);
    }
    report([&] {
        if (OnFilename)
            OnFilename(m_siteID, connector.Filename);
    });
    if (ended())
        return;

    // Steps the engine until its response says finished; each pass sends one step report, after
    // the throttling pause.
    while (!connector.Response.IsFinished) {
        try {
            reportLog("Ticking remote backup engine");
            connector.ContinueBackup();
            if (m_throttling > 0) {
                reportLog("Throttling; waiting for " + std::to_string(m_throttling) + " seconds");
                if (!pause(m_throttling)) {
                    // A pause cut short is settled by ended(), which reports either the stop or
                    // the time limit; the run ends here in both cases.
                    ended();
                    return;
                }
            }
        } catch (const std::exception& error) {
            return callFailed(error);
        }
        reportStep();
        if (ended())
            return;
    }

    // Asked only when the connector does not yet hold a version.
    if (connector.APIVersion.empty()) {
        reportLog("Getting the API version");
        try {
            connector.GetAPI();
        } catch (const std::exception& error) {
            return callFailed(error);
        }
        if (ended())
            return;
    }

    // A version text that does not read as "major.minor" comes from a server we do not know;
    // asking it for the parts is safer than assuming a single archive and downloading only a
    // part of the backup.
    bool withParts = true;
    try {
        withParts = ToVersionNumber(connector.APIVersion) >= kFirstVersionWithParts;
    } catch (const EConvertError&) {
    }
    if (!withParts) {
        reportLog("The site's API version (" + connector.APIVersion +
                  ") does not support multipart backups; skipping multipart detection.");
    } else {
        reportLog("Retrieving filenames of the backup file's parts");
        try {
            connector.GetParts(-1);
        } catch (const std::exception& error) {
            return callFailed(error);
        }
        report([&] {
            if (OnParts)
                OnParts(m_siteID, connector.Parts);
        });
    }

    // OnFinished follows one more stop and deadline check, so a stop during the parts request ends
    // the run with OnStep instead.
    if (ended())
        return;
    report([&] {
        if (OnFinished)
            OnFinished(m_siteID);
    });
}

} // namespace tlv
