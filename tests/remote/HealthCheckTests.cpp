// The health-check pinger against a loopback stand-in for the service: the addresses each
// signal goes to, retries, limits, masking, and a stop that does not wait for a silent service.

#include "common/HealthCheckPeer.h"
#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "remote/HealthCheck.h"

#include <gtest/gtest.h>
#include <mutex>

namespace tlv::test {
namespace {

using namespace std::chrono_literals;

// Each case lists the text, its masked form (scheme, host and port kept, the path and any user
// information replaced by "****") and the three addresses HealthCheckAddress builds from it: Start
// appends "/start" and Failure "/fail" to the path, while Success returns the path exactly as
// parsed, so the second case keeps its trailing slash only for Success.
TEST(HealthCheckURL, CheckedMaskedAndSuffixed) {
    struct Case {
        std::string text, masked, start, success, fail;
    };
    const Case cases[] = {
        {"https://hc-ping.example/0f1e-key", "https://hc-ping.example/****",
         "https://hc-ping.example/0f1e-key/start", "https://hc-ping.example/0f1e-key",
         "https://hc-ping.example/0f1e-key/fail"},
        // Blanks around it go; a trailing slash does not double; the port stays in view.
        {"  http://127.0.0.1:8080/ping/key/slug/ ", "http://127.0.0.1:8080/****",
         "http://127.0.0.1:8080/ping/key/slug/start", "http://127.0.0.1:8080/ping/key/slug/",
         "http://127.0.0.1:8080/ping/key/slug/fail"},
        // The suffix belongs to the path, ahead of the query.
        {"https://hc.example/key?rid=7", "https://hc.example/****",
         "https://hc.example/key/start?rid=7", "https://hc.example/key?rid=7",
         "https://hc.example/key/fail?rid=7"},
        // A user name and password never show.
        {"https://user:pw@hc.example/k", "https://hc.example/****",
         "https://user:pw@hc.example/k/start", "https://user:pw@hc.example/k",
         "https://user:pw@hc.example/k/fail"},
        {"http://[::1]:9/k", "http://[::1]:9/****", "http://[::1]:9/k/start", "http://[::1]:9/k",
         "http://[::1]:9/k/fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const THealthCheckURL url = ParseHealthCheckURL(c.text);
        EXPECT_EQ(url.Masked, c.masked);
        EXPECT_EQ(HealthCheckAddress(url, THealthSignal::Start), c.start);
        EXPECT_EQ(HealthCheckAddress(url, THealthSignal::Success), c.success);
        EXPECT_EQ(HealthCheckAddress(url, THealthSignal::Failure), c.fail);
    }

    // Each text here lacks a usable http or https scheme or a host, or has a blank in the host,
    // and must throw EConvertError; a parse that returns records a failure, and any other
    // exception type escapes the catch and fails the test.
    for (const std::string bad :
         {"", "   ", "ftp://hc.example/secret-key", "hc.example/secret-key", "http://",
          "https:///secret-key", "mailto:secret-key@hc.example", "http://hc example/secret-key"}) {
        SCOPED_TRACE(bad);
        try {
            ParseHealthCheckURL(bad);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            // The message is shown beside the setting's name; it must not quote the secret.
            EXPECT_EQ(std::string(e.what()).find("secret-key"), std::string::npos) << e.what();
        }
    }
}

// Collects the results the pinger reports on its thread.
class Results {
public:
    // The callback captures this, so the Results object must outlive every ping that may still
    // report; the mutex is needed because the pinger calls it on its own thread.
    THealthCheckPinger::TDone Collector() {
        return [this](const THealthCheckPinger::TResult& result) {
            std::lock_guard lock(m_mutex);
            m_results.push_back(result);
        };
    }
    // Returns a copy of whatever has arrived once count results are in or the timeout passes, so a
    // late or missing result fails the caller's size assertion instead of hanging; with count 0
    // the condition already holds.
    std::vector<THealthCheckPinger::TResult> Wait(size_t count,
                                                  std::chrono::milliseconds timeout = 60s) {
        WaitFor(
            [&] {
                std::lock_guard lock(m_mutex);
                return m_results.size() >= count;
            },
            timeout);
        std::lock_guard lock(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::vector<THealthCheckPinger::TResult> m_results;
};

constexpr THealthCheckLimits kQuick{10s, 3, 50ms};

// Three pings queued back to back are sent one at a time in queue order: the peer logs start,
// plain and fail paths in that order, and each result reports a single try.
TEST(HealthCheckPinger, SignalsReachTheirPathsInOrder) {
    Sandbox sandbox;
    HealthCheckPeer peer(sandbox.Path("peer"));
    THealthCheckPinger pinger(kQuick);
    Results results;
    const THealthCheckURL url = ParseHealthCheckURL(peer.URL("/job-key"));
    pinger.Ping(url, THealthSignal::Start, results.Collector());
    pinger.Ping(url, THealthSignal::Success, results.Collector());
    pinger.Ping(url, THealthSignal::Failure, results.Collector());
    const auto got = results.Wait(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& result : got) {
        EXPECT_TRUE(result.Ok) << result.Message;
        EXPECT_EQ(result.Tries, 1);
    }
    EXPECT_EQ(got[0].Signal, THealthSignal::Start);
    EXPECT_EQ(got[2].Signal, THealthSignal::Failure);
    EXPECT_EQ(peer.Paths(),
              (std::vector<std::string>{"/job-key/start", "/job-key", "/job-key/fail"}));
    EXPECT_TRUE(WaitFor([&] { return pinger.Idle(); }));
}

// The peer fails its first N requests with HTTP 500 or by dropping the connection; with N = 2 the
// third try succeeds, with N = 9 all three fail, and either way the peer sees exactly three
// requests.
TEST(HealthCheckPinger, RetriesAnErrorOrAClosedConnectionUpToThreeTries) {
    struct Case {
        std::vector<std::string> options;
        bool ok;
        std::string reason; // part of the last try's message
    };
    const Case cases[] = {
        {{"--fail-first", "2", "--fail-with", "500"}, true, ""},
        {{"--fail-first", "2", "--fail-with", "drop"}, true, ""},
        {{"--fail-first", "9", "--fail-with", "500"}, false, "500"},
        {{"--fail-first", "9", "--fail-with", "drop"}, false, "Empty reply"},
    };
    for (const Case& c : cases) {
        // The trace names the case by its failure count and failure kind, options[1] and
        // options[3].
        SCOPED_TRACE(c.options[1] + " " + c.options[3]);
        Sandbox sandbox;
        HealthCheckPeer peer(sandbox.Path("peer"), c.options);
        THealthCheckPinger pinger(kQuick);
        Results results;
        pinger.Ping(ParseHealthCheckURL(peer.URL("/job-key")), THealthSignal::Success,
                    results.Collector());
        const auto got = results.Wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Ok, c.ok) << got[0].Message;
        EXPECT_EQ(got[0].Tries, 3);
        EXPECT_EQ(peer.Paths().size(), 3u);
        // Only the last try's message is reported, and it must name the cause but never the key in
        // the path.
        if (!c.ok) {
            EXPECT_NE(got[0].Message.find(c.reason), std::string::npos) << got[0].Message;
            EXPECT_EQ(got[0].Message.find("job-key"), std::string::npos) << got[0].Message;
        }
    }
}

// Nothing listens on the free port, so every connect fails; the pinger still spends all three
// tries and reports a non-empty message that leaves out the key.
TEST(HealthCheckPinger, UnreachableServiceFailsAfterThreeTriesWithoutTheSecret) {
    const int port = FreeLoopbackPort();
    THealthCheckPinger pinger(kQuick);
    Results results;
    pinger.Ping(ParseHealthCheckURL("http://127.0.0.1:" + std::to_string(port) + "/job-key"),
                THealthSignal::Start, results.Collector());
    const auto got = results.Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].Ok);
    EXPECT_EQ(got[0].Tries, 3);
    EXPECT_FALSE(got[0].Message.empty());
    EXPECT_EQ(got[0].Message.find("job-key"), std::string::npos) << got[0].Message;
}

// The silent peer takes each request but never answers, so each of the two tries runs to its 300
// ms limit: at least 2 × 300 = 600 ms in all, and the 5 s bound shows no try waited much longer.
TEST(HealthCheckPinger, SilentServiceCostsTheLimitPerTry) {
    Sandbox sandbox;
    HealthCheckPeer peer(sandbox.Path("peer"), {"--silent"});
    THealthCheckPinger pinger(THealthCheckLimits{300ms, 2, 50ms});
    Results results;
    const auto started = std::chrono::steady_clock::now();
    pinger.Ping(ParseHealthCheckURL(peer.URL("/job-key")), THealthSignal::Start,
                results.Collector());
    const auto got = results.Wait(1, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].Ok);
    EXPECT_EQ(got[0].Tries, 2);
    EXPECT_EQ(got[0].Message, "no answer within 300 ms");
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(peer.Paths().size(), 2u);
}

// Stop must return in under 2 s although the silent peer would hold the try for 10 s, leave the
// pinger idle, and drop the queued Success ping without calling its callback, so no result is ever
// collected.
TEST(HealthCheckPinger, StopEndsAPingUnderWayAndDropsTheQueue) {
    Sandbox sandbox;
    HealthCheckPeer silent(sandbox.Path("silent"), {"--silent"});
    HealthCheckPeer answering(sandbox.Path("answering"));
    THealthCheckPinger pinger; // the services' own limits: 10 s a try
    Results results;
    pinger.Ping(ParseHealthCheckURL(silent.URL("/job-key")), THealthSignal::Start,
                results.Collector());
    pinger.Ping(ParseHealthCheckURL(answering.URL("/queued")), THealthSignal::Success,
                results.Collector());
    // Waiting for the silent peer to log its request makes sure Stop interrupts a ping already
    // under way, not one still queued.
    ASSERT_TRUE(WaitFor([&] { return silent.Paths().size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    pinger.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(pinger.Idle());
    EXPECT_TRUE(results.Wait(0).empty());

    // A ping after the stop starts the thread again.
    pinger.Ping(ParseHealthCheckURL(answering.URL("/again")), THealthSignal::Success,
                results.Collector());
    // Only "/again" reaches the answering peer, which shows "/queued" was discarded by Stop rather
    // than delayed.
    ASSERT_EQ(results.Wait(1).size(), 1u);
    EXPECT_EQ(answering.Paths(), std::vector<std::string>{"/again"});
}

} // namespace
} // namespace tlv::test
