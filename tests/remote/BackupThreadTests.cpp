/*
 * Tests run a TBackupThread against the XmlRpcPeer test server and record every callback it makes,
 * in order, into one shared event list. Each callback also checks that it runs on the thread that
 * built the fixture, which is the thread the TLoopDispatcher delivers on. runToEnd starts the
 * worker, waits on the dispatcher until the worker has ended, then joins it. runEvents removes the
 * lines logged while the site definition loads, so whole runs can be compared against kWholeRun.
 * Cases loop over peer options or site settings and clear the recorded lists between rounds,
 * because the fixture is shared.
 */
#include "RemoteTestSupport.h"
#include "common/HttpProxy.h"
#include "common/Sandbox.h"
#include "core/Dispatcher.h"
#include "remote/BackupThread.h"
#include "storage/Translate.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tlv {
namespace {

using namespace std::chrono_literals;
using test::XmlRpcPeer;

// The archive name the peer returns from keltro.getFilename when no reply is overridden; both
// kWholeRun and the throttling-stop test expect it.
const std::string kFilename = "site-www.example.com-20240301-101500.kta";

class BackupWorker : public testing::Test {
protected:
    void SetUp() override {
        // The Translate("ERR_XMLRPCLAYER") checks below expect translated text, so the languages
        // are installed before any worker exists.
        sandbox.UseDatabase();
        sandbox.InstallLanguages();
        JTranslate::Instance();
    }

    // Wired in the order a site uses: OnLog before the definition is loaded, the rest after.
    std::unique_ptr<TBackupThread> make(const TKeltroSiteDefinition& site) {
        // The worker gets the test's dispatcher; every callback asserts through onUI that it
        // arrives on the thread that created the fixture.
        auto worker = std::make_unique<TBackupThread>(ui);
        // OnLog is set before LoadSiteDefinition so that the definition's own lines are captured;
        // WholeRunOverHttp expects exactly three of them right after make.
        worker->OnLog = [this](const std::string& line) {
            onUI();
            // The call layer's request and reply lines are checked elsewhere.
            if (line.rfind("POST: ", 0) != 0 && line.rfind("GOT:  ", 0) != 0)
                events.push_back("log:" + line);
            // onLine sees every line, including the POST and GOT lines left out of events; tests
            // use it to react to one exact line.
            if (onLine)
                onLine(line);
        };
        worker->LoadSiteDefinition(site);
        // The step report is split into parallel lists: steps[i] and stepErrors[i] come from the
        // same report. Every callback expects site id 7, the id carried by the definitions built
        // by test::SiteFor.
        worker->OnStep = [this](const TKeltroKOVAResponse& response, const std::string& error,
                                int32_t siteID) {
            onUI();
            EXPECT_EQ(siteID, 7);
            events.push_back("step");
            steps.push_back(response);
            stepErrors.push_back(error);
            // Runs inside the step report, so a test can stop the worker or shut the dispatcher
            // down at a known point of the run.
            if (onStep)
                onStep();
        };
        worker->OnFilename = [this](int32_t siteID, const std::string& name) {
            onUI();
            EXPECT_EQ(siteID, 7);
            events.push_back("filename:" + name);
        };
        worker->OnParts = [this](int32_t siteID, const TKeltroBackupFilenames& parts) {
            onUI();
            EXPECT_EQ(siteID, 7);
            events.push_back("parts:" + std::to_string(parts.size()));
        };
        worker->OnFinished = [this](int32_t siteID) {
            onUI();
            EXPECT_EQ(siteID, 7);
            events.push_back("finished");
        };
        return worker;
    }

    // ASSERT in a void helper returns only from the helper, so on a timeout Join is skipped and
    // the test goes on. Only the timeout cases pass anything other than the 60 s default.
    void runToEnd(TBackupThread& worker, std::chrono::milliseconds timeout = 60s) {
        worker.Start();
        ASSERT_TRUE(ui.WaitFor([&] { return worker.Ended(); }, timeout));
        worker.Join();
    }

