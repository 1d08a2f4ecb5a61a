/*
 * Checks and masks health-check addresses with libcurl's own URL parser, derives the start and
 * fail addresses, and sends pings on a worker thread. Ping queues a request and, when no thread
 * runs, starts one together with a new TTransferStop. run takes requests in queue order, send
 * makes up to Tries attempts with a pause between them, and then the request's done is called
 * unless Stop came meanwhile. m_mutex guards the queue, m_busy and m_stopping, and m_wake wakes
 * both run and pause. Stop clears the queue, aborts the transfer under way, joins the thread and
 * resets the state, so the next Ping starts afresh.
 */
#include "remote/HealthCheck.h"

#include "core/Exceptions.h"
#include "core/Text.h"
#include "remote/CurlSupport.h"
#include "remote/LogMask.h"

#include <algorithm>
#include <vector>

namespace tlv {

namespace {

// Parts of an address read with libcurl's own parser, the same that will send the request, so
// what we check is what goes out.
class TUrlParts {
public:
    // curl_url can return null; Set and Get both check m_url, so a failed allocation makes Set
    // fail and Get return empty.
    TUrlParts() : m_url(curl_url()) {}
    ~TUrlParts() { curl_url_cleanup(m_url); }
    TUrlParts(const TUrlParts&) = delete;
    TUrlParts& operator=(const TUrlParts&) = delete;

    bool Set(CURLUPart part, const std::string& value) {
        return m_url && curl_url_set(m_url, part, value.c_str(), 0) == CURLUE_OK;
    }
    // Empty when the address has no such part.
    std::string Get(CURLUPart part) const {
        char* value = nullptr;
        if (!m_url || curl_url_get(m_url, part, &value, 0) != CURLUE_OK || !value)
            return {};
        std::string text(value);
        // The text belongs to libcurl and must be released with curl_free, so it is copied first.
        curl_free(value);
        return text;
    }

private:
    CURLU* m_url;
};

// The parts of an address a service knows the job by: never shown in a message.
std::vector<std::string> secretParts(const std::string& address) {
    TUrlParts url;
    std::vector<std::string> secrets;
    // An address the parser cannot read is masked as a whole.
    if (!url.Set(CURLUPART_URL, address))
        return {address};
    // For a path "/abc", the part kept is "abc" once the slash is removed below.
    for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_USER, CURLUPART_PASSWORD}) {
        std::string value = url.Get(part);
        if (part == CURLUPART_PATH && value.size() > 1)
            value.erase(0, 1); // the slash alone gives nothing away
        // A part of one character or less is not masked, since every copy of that character in the
        // message would turn into "****".
        if (value.size() > 1)
            secrets.push_back(value);
    }
    // The whole address is masked as well as its parts.
    secrets.push_back(address);
    return secrets;
}

std::string masked(std::string text, const std::string& address) {
    // Each secret is masked in turn across the whole text, so later secrets are matched against
    // text that is already partly masked.
    for (const std::string& secret : secretParts(address))
        text = MaskSecret(text, secret);
    return text;
}

// "10 s", "300 ms"
std::string limitText(std::chrono::milliseconds limit) {
    // For example, 10000 ms gives "10 s" and 2500 ms gives "2500 ms".
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

} // namespace

// Success, and any value outside the three enumerators, reaches the final return and gives
// "success".
const char* HealthSignalName(THealthSignal signal) {
    switch (signal) {
    case THealthSignal::Start:
        return "start";
    case THealthSignal::Failure:
        return "fail";
    case THealthSignal::Success:
        break;
    }
    return "success";
}

THealthCheckURL ParseHealthCheckURL(std::string_view text) {
    const std::string address(Trim(text));
    TUrlParts url;
    const bool parsed = url.Set(CURLUPART_URL, address);
    const std::string scheme = parsed ? ToLowerAscii(url.Get(CURLUPART_SCHEME)) : std::string();
    const std::string host = parsed ? url.Get(CURLUPART_HOST) : std::string();
    if (scheme != "http" && scheme != "https")
        throw EConvertError("is no http:// or https:// address");
    // libcurl reads "https:///name" as host "name"; the user meant no host there.
    const size_t authority = address.find("://");
    if (host.empty() || authority == std::string::npos || address[authority + 3] == '/')
        throw EConvertError("names no host");
    std::string shown = scheme + "://" + host;
    if (const std::string port = url.Get(CURLUPART_PORT); !port.empty())
        shown += ":" + port;
    return {address, shown + "/****"};
}

std::string HealthCheckAddress(const THealthCheckURL& url, THealthSignal signal) {
    if (signal == THealthSignal::Success)
        return url.Address;
    TUrlParts parts;
    if (!parts.Set(CURLUPART_URL, url.Address))
        return url.Address; // ParseHealthCheckURL read it; not reached
    std::string path = parts.Get(CURLUPART_PATH);
    // Trailing slashes are removed, so "/abc/" becomes "/abc/start" rather than "/abc//start", and
    // a path of "/" becomes "/start".
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    path += signal == THealthSignal::Start ? "/start" : "/fail";
    // The path is set through the parser, so any query stays behind it in the reassembled URL.
    if (!parts.Set(CURLUPART_PATH, path))
        return url.Address;
    return parts.Get(CURLUPART_URL);
}

