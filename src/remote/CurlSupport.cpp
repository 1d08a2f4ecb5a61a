/*
 * Puts every libcurl transfer on one footing. ConfigureRequest turns a CurlRequest into handle
 * options, ReceiveIntoReception collects the body up to its limit, and PerformTransfer runs the
 * handle until it ends, is stopped or passes its deadline. TTransferStop is shared between the
 * thread running the transfer and any thread asking it to stop: Request sets an atomic flag and,
 * under m_mutex, wakes the multi handle that PerformTransfer publishes in m_waiting for the length
 * of the transfer. ConfigureRequest must return CURLE_OK before PerformTransfer is called.
 */
#include "remote/CurlSupport.h"

#include <algorithm>

namespace tlv {

// The function-local static runs curl_global_init once, on the first call from any thread; its
// result is not looked at.
void InitialiseCurl() {
    // Thread-safe by the rules of static initialisation.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)code;
}

size_t ReceiveIntoReception(char* data, size_t size, size_t count, void* user) {
    auto& reception = *static_cast<CurlReception*>(user);
    const size_t bytes = size * count;
    // The subtraction cannot wrap, because this check keeps body.size() at or below limit.
    // Example: limit 0 and a 512-byte chunk give 512 > 0, so the first chunk overflows.
    if (bytes > reception.limit - reception.body.size()) {
        reception.overflow = true;
        return 0; // ends the transfer with a write error
    }
    reception.body.append(data, bytes);
    return bytes;
}

std::string HttpAddress(bool useSSL, const std::string& url, int32_t port) {
    const size_t slash = url.find('/');
    std::string address = useSSL ? "https://" : "http://";
    address += url.substr(0, slash);
    if (port > 0)
        address += ":" + std::to_string(port);
    if (slash != std::string::npos)
        address += url.substr(slash);
    return address;
}

CURLcode ConfigureRequest(CURL* handle, const CurlRequest& request) {
    CURLcode set = CURLE_OK;
    // Each setting runs only while all before it succeeded, so set ends as the first failing code
    // and later options are skipped.
    auto option = [&](CURLoption name, auto value) {
        if (set == CURLE_OK)
            set = curl_easy_setopt(handle, name, value);
    };
    option(CURLOPT_URL, request.address.c_str());
    option(CURLOPT_PROTOCOLS_STR, request.protocols);
    option(CURLOPT_REDIR_PROTOCOLS_STR, request.protocols);
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_ERRORBUFFER, request.errorText);
    // Every request is sent as HTTP/1.0.
    option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    if (request.postBody) {
        option(CURLOPT_POST, 1L);
        option(CURLOPT_POSTFIELDS, request.postBody->data());
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody->size()));
        option(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    } else {
        option(CURLOPT_HTTPGET, 1L);
    }
    if (request.headers)
        option(CURLOPT_HTTPHEADER, request.headers);
    if (request.userAgent)
        option(CURLOPT_USERAGENT, request.userAgent);
    option(CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    option(CURLOPT_MAXREDIRS, 10L);
    // Makes an HTTP status of 400 or above end the transfer with an error.
    option(CURLOPT_FAILONERROR, 1L);
    option(CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    // A speed under 1 byte/s for inactivitySeconds ends the transfer.
    option(CURLOPT_LOW_SPEED_LIMIT, 1L);
    option(CURLOPT_LOW_SPEED_TIME, request.inactivitySeconds);
    option(CURLOPT_WRITEFUNCTION, &ReceiveIntoReception);
    option(CURLOPT_WRITEDATA, request.reception);
    if (request.sslContext) {
        // The library's own chain and host-name checks are turned off, so only the installed
        // callback decides.
        option(CURLOPT_SSL_VERIFYPEER, 0L);
        option(CURLOPT_SSL_VERIFYHOST, 0L);
        // A resumed session would skip the check.
        option(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        option(CURLOPT_SSL_CTX_FUNCTION, request.sslContext);
        option(CURLOPT_SSL_CTX_DATA, request.sslContextData);
    }
    // Set even when empty: an empty server string makes libcurl use no proxy rather than one named
    // by the environment.
    option(CURLOPT_PROXY, request.proxy.server.c_str());
    option(CURLOPT_NOPROXY, "");
    if (!request.proxy.server.empty()) {
        option(CURLOPT_PROXYPORT, static_cast<long>(request.proxy.port));
        option(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (request.proxy.basicAuthentication) {
            option(CURLOPT_PROXYUSERNAME, request.proxy.username.c_str());
            option(CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
            option(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    return set;
}

TTransferStop::TTransferStop(std::stop_token token) {
    // A token that is already stopped runs Requester at once inside emplace, so m_requested is set
    // before any transfer starts.
    m_onStop.emplace(std::move(token), Requester{this});
}

void TTransferStop::Request() {
    // The flag is set before the lock, so a PerformTransfer that has not yet published its multi
    // handle still sees the request at its next round.
    m_requested = true;
    std::lock_guard lock(m_mutex);
    // Wakes curl_multi_poll in PerformTransfer; with no transfer running only the flag remains,
    // and it ends every later transfer.
    if (m_waiting)
        curl_multi_wakeup(m_waiting);
}

CURLcode PerformTransfer(CURL* handle, TTransferStop* stop) {
    // Without a stop, the blocking easy interface is enough.
    if (!stop)
        return curl_easy_perform(handle);
    // The multi interface, because only its wait can be woken from another thread.
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    {
        std::lock_guard lock(stop->m_mutex);
        // Published under the lock, so from here on Request can wake the wait.
        stop->m_waiting = multi;
    }
    CURLcode code = CURLE_OK;
    for (;;) {
        // Looked at before every round: a request raised before the transfer began counts too.
        if (stop->Requested()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (stop->Expired()) {
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        int active = 0;
        // Drives the transfer as far as it can go without waiting.
        if (curl_multi_perform(multi, &active) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        // No transfer is left running: the single handle has finished, and its message carries the
        // result.
        if (active == 0) {
            int left = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &left);
            code =
                message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
            break;
        }
        long waitMs = 1000;
        if (stop->m_deadline) {
            // Rounded up and clamped to 0..1000 ms: a deadline 250 ms away waits at most 250 ms,
            // and one already passed waits 0 ms so that the next round reports the timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *stop->m_deadline - TTransferStop::Clock::now());
            waitMs = std::clamp<long>(static_cast<long>(left.count()), 0L, waitMs);
        }
        // Sleeps until the socket has activity, the wait runs out or Request calls
        // curl_multi_wakeup.
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    {
        std::lock_guard lock(stop->m_mutex);
        // Cleared under the lock before cleanup, so Request never wakes a multi handle that has
        // been freed.
        stop->m_waiting = nullptr;
    }
    // Only the multi handle is freed; the easy handle goes back to the caller, who still owns it.
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return code;
}

} // namespace tlv