    // m_uiThread is fixed when the fixture is constructed, so this compares against the test
    // body's thread.
    void onUI() { EXPECT_EQ(std::this_thread::get_id(), m_uiThread); }

    // Events after the definition's log lines.
    std::vector<std::string> runEvents() const {
        std::vector<std::string> tail;
        // These four prefixes are the lines LoadSiteDefinition logs: the start line, host and
        // port, the "Using" lines for profile, proxy and HTTPS, and the missing-signature warning.
        // A run line that began with "Using " would be dropped too.
        for (const auto& event : events)
            if (event.rfind("log:Initializing XML-RPC", 0) != 0 &&
                event.rfind("log:Host / Port", 0) != 0 && event.rfind("log:Using ", 0) != 0 &&
                event.rfind("log:WARNING!", 0) != 0)
                tail.push_back(event);
        return tail;
    }

    // Counts exact matches over all events, the definition lines included, unlike runEvents.
    size_t count(const std::string& event) const {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    test::Sandbox sandbox;
    TLoopDispatcher ui;
    std::vector<std::string> events;
    std::vector<TKeltroKOVAResponse> steps;
    std::vector<std::string> stepErrors;
    std::function<void(const std::string&)> onLine;
    std::function<void()> onStep;

private:
    std::thread::id m_uiThread = std::this_thread::get_id();
};

// With --steps 3 there are four step reports: one for the start reply and one per continue call,
// and the last of them reports IsFinished. The API version and parts lookup come only after that,
// followed by finished.
const std::vector<std::string> kWholeRun = {
    "log:Initializing remote backup",
    "step",
    "log:Retrieving remote filename",
    "filename:" + kFilename,
    "log:Ticking remote backup engine",
    "step",
    "log:Ticking remote backup engine",
    "step",
    "log:Ticking remote backup engine",
    "step",
    "log:Getting the API version",
    "log:Retrieving filenames of the backup file's parts",
    "parts:3",
    "finished",
};

TEST_F(BackupWorker, WholeRunOverHttp) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "3", "--parts", "3"});
    auto worker = make(test::SiteFor(peer));
    // The three lines come from LoadSiteDefinition alone, before Start.
    EXPECT_EQ(events.size(), 3u) << "the definition's lines are logged at once";
    runToEnd(*worker);

    EXPECT_EQ(runEvents(), kWholeRun);
    EXPECT_EQ(peer.Calls(), (std::vector<std::string>{
                                "keltro.startBackup", "keltro.getFilename", "keltro.continueBackup",
                                "keltro.continueBackup", "keltro.continueBackup", "keltro.getAPI",
                                "keltro.getParts"}));
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].Domain, "init");
    EXPECT_EQ(steps[1].Substep, "Adding installation/index.php");
    EXPECT_TRUE(steps.back().IsFinished);
    // Four default-constructed strings, meaning every step report carried an empty error.
    EXPECT_EQ(stepErrors, std::vector<std::string>(4));
    EXPECT_TRUE(worker->LastError().empty());
    // GetParts(-1) adds no id parameter (ConnectorTests counts the parameters), so the value -1
    // must never reach the wire.
    for (const auto& request : peer.Requests())
        EXPECT_EQ(request.Body.find("<int>-1</int>"), std::string::npos);
}

TEST_F(BackupWorker, ApiVersionDecidesAboutParts) {
    struct Case {
        const char* version;
        bool parts;
    };
    // The versions are compared as numbers: "10.0" would sort below "2.1" as text, yet it is
    // expected to ask for parts, and "3" with no minor part counts as above 2.0. Only versions
    // above 2.0 lead to keltro.getParts.
    for (const Case c : {Case{"2.0", false}, Case{"1.5", false}, Case{"2.1", true},
                         Case{"10.0", true}, Case{"3", true}}) {
        SCOPED_TRACE(c.version);
        // Only events is cleared, because steps is not checked in this test.
        events.clear();
        XmlRpcPeer peer(sandbox.Path(std::string("peer-") + c.version),
                        {"--api-version", c.version, "--steps", "1"});
        auto worker = make(test::SiteFor(peer));
        runToEnd(*worker);
        const auto calls = peer.Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "keltro.getParts"), c.parts ? 1 : 0);
        EXPECT_EQ(count("log:The site's API version (" + std::string(c.version) +
                        ") does not support multipart backups; skipping multipart detection."),
                  c.parts ? 0u : 1u);
        EXPECT_EQ(count("parts:3"), c.parts ? 1u : 0u);
        EXPECT_EQ(events.back(), "finished");
    }
}

