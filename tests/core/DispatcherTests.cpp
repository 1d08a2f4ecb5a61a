#include "core/Dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tlv {
namespace {

using namespace std::chrono_literals;

TEST(LoopDispatcher, RunsWorkerCallsOnTheUIThreadAndWaits) {
    TLoopDispatcher dispatcher;
    const auto uiThread = std::this_thread::get_id();
    std::atomic<int> returned{0};
    int ranOnUI = 0; // touched on the UI thread only
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            dispatcher.Synchronize([&] {
                EXPECT_EQ(std::this_thread::get_id(), uiThread);
                ++ranOnUI;
            });
            returned = i + 1;
        }
    });
    EXPECT_TRUE(dispatcher.WaitFor([&] { return returned == 3; }, 10s));
    worker.join();
    EXPECT_EQ(ranOnUI, 3);
}

TEST(LoopDispatcher, RunsInlineOnTheUIThreadAndPassesErrorsBack) {
    TLoopDispatcher dispatcher;
    bool ran = false;
    EXPECT_TRUE(dispatcher.Synchronize([&] { ran = true; }));
    EXPECT_TRUE(ran);

    std::atomic<bool> caught{false};
    std::thread worker([&] {
        try {
            dispatcher.Synchronize([] { throw std::runtime_error("handler failed"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "handler failed";
        }
    });
    EXPECT_TRUE(dispatcher.WaitFor([&] { return caught.load(); }, 10s));
    worker.join();
}

TEST(LoopDispatcher, ShutdownReleasesAWaitingWorker) {
    TLoopDispatcher dispatcher;
    std::atomic<int> result{-1};
    std::thread worker([&] { result = dispatcher.Synchronize([] {}) ? 1 : 0; });
    // The UI thread never processes the call: whether the worker is already waiting or comes
    // later, shutdown must let it go without running the call.
    std::this_thread::sleep_for(50ms);
    dispatcher.Shutdown();
    worker.join();
    EXPECT_EQ(result, 0);
}

// Posted calls run later, in order with handed-over ones, and wake an event loop once per burst:
// the hook fires when the queue goes from empty to non-empty, not for every call.
TEST(LoopDispatcher, PostedCallsRunInOrderAndTheHookFiresOncePerBurst) {
    TLoopDispatcher dispatcher;
    std::atomic<int> hookCalls{0};
    dispatcher.SetWorkArrivedHook([&] { ++hookCalls; });
    std::vector<int> order; // UI thread only

    EXPECT_TRUE(dispatcher.Post([&] { order.push_back(1); }));
    EXPECT_TRUE(order.empty()) << "a posted call never runs inline, even on the UI thread";
    std::atomic<bool> handedOver{false};
    std::thread worker([&] {
        dispatcher.Post([&] { order.push_back(2); });
        dispatcher.Synchronize([&] { order.push_back(3); });
        handedOver = true;
    });
    EXPECT_TRUE(dispatcher.WaitFor([&] { return handedOver.load(); }, 10s));
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(hookCalls.load(), 1);
    EXPECT_LE(hookCalls.load(), 3);

    hookCalls = 0;
    dispatcher.Post([] {});
    dispatcher.Post([] {});
    EXPECT_EQ(hookCalls.load(), 1);
    EXPECT_EQ(dispatcher.ProcessPending(), 2);

    // A posted call that throws leaves ProcessPending; the next call waits for the next pass.
    dispatcher.Post([] { throw std::runtime_error("posted call failed"); });
    dispatcher.Post([&] { order.push_back(4); });
    EXPECT_THROW(dispatcher.ProcessPending(), std::runtime_error);
    EXPECT_EQ(dispatcher.ProcessPending(), 1);
    EXPECT_EQ(order.back(), 4);

    // Through the interface, as a front end tears down: nothing is queued any more.
    IUIDispatcher& ui = dispatcher;
    ui.Post([&] { order.push_back(5); });
    ui.Shutdown();
    EXPECT_FALSE(ui.Post([&] { order.push_back(6); }));
    EXPECT_EQ(dispatcher.ProcessPending(), 0);
    EXPECT_EQ(order.back(), 4);
}

} // namespace
} // namespace tlv
