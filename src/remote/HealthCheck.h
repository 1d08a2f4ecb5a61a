#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tlv {

class TTransferStop;

// Health-check services watch a job by the plain GETs it sends: "<address>/start" as it begins,
// the address itself when it ends well, "<address>/fail" when it fails. A service that hears no
// success within its grace time raises the alarm on its own, so a lost ping is never silent.

enum class THealthSignal { Start, Success, Failure };
// "start", "success", "fail": how the log names the signal.
const char* HealthSignalName(THealthSignal signal);

// An address the user gave, checked. The address holds the secret the service knows the job by
// (its path, a query, a user name), so only Masked may ever be shown: scheme, host and port,
// then "/****", which still tells the user which service it is.
struct THealthCheckURL {
    std::string Address; // as the user gave it, blanks around it removed
    std::string Masked;
};

// Raises EConvertError, never quoting the text, when it is no http:// or https:// address with
// a host name. Any thread.
THealthCheckURL ParseHealthCheckURL(std::string_view text);

// The address a signal goes to: the path gets "/start" or "/fail" (ahead of any query); success
// uses the address as it is. Any thread.
std::string HealthCheckAddress(const THealthCheckURL& url, THealthSignal signal);

struct THealthCheckLimits {
    std::chrono::milliseconds TryTimeout{10000}; // one request, connecting included
    int Tries = 3;
    std::chrono::milliseconds Pause{2000}; // between tries
};

// Sends pings one after another on a thread of its own, so that neither a window nor the engine
// ever waits on a health-check service. Pings keep their order: a service must hear "start"
// before the success that follows it. The thread starts with the first ping and runs until Stop;
// a ping after Stop starts it again.
class THealthCheckPinger {
public:
    struct TResult {
        THealthSignal Signal = THealthSignal::Success;
        bool Ok = false;
        int Tries = 0;       // requests made
        std::string Message; // why the last try failed, with the address's secret parts masked
    };
    // Runs on the pinger's thread once the ping succeeded or its last try failed. Must not block
    // for long, nor call Ping or Stop (hand the result to the UI thread with
    // IUIDispatcher::Post); exceptions are swallowed.
    using TDone = std::function<void(const TResult&)>;

    explicit THealthCheckPinger(THealthCheckLimits limits = {});
    ~THealthCheckPinger(); // Stop()
    THealthCheckPinger(const THealthCheckPinger&) = delete;
    THealthCheckPinger& operator=(const THealthCheckPinger&) = delete;

    // Any thread. Queues the ping. Raises std::system_error when no thread can be made.
    void Ping(const THealthCheckURL& url, THealthSignal signal, TDone done);
    // Any thread. Nothing queued and nothing under way; `done` of every ping has returned.
    bool Idle() const;
    // Any thread but the pinger's own. Drops the queued pings (their `done` is not called),
    // ends the one under way at once and joins the thread.
    void Stop();

private:
    struct TRequest {
        THealthCheckURL URL;
        THealthSignal Signal = THealthSignal::Success;
        TDone Done;
    };
    void run();
    TResult send(const TRequest& request);
    // Waits between tries; false when Stop came meanwhile.
    bool pause();

    const THealthCheckLimits m_limits;
    std::mutex m_lifeMutex; // held by Ping and Stop: the thread starts and ends under it
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TRequest> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::unique_ptr<TTransferStop> m_stop; // made with the thread, for the requests it sends
    std::thread m_thread;
};

} // namespace tlv