THealthCheckPinger::THealthCheckPinger(THealthCheckLimits limits) : m_limits(limits) {}

THealthCheckPinger::~THealthCheckPinger() {
    Stop();
}

void THealthCheckPinger::Ping(const THealthCheckURL& url, THealthSignal signal, TDone done) {
    // Locks are taken in the same order as in Stop: m_lifeMutex first, then m_mutex.
    std::lock_guard life(m_lifeMutex);
    std::lock_guard lock(m_mutex);
    m_queue.push_back({url, signal, std::move(done)});
    // No thread is joinable on the first ping and after Stop has reset m_thread.
    if (!m_thread.joinable()) {
        InitialiseCurl();
        // A new stop object is made for each thread because Stop discards the old one.
        m_stop = std::make_unique<TTransferStop>();
        try {
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            // If the thread cannot be made, every queued ping is dropped, earlier ones included,
            // and std::system_error reaches the caller.
            m_queue.clear();
            m_stop.reset();
            throw;
        }
    }
    m_wake.notify_all();
}

bool THealthCheckPinger::Idle() const {
    std::lock_guard lock(m_mutex);
    // m_busy stays set from taking a request until its done has returned, so Idle is false while a
    // callback runs.
    return m_queue.empty() && !m_busy;
}

void THealthCheckPinger::Stop() {
    // Held throughout, so that a Ping meanwhile waits and then starts a new thread rather than
    // queue for one that is ending.
    std::lock_guard life(m_lifeMutex);
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            return;
        m_stopping = true;
        m_queue.clear();
        // This aborts the transfer under way, and m_stopping makes both run and pause return.
        m_stop->Request();
    }
    m_wake.notify_all();
    // The join happens without m_mutex held, because run needs that mutex to finish.
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_thread = {};
    m_stop.reset();
    m_stopping = false;
    m_busy = false;
}

void THealthCheckPinger::run() {
    for (;;) {
        TRequest request;
        {
            std::unique_lock lock(m_mutex);
            // A stop takes precedence over anything still queued.
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            request = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
        }
        const TResult result = send(request);
        bool stopped = false;
        {
            std::lock_guard lock(m_mutex);
            // m_stopping is read after send returns, so a ping that Stop ended reports nothing.
            stopped = m_stopping;
        }
        if (!stopped && request.Done) {
            try {
                request.Done(result);
            } catch (...) {
                // A report that failed must not end the pings after it.
            }
        }
        std::lock_guard lock(m_mutex);
        m_busy = false;
    }
}

bool THealthCheckPinger::pause() {
    std::unique_lock lock(m_mutex);
    // wait_for returns true as soon as m_stopping is set; negated, this gives false on a stop and
    // true after the full Pause.
    return !m_wake.wait_for(lock, m_limits.Pause, [&] { return m_stopping; });
}

THealthCheckPinger::TResult THealthCheckPinger::send(const TRequest& request) {
    TResult result;
    result.Signal = request.Signal;
    const std::string address = HealthCheckAddress(request.URL, request.Signal);
    // The cast truncates: 300 ms gives 0 s, which is raised to 1 below. The whole try is still
    // bounded by the millisecond deadline on m_stop.
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(m_limits.TryTimeout);
    for (int attempt = 1; attempt <= m_limits.Tries; ++attempt) {
        // There is a pause only before the second and later tries; a stop during it keeps the
        // previous try's message.
        if (attempt > 1 && !pause())
            break;
        result.Tries = attempt;
        CurlHandle handle;
        char errorText[CURL_ERROR_SIZE] = {};
        // A service answers "OK" or a small page; the answer itself tells us nothing more.
        CurlReception reception;
        reception.limit = 64 * 1024;
        const CurlRequest curlRequest{
            .address = address,
            .userAgent = "Tolvane",
            .connectTimeoutSeconds = std::max<long>(1, static_cast<long>(timeout.count())),
            .inactivitySeconds = std::max<long>(1, static_cast<long>(timeout.count())),
            .reception = &reception,
            .errorText = errorText,
            .proxy = {}, // none: a health check goes straight to its service
        };
        CURLcode code =
            handle.handle ? ConfigureRequest(handle.handle, curlRequest) : CURLE_OUT_OF_MEMORY;
        if (code == CURLE_OK) {
            // The deadline is set again for every try.
            m_stop->SetDeadline(std::chrono::steady_clock::now() + m_limits.TryTimeout);
            code = PerformTransfer(handle.handle, m_stop.get());
        }
        // The service answered well before its page outgrew our limit.
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && reception.overflow)) {
            result.Ok = true;
            result.Message.clear();
            return result;
        }
        // The abort comes from Stop, and the attempts end without further tries.
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            result.Message = "stopped at program end";
            break;
        }
        if (code == CURLE_OPERATION_TIMEDOUT)
            result.Message = "no answer within " + limitText(m_limits.TryTimeout);
        else
            result.Message = errorText[0] ? errorText : curl_easy_strerror(code);
        // The library's error text may quote the address, so the address's secret parts are masked
        // in it.
        result.Message = masked(result.Message, request.URL.Address);
    }
    return result;
}

} // namespace tlv
