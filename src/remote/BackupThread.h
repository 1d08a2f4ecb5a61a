#pragma once

#include "core/WorkerThread.h"
#include "model/SiteDefinition.h"
#include "remote/RemoteRecords.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tlv {

class TConnectorXMLRPC;
class TTransferStop;

// Runs one remote backup of one site on a thread of its own: starts it, learns the archive's
// file name, steps the server's engine until it has finished (pausing between steps when the
// site asks for throttling), learns the archive parts' names, and reports each stage. Every
// report is handed to the UI thread and the worker waits until the handler has returned.
//
// Use on the UI thread: create; set OnLog; LoadSiteDefinition; set the other events; Start().
// The last report of a run is one OnStep (failure or stop) or OnFinished (success). The
// connector is released when the run ends; the object stays until its holder lets it go, after
// Ended() (see TWorkerThread).
class TBackupThread : public TWorkerThread {
public:
    explicit TBackupThread(IUIDispatcher& ui);
    ~TBackupThread() override;

    // Events, set on the UI thread before Start() and run there. An event not set is skipped.
    std::function<void(const std::string& line)> OnLog;
    std::function<void(const TKeltroKOVAResponse& response, const std::string& lastError,
                       int32_t siteID)>
        OnStep;
    std::function<void(int32_t siteID)> OnFinished;
    std::function<void(int32_t siteID, const std::string& filename)> OnFilename;
    std::function<void(int32_t siteID, const TKeltroBackupFilenames& parts)> OnParts;

    // UI thread, before Start(). Loads the connector (which logs its lines at once).
    void LoadSiteDefinition(const TKeltroSiteDefinition& definition);

    // UI thread, before Start(). The run fails when it has not finished within `limit`: looked
    // at between steps and during a throttling pause, and a remote call under way is cut off
    // when the time is up. Zero or less: no limit, as at creation.
    void SetMaxRunTime(std::chrono::seconds limit) { m_maxRunTime = limit; }

    // Any thread. The stop request: a remote call under way is cut off at once, and a
    // throttling pause ends within 100 ms.
    void Terminate();
    bool Terminated() const;

    int32_t SiteID() const { return m_siteID; }
    int32_t Throttling() const { return m_throttling; }
    // The message of the failure that ended the run; empty while nothing has failed. Read it in
    // a handler or after Ended().
    const std::string& LastError() const { return m_lastError; }

protected:
    void Execute() override;

private:
    void run();
    bool stopRequested() const { return Terminated() || m_uiGone; }
    void report(const std::function<void()>& event);
    void reportLog(const std::string& line);
    void reportStep();
    void fail(const std::string& message);
    // Ends the run when a stop was requested or the time is up; false when it goes on.
    bool ended();
    // Ends the run after a remote call failed: as a stop or at the time limit when those cut
    // the call off, otherwise as a failure with the call's message.
    void callFailed(const std::exception& error);
    // Sleeps `seconds` in 100 ms steps; false when a stop was requested or the time ran out.
    bool pause(int32_t seconds);

    // Declared before the connector, whose calls it stops, so that it outlives them.
    std::unique_ptr<TTransferStop> m_stop;
    std::unique_ptr<TConnectorXMLRPC> m_connector;
    int32_t m_siteID = 0;
    int32_t m_throttling = 0;
    std::chrono::seconds m_maxRunTime{0};
    std::string m_lastError;
    bool m_uiGone = false; // worker thread only: the dispatcher no longer runs reports
};

} // namespace tlv
