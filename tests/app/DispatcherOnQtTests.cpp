#include "app/QtDispatcher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tlv {
namespace {

using namespace std::chrono_literals;

class DispatcherOnQt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "test_app";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }

    // Runs the Qt event loop, and nothing else, until `done` holds or the time is up: what the
    // workers hand over can only arrive through the drain the dispatcher posts.
    static bool SpinEventLoop(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout = 20s) {
        const QDeadlineTimer deadline(timeout);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        return done();
    }
};

TEST_F(DispatcherOnQt, AWorkersCallRunsOnTheGuiThreadThroughTheEventLoopAndReturns) {
    TQtDispatcher dispatcher;
    const auto guiThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_TRUE(dispatcher.Synchronize([&] { ranOn = std::this_thread::get_id(); }));
        returned = true;
    });
    EXPECT_TRUE(SpinEventLoop([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, guiThread);
}

TEST_F(DispatcherOnQt, ManyWorkersEachWaitForTheirOwnCalls) {
    TQtDispatcher dispatcher;
    constexpr int kWorkers = 8, kCalls = 300;
    int total = 0; // the GUI thread's alone
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                int seen = -1;
                dispatcher.Synchronize([&] { seen = ++total; });
                // The call has run by the time Synchronize returns.
                EXPECT_GT(seen, 0);
            }
            ++finished;
        });
    EXPECT_TRUE(SpinEventLoop([&] { return finished == kWorkers; }));
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(total, kWorkers * kCalls);
}

TEST_F(DispatcherOnQt, ShutdownReleasesAWorkerThatWaits) {
    TQtDispatcher dispatcher;
    std::atomic<int> result{-1};
    bool ran = false;
    // The event loop never runs here: only the shutdown can let the worker go.
    std::thread worker([&] { result = dispatcher.Synchronize([&] { ran = true; }) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    dispatcher.Shutdown();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ran);
    // A drain posted before the shutdown finds nothing left to run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(DispatcherOnQt, APostedCallThatRaisesLeavesTheCallsBehindItRunning) {
    TQtDispatcher dispatcher;
    std::vector<int> order;
    std::thread poster([&] {
        dispatcher.Post([&] { order.push_back(1); });
        dispatcher.Post([] { throw std::runtime_error("posted call failed"); });
        dispatcher.Post([&] { order.push_back(3); });
    });
    poster.join();
    EXPECT_TRUE(SpinEventLoop([&] { return order.size() == 2; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

} // namespace
} // namespace tlv
