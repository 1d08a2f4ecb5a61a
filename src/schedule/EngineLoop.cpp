/*
 * Runs the UI thread's loop: the constructor installs the loop's dispatcher as the UI dispatcher,
 * and RunUntil runs the queue tick (backup queue, then download queue) and the schedule tick at
 * their own intervals. Between ticks it waits on the dispatcher until the next due tick, the
 * deadline or the done condition. A tick that throws leaves its timer off for the rest of the
 * loop's life and keeps its message in m_lastTickError. The destructor shuts the engine down
 * before the dispatcher is uninstalled.
 */
#include "schedule/EngineLoop.h"

#include "schedule/ScheduleRunner.h"
#include "sites/SiteManager.h"
#include "sites/Queues.h"

#include <algorithm>
#include <exception>

namespace tlv {

void QueueTick() {
    BackupQueue().Process();
    DownloadQueue().Process();
}

void ScheduleTick() { CheckSchedules(); }

TEngineLoop::TEngineLoop(bool runSchedule) : m_runSchedule(runSchedule) {
    SetUIDispatcher(&m_dispatcher);
    const auto now = std::chrono::steady_clock::now();
    m_nextQueueTick = now + QueueInterval;
    m_nextScheduleTick = now; // the schedule is checked as soon as the loop runs
}

TEngineLoop::~TEngineLoop() {
    // The workers hold on to this loop's dispatcher: every one has ended before it goes.
    ShutdownEngine(m_dispatcher);
    SetUIDispatcher(nullptr);
}

bool TEngineLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const auto now = clock::now();
        if (m_queueTimerOn && now >= m_nextQueueTick) {
            // Cleared first, so a tick that throws leaves its timer off; only a tick that returns
            // switches it back on.
            m_queueTimerOn = false;
            try {
                QueueTick();
                m_queueTimerOn = true;
            } catch (const std::exception& e) {
                m_lastTickError = e.what();
            }
            // The interval counts from the end of the tick, so a long tick never makes the next
            // one due at once.
            m_nextQueueTick = clock::now() + QueueInterval;
        }
        if (m_runSchedule && m_scheduleTimerOn && now >= m_nextScheduleTick) {
            m_scheduleTimerOn = false;
            try {
                ScheduleTick();
                m_scheduleTimerOn = true;
            } catch (const std::exception& e) {
                m_lastTickError = e.what();
            }
            m_nextScheduleTick = clock::now() + ScheduleInterval;
        }
        // Checked after the ticks, so a tick that completes the work ends the call without a wait.
        if (done())
            return true;
        auto wakeAt = deadline;
        if (m_queueTimerOn)
            wakeAt = std::min(wakeAt, m_nextQueueTick);
        if (m_runSchedule && m_scheduleTimerOn)
            wakeAt = std::min(wakeAt, m_nextScheduleTick);
        // Never negative: a tick due 20 ms ago gives a wait of zero, not a negative timeout.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(wakeAt - clock::now(), clock::duration::zero()));
        if (m_dispatcher.WaitFor(done, wait))
            return true;
        // At the deadline the answer is done()'s own, so a condition met during the last wait
        // still counts as success.
        if (clock::now() >= deadline)
            return done();
    }
}

} // namespace tlv