// Server quirks that the call layer absorbs: text printed ahead of the XML declaration, and
// empty step members written in the odd forms that the fix-ups turn into empty strings.
TEST_F(BackupWorker, ServerQuirksDoNotDisturbTheRun) {
    const std::vector<std::vector<std::string>> quirks = {
        {"--prefix", "<br />\n<b>Deprecated</b>: Function ereg() is deprecated in <b>x.php</b>\n"},
        {"--empty-style", "value"},
        {"--empty-style", "blank"},
    };
    // round gives each peer its own sandbox folder.
    int round = 0;
    for (const auto& quirk : quirks) {
        SCOPED_TRACE(quirk[0] + " " + quirk[1]);
        events.clear();
        steps.clear();
        std::vector<std::string> options = {"--steps", "3"};
        options.insert(options.end(), quirk.begin(), quirk.end());
        XmlRpcPeer peer(sandbox.Path("peer" + std::to_string(++round)), options);
        auto worker = make(test::SiteFor(peer));
        runToEnd(*worker);
        EXPECT_EQ(runEvents(), kWholeRun);
        ASSERT_EQ(steps.size(), 4u);
        // The last step reply has an empty Substep: read as such, it replaces the one before.
        EXPECT_EQ(steps[2].Substep, "Dumping table #__content");
        EXPECT_EQ(steps[3].Substep, "");
        EXPECT_EQ(steps[3].Error, "");
    }
}

// The fix-ups start with the first continue call, so a start reply that writes an empty member
// as "<string></nil></string>" is not XML at all and ends the run.
TEST_F(BackupWorker, StartReplyThatIsNotWellFormedEndsTheRun) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--empty-style", "nil"});
    auto worker = make(test::SiteFor(peer));
    runToEnd(*worker);
    // Nothing follows the malformed start reply: no filename request and no continue call.
    EXPECT_EQ(peer.Calls(), std::vector<std::string>{"keltro.startBackup"});
    ASSERT_EQ(steps.size(), 1u);
    // rfind at position 0 is a prefix test; the parser's own wording follows the prefix.
    EXPECT_EQ(stepErrors[0].rfind("Malformed XML-RPC response from the server: mismatched tag", 0),
              0u)
        << stepErrors[0];
}

