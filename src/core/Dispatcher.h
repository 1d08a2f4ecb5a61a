#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tlv {

// The one road from a worker thread to the UI thread. Sites, the database and the windows live
// on the UI thread; a worker hands each event over and waits until it has run, so the handler
// sees the worker's data unchanged while it runs.
class IUIDispatcher {
public:
    virtual ~IUIDispatcher() = default;

    // Any thread. Runs `call` on the UI thread and returns when it has run; runs it at once when
    // called on the UI thread. An exception thrown by `call` is passed back to the caller.
    // Returns false without running `call` once the dispatcher has been shut down, so a worker
    // never waits for a UI thread that is gone.
    virtual bool Synchronize(const std::function<void()>& call) = 0;

    // Any thread. Queues `call` to run later on the UI thread and returns at once, also on the
    // UI thread itself: for work that needs no answer. Calls run in the order they were handed
    // over, together with Synchronize's. Returns false, dropping `call`, once the dispatcher has
    // been shut down.
    virtual bool Post(std::function<void()> call) = 0;

    // Any thread.
    virtual bool IsUIThread() const = 0;

    // UI thread. Keeps running handed-over calls until `done` returns true or the timeout
    // passes; returns `done()`. Every wait of the UI thread for a worker goes through here, so a
    // worker blocked handing over its last event is never waited on in turn.
    virtual bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;

    // UI thread, at program end. Refuses further calls and releases every worker waiting in
    // Synchronize (their calls do not run); calls still queued are dropped.
    virtual void Shutdown() = 0;
};

// The process's dispatcher, installed by the front end (desktop, command line, tests) before
// any site starts a worker. SetUIDispatcher(nullptr) removes it.
void SetUIDispatcher(IUIDispatcher* dispatcher);
// Raises std::logic_error when none is installed.
IUIDispatcher& UIDispatcher();

// A dispatcher run by a plain loop on the thread that created it: the headless driver, the
// command-line program and the tests. The owning thread calls ProcessPending or WaitFor to run
// the calls the workers hand over.
class TLoopDispatcher : public IUIDispatcher {
public:
    TLoopDispatcher();
    ~TLoopDispatcher() override;

    bool Synchronize(const std::function<void()>& call) override;
    bool Post(std::function<void()> call) override;
    bool IsUIThread() const override;

    // UI thread, before any worker starts. `hook` runs on the handing-over thread whenever the
    // queue goes from empty to non-empty, outside the dispatcher's lock: an event loop (the
    // desktop program's) uses it to schedule one ProcessPending on the UI thread rather than
    // poll. It must be safe to call from any thread and must not run calls itself.
    void SetWorkArrivedHook(std::function<void()> hook);

    // UI thread. Runs every call waiting now; returns how many ran. An exception thrown by a
    // posted call leaves here (no worker waits for it to hand it back to); the calls after it
    // stay queued for the next pass.
    int ProcessPending();

    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

    // UI thread. Runs handed-over calls for the given time.
    void RunFor(std::chrono::milliseconds duration);

    // Any thread. Wakes a WaitFor/RunFor early so it can re-check its condition.
    void Wake();

    void Shutdown() override;

private:
    struct Pending;
    // Queues `pending`; false once shut down.
    bool enqueue(std::shared_ptr<Pending> pending);

    std::thread::id m_uiThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Pending>> m_queue;
    std::atomic<size_t> m_queued{0}; // m_queue.size(), readable without the lock
    bool m_shutdown = false;
    bool m_woken = false;
    std::function<void()> m_workArrived;
};

} // namespace tlv
