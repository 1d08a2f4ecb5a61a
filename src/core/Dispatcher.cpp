/*
 * Holds the process-wide dispatcher slot and a queue-based dispatcher whose creating thread runs
 * calls that other threads hand over. Synchronize and Post wrap each call in a shared Pending
 * record that enqueue appends under m_mutex. ProcessPending, on the owning thread, pops records
 * and runs each with the lock released. For a Synchronize record it then marks the record finished
 * and wakes the worker waiting on it. WaitFor alternates ProcessPending with a short lock-free
 * spin on m_queued and a bounded sleep on m_wake, which enqueue and Wake signal. Shutdown sets a
 * flag that makes enqueue refuse, and releases queued waiters without running their calls.
 */
#include "core/Dispatcher.h"

#include <atomic>
#include <exception>
#include <stdexcept>

namespace tlv {

namespace {
// Atomic, so any thread can read the installed dispatcher without a lock.
std::atomic<IUIDispatcher*> g_dispatcher{nullptr};
}

void SetUIDispatcher(IUIDispatcher* dispatcher) {
    g_dispatcher = dispatcher;
}

IUIDispatcher& UIDispatcher() {
    IUIDispatcher* dispatcher = g_dispatcher.load();
    if (!dispatcher)
        throw std::logic_error("No UI dispatcher has been installed");
    return *dispatcher;
}

namespace {
// How long each side polls before it sleeps. A worker reporting progress hands events over in
// quick succession; waking a sleeping thread costs tens of microseconds each way, polling for a
// moment costs none of that, and a quiet loop still sleeps almost at once.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Returns true as soon as ready() holds, or false once kSpinTime has passed: ready at 20µs gives
// true, never ready gives false after about 50µs.
template <typename Ready> bool spinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

struct TLoopDispatcher::Pending {
    // A handed-over call borrows the worker's function, which outlives the wait; a posted one
    // owns its function, since nobody waits for it.
    const std::function<void()>* call = nullptr;
    std::function<void()> posted;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    // Set only after ProcessPending has run the call; Shutdown sets finished without it, so
    // Synchronize then returns false.
    bool ran = false;
    std::condition_variable done;
};

// The constructing thread becomes the UI thread, so build the dispatcher on the thread that will
// call ProcessPending and WaitFor.
TLoopDispatcher::TLoopDispatcher() : m_uiThread(std::this_thread::get_id()) {}

TLoopDispatcher::~TLoopDispatcher() {
    Shutdown();
}

bool TLoopDispatcher::IsUIThread() const {
    return std::this_thread::get_id() == m_uiThread;
}

bool TLoopDispatcher::Synchronize(const std::function<void()>& call) {
    // Only this thread drains the queue, so queueing and waiting here would never return; the call
    // runs directly instead.
    if (IsUIThread()) {
        call();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->call = &call;
    if (!enqueue(pending))
        return false;
    // The lock-free spin catches a quick answer. The wait that follows rechecks finished under
    // m_mutex, the mutex ProcessPending holds when it sets the flag, so a notify sent before the
    // wait begins is not lost.
    spinUntil([&] { return pending->finished.load(); });
    std::unique_lock lock(m_mutex);
    pending->done.wait(lock, [&] { return pending->finished.load(); });
    if (pending->error)
        std::rethrow_exception(pending->error);
    return pending->ran;
}

bool TLoopDispatcher::Post(std::function<void()> call) {
    // An empty function is accepted but never queued, since invoking it on the UI thread would
    // throw.
    if (!call)
        return true;
    auto pending = std::make_shared<Pending>();
    pending->posted = std::move(call);
    pending->call = &pending->posted;
    return enqueue(std::move(pending));
}

void TLoopDispatcher::SetWorkArrivedHook(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_workArrived = std::move(hook);
}

bool TLoopDispatcher::enqueue(std::shared_ptr<Pending> pending) {
    bool wasEmpty = false;
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutdown)
            return false;
        // The hook fires only on the empty-to-non-empty step, so a burst of hand-overs costs one
        // notification, and one ProcessPending drains them all.
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(pending));
        m_queued = m_queue.size();
        if (wasEmpty)
            hook = m_workArrived;
    }
    m_wake.notify_all();
    // Runs after the lock is released, so a hook that calls back into this dispatcher cannot
    // deadlock on m_mutex.
    if (hook)
        hook();
    return true;
}

// The lock is released around each call, so workers can enqueue meanwhile; those entries run in
// the same pass, because the loop ends only when the queue is empty.
int TLoopDispatcher::ProcessPending() {
    int count = 0;
    std::unique_lock lock(m_mutex);
    while (!m_queue.empty()) {
        auto pending = m_queue.front();
        m_queue.pop_front();
        m_queued = m_queue.size();
        lock.unlock();
        // No try here, so a posted call's exception leaves ProcessPending with later entries still
        // queued, and the throwing call is not counted.
        if (pending->posted) {
            ++count;
            pending->posted();
            lock.lock();
            continue;
        }
        try {
            (*pending->call)();
        } catch (...) {
            pending->error = std::current_exception();
        }
        // Relocking before setting ran and finished keeps the update ordered with the waiter's
        // check in Synchronize, which holds the same mutex.
        lock.lock();
        pending->ran = true;
        pending->finished = true;
        pending->done.notify_all();
        ++count;
    }
    return count;
}

// With a 100ms timeout and a quiet queue, each round spins 50µs and then sleeps at most 5ms, so
// done() is polled at least every few milliseconds. Past the deadline, one last ProcessPending
// runs before the result of done() is returned.
bool TLoopDispatcher::WaitFor(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ProcessPending();
        if (done())
            return true;
        // Work that arrived during the spin is run at once, without going to sleep.
        if (spinUntil([&] { return m_queued.load() > 0; }))
            continue;
        std::unique_lock lock(m_mutex);
        // The condition is polled as well as signalled: it may depend on state (a thread that
        // ended) that nobody announces through this dispatcher.
        const auto wakeAt =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        m_wake.wait_until(lock, wakeAt, [&] { return !m_queue.empty() || m_woken; });
        // Consumes the flag, so one Wake ends only the sleep in progress or the next one.
        m_woken = false;
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            ProcessPending();
            return done();
        }
    }
}

// The condition is never true, so this processes calls for the whole duration.
void TLoopDispatcher::RunFor(std::chrono::milliseconds duration) {
    WaitFor([] { return false; }, duration);
}

void TLoopDispatcher::Wake() {
    std::lock_guard lock(m_mutex);
    // Set under the lock, so a wait that begins after Wake sees the flag and returns at once.
    m_woken = true;
    m_wake.notify_all();
}

void TLoopDispatcher::Shutdown() {
    std::lock_guard lock(m_mutex);
    m_shutdown = true;
    for (auto& pending : m_queue) {
        // Marking finished while ran stays false makes each waiting Synchronize return false;
        // posted records are simply dropped.
        pending->finished = true;
        pending->done.notify_all();
    }
    m_queue.clear();
    m_queued = 0;
}

} // namespace tlv