TEST_F(BackupWorker, RunsOverHttpsWithPinAndThroughTheProxy) {
    const auto& certificate = test::SelfSignedCertificate();
    // The right pin for the peer's certificate, so the HTTPS cases differ from plain HTTP only in
    // transport.
    const std::string pin = test::OpenSslSignatureText(certificate.LeafFile);
    test::HttpProxy proxy(sandbox.Path("proxy"), "proxyuser", "proxy-secret");
    struct Case {
        const char* name;
        bool https;
        bool viaProxy;
    };
    for (const Case c : {Case{"https", true, false}, Case{"http via proxy", false, true},
                         Case{"https via proxy", true, true}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        std::vector<std::string> options = {"--steps", "3"};
        if (c.https)
            options.insert(options.end(),
                           {"--cert", certificate.CertFile, "--key", certificate.KeyFile});
        XmlRpcPeer peer(sandbox.Path(c.name), options);
        TKeltroSiteDefinition site = test::SiteFor(peer, c.https, c.https ? pin : "");
        if (c.viaProxy) {
            site.ProxyServer = "127.0.0.1";
            site.ProxyPort = proxy.Port();
            site.ProxyUsername = "proxyuser";
            site.ProxyPassword = "proxy-secret";
            site.BasicAuthentication = true;
        }
        // The proxy outlives the loop, so only log text written during this round is examined.
        const size_t proxied = proxy.Log().size();
        auto worker = make(site);
        runToEnd(*worker);
        EXPECT_EQ(runEvents(), kWholeRun);
        const std::string proxyLog = proxy.Log().substr(proxied);
        // The peer's port shows up in the proxy log exactly when the site is set to use the proxy.
        EXPECT_EQ(proxyLog.find(std::to_string(peer.Port())) != std::string::npos, c.viaProxy);
    }
}

// Each failure ends the run with one step report that carries the message, and nothing after.
TEST_F(BackupWorker, FailuresEndTheRunWithTheirMessage) {
    const auto& certificate = test::SelfSignedCertificate();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        // An empty pin means plain HTTP; with a pin, SiteFor gets https set to true.
        std::string pin; // with a pin the site uses HTTPS
        std::string message;
        std::vector<std::string> calls;
    };
    const std::string empty = "The xml-rpc server returned a empty response: ";
    const std::vector<std::string> upToFirstStep = {"keltro.startBackup", "keltro.getFilename",
                                                    "keltro.continueBackup"};
    const std::vector<Case> cases = {
        {"wrong pin",
         {"--cert", certificate.CertFile, "--key", certificate.KeyFile},
         "00:11:22",
         empty + "The server's certificate does not match the trusted certificate of this site",
         {}},
        {"fault at start",
         {"--fault", "keltro.startBackup:500:Another backup is already running"},
         "",
         "Another backup is already running",
         {"keltro.startBackup"}},
        {"filename fails",
         {"--fault", "keltro.getFilename:404:No such profile"},
         "",
         "No such profile",
         {"keltro.startBackup", "keltro.getFilename"}},
        {"error member at step 2",
         {"--steps", "4", "--error-at", "2:Could not write to the archive"},
         "",
         "Could not write to the archive",
         {"keltro.startBackup", "keltro.getFilename", "keltro.continueBackup",
          "keltro.continueBackup"}},
        {"dropped connection",
         {"--drop", "keltro.continueBackup:1"},
         "",
         empty + "Empty reply from server",
         upToFirstStep},
        {"parts fail",
         {"--steps", "1", "--fault", "keltro.getParts:500:Archive not found"},
         "",
         "Archive not found",
         {"keltro.startBackup", "keltro.getFilename", "keltro.continueBackup", "keltro.getAPI",
          "keltro.getParts"}},
    };
    // steps and stepErrors are cleared as well, because every round checks their last entries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        steps.clear();
        stepErrors.clear();
        XmlRpcPeer peer(sandbox.Path(c.name), c.options);
        auto worker = make(test::SiteFor(peer, !c.pin.empty(), c.pin));
        runToEnd(*worker);
        EXPECT_EQ(peer.Calls(), c.calls);
        // Guards the back() calls below: even a failure before any call must produce one step
        // report.
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(events.back(), "step");
        EXPECT_EQ(count("finished"), 0u);
        EXPECT_EQ(stepErrors.back(), c.message);
        // The report's Error adds the translated layer prefix, while stepErrors and LastError keep
        // the bare message.
        EXPECT_EQ(steps.back().Error, Translate("ERR_XMLRPCLAYER") + c.message);
        EXPECT_EQ(worker->LastError(), c.message);
    }
}

TEST_F(BackupWorker, StopBeforeTheRunGivesOneStepReport) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    auto worker = make(test::SiteFor(peer));
    // A stop before Start marks the worker as terminated at once; the run then makes no call and
    // sends a single report with an empty error.
    worker->Terminate();
    EXPECT_TRUE(worker->Terminated());
    runToEnd(*worker);
    EXPECT_EQ(runEvents(), std::vector<std::string>{"step"});
    EXPECT_TRUE(peer.Calls().empty());
    EXPECT_EQ(stepErrors, std::vector<std::string>{""});
}

TEST_F(BackupWorker, StopAfterTheStartReplyGivesTwoStepReports) {
    XmlRpcPeer peer(sandbox.Path("peer"));
    auto worker = make(test::SiteFor(peer));
    // The stop comes from inside the first report, the one for the start reply. The worker then
    // sends a second report that repeats that reply, with Domain "init", and makes no further
    // call.
    onStep = [&] { worker->Terminate(); };
    runToEnd(*worker);
    EXPECT_EQ(runEvents(),
              (std::vector<std::string>{"log:Initializing remote backup", "step", "step"}));
    EXPECT_EQ(peer.Calls(), std::vector<std::string>{"keltro.startBackup"});
    EXPECT_EQ(stepErrors, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(steps.back().Domain, "init");
}

TEST_F(BackupWorker, StopDuringThrottlingIsSeenWithin100ms) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "3"});
    TKeltroSiteDefinition site = test::SiteFor(peer);
    site.Throttling = 30;
    auto worker = make(site);
    // Set only when the throttling line appears; if it never does, the time since the epoch makes
    // the bound below fail.
    std::chrono::steady_clock::time_point stopAt;
    onLine = [&](const std::string& line) {
        if (line == "Throttling; waiting for 30 seconds") {
            stopAt = std::chrono::steady_clock::now();
            worker->Terminate();
        }
    };
    runToEnd(*worker, 20s);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    // The pause is checked for a stop in steps, so a stop is seen long before the 30-second pause
    // ends.
    EXPECT_LT(took, 600ms) << "100 ms steps, plus slack for sanitizers";
    EXPECT_EQ(runEvents(),
              (std::vector<std::string>{"log:Initializing remote backup", "step",
                                        "log:Retrieving remote filename", "filename:" + kFilename,
                                        "log:Ticking remote backup engine",
                                        "log:Throttling; waiting for 30 seconds", "step"}));
    EXPECT_EQ(stepErrors.back(), "");
}

// A stop used to wait for the call under way, which against a silent server lasts minutes.
TEST_F(BackupWorker, StopCutsOffACallUnderWay) {
    // The peer holds back its startBackup reply, leaving the worker stuck in a call that has not
    // returned.
    XmlRpcPeer peer(sandbox.Path("peer"), {"--slow", "keltro.startBackup:1:3600"});
    auto worker = make(test::SiteFor(peer));
    worker->Start();
    // Waiting until the peer has recorded the request makes sure the stop lands during the call
    // and not before it.
    ASSERT_TRUE(ui.WaitFor([&] { return !peer.Requests().empty(); }, 20s));
    worker->Terminate();
    // The 1 s bound is the real check; the second wait makes sure the worker has ended before Join
    // even if that check fails.
    EXPECT_TRUE(ui.WaitFor([&] { return worker->Ended(); }, 1s));
    ASSERT_TRUE(ui.WaitFor([&] { return worker->Ended(); }, 60s));
    worker->Join();
    // A cut-off call is logged like an empty reply, but it produces one report with no error.
    EXPECT_EQ(runEvents(),
              (std::vector<std::string>{
                  "log:Initializing remote backup", "log:Oops! The request was stopped.",
                  "log:Oops! Got zero-length XML-RPC response from the server.", "step"}));
    EXPECT_EQ(stepErrors, std::vector<std::string>{""}) << "a stop is no failure";
    EXPECT_TRUE(worker->LastError().empty());
}

// Without a limit, a server that never finishes keeps the worker (and the site) busy for ever.
TEST_F(BackupWorker, MaxRunTimeEndsTheRunAsFailed) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int32_t throttling;
    };
    const std::vector<Case> cases = {
        {"steps without end", {"--steps", "1000000000"}, 0},
        {"a call that never returns", {"--slow", "keltro.continueBackup:2:3600"}, 0},
        {"a long throttling pause", {"--steps", "5"}, 30},
    };
    // The "2 seconds" in the text comes from the SetMaxRunTime(2s) call below.
    const std::string message = "The backup did not finish within 2 seconds; it was stopped.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        steps.clear();
        stepErrors.clear();
        XmlRpcPeer peer(sandbox.Path(c.name), c.options);
        TKeltroSiteDefinition site = test::SiteFor(peer);
        site.Throttling = c.throttling;
        auto worker = make(site);
        worker->SetMaxRunTime(2s);
        const auto start = std::chrono::steady_clock::now();
        runToEnd(*worker, 30s);
        const auto took = std::chrono::steady_clock::now() - start;
        // The run lasts at least the limit and ends well before the 30 s wait would run out,
        // whether the time goes into steps, a hanging call or a throttling pause.
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 8s);
        EXPECT_EQ(events.back(), "step");
        EXPECT_EQ(count("finished"), 0u);
        EXPECT_EQ(stepErrors.back(), message);
        EXPECT_EQ(steps.back().Error, Translate("ERR_XMLRPCLAYER") + message);
        EXPECT_EQ(worker->LastError(), message);
    }
}

TEST_F(BackupWorker, ThrottlingPausesAfterEveryContinueCall) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "2"});
    TKeltroSiteDefinition site = test::SiteFor(peer);
    site.Throttling = 1;
    auto worker = make(site);
    const auto start = std::chrono::steady_clock::now();
    runToEnd(*worker);
    // Two continue calls with a one-second pause after each take at least 2 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    const auto run = runEvents();
    const std::vector<std::string> pauseThenReport = {
        "log:Ticking remote backup engine", "log:Throttling; waiting for 1 seconds", "step"};
    // Events 0 to 3 are the start report and the filename; each continue call then takes three
    // events, with the pause logged before its step report.
    EXPECT_EQ(std::vector<std::string>(run.begin() + 4, run.begin() + 7), pauseThenReport);
    EXPECT_EQ(std::vector<std::string>(run.begin() + 7, run.begin() + 10), pauseThenReport);
    EXPECT_EQ(run.back(), "finished");

    // A throttling of zero or below turns the pause off completely.
    for (int throttling : {0, -5}) {
        events.clear();
        XmlRpcPeer other(sandbox.Path("peer" + std::to_string(throttling)), {"--steps", "2"});
        site = test::SiteFor(other);
        site.Throttling = throttling;
        auto unthrottled = make(site);
        runToEnd(*unthrottled);
        for (const auto& event : events)
            EXPECT_EQ(event.find("Throttling"), std::string::npos);
        EXPECT_EQ(events.back(), "finished");
    }
}

TEST_F(BackupWorker, SlowStepWithinTheInactivityLimitSucceeds) {
    // The peer delays one continue reply, and the run must still reach finished.
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "2", "--slow", "keltro.continueBackup:1:3"});
    auto worker = make(test::SiteFor(peer));
    runToEnd(*worker);
    EXPECT_EQ(events.back(), "finished");
}

TEST_F(BackupWorker, EndsWhenTheUISideShutsDown) {
    XmlRpcPeer peer(sandbox.Path("peer"), {"--steps", "50"});
    auto worker = make(test::SiteFor(peer));
    // Shutting the dispatcher down from inside the first report means no further callbacks are
    // delivered.
    onStep = [&] { ui.Shutdown(); };
    worker->Start();
    // The dispatcher is shut down from inside the first step report; nothing more is delivered
    // and the worker must wind down by itself.
    ASSERT_TRUE(ui.WaitFor([&] { return worker->Ended(); }, 1s) ||
                test::WaitFor([&] { return worker->Ended(); }, 30s));
    worker->Join();
    EXPECT_EQ(count("step"), 1u);
    // At most the start call and one more get through before the worker notices the shutdown.
    EXPECT_LE(peer.Calls().size(), 2u);
}

TEST_F(BackupWorker, DestroyingAnUnstartedWorkerIsSafe) {
    auto worker = std::make_unique<TBackupThread>(ui);
    // There are no assertions: the test passes if destroying a worker that was never started
    // neither hangs nor crashes.
    worker.reset();
}

} // namespace
} // namespace tlv
