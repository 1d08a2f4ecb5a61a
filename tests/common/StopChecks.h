#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <stop_token>
#include <string>
#include <thread>

namespace tlv::test {

// The windows' Cancel must take effect at once, however long the server would keep a check.
constexpr auto kStopLimit = std::chrono::milliseconds(500);

// What a stoppable check ended with, whichever check it was.
struct CheckEnd {
    bool cancelled;
    bool positive; // the check passed, the list came, the request succeeded
    std::string text; // what the window would show
};
using StoppableCheck = std::function<CheckEnd(std::stop_token)>;

// Runs `check` on a thread of its own, as the windows do, and stops it from this one once
// `blocked` saw it stuck at the server; it must end within kStopLimit, cancelled and silent.
inline void ExpectStoppedWhileBlocked(const StoppableCheck& check,
                                      const std::function<bool()>& blocked) {
    std::stop_source source;
    auto running = std::async(std::launch::async, check, source.get_token());
    // Whatever fails below, the check must not keep the test waiting for its time-outs.
    struct StopOnExit {
        std::stop_source& source;
        ~StopOnExit() { source.request_stop(); }
    } stopOnExit{source};

    ASSERT_TRUE(blocked()) << "the check never got to the server";
    // The server saw it arrive; a moment more and it is well inside its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the check did not wait for the server";
    source.request_stop();
    ASSERT_EQ(running.wait_for(kStopLimit), std::future_status::ready)
        << "the check went on after the stop";
    const CheckEnd end = running.get();
    EXPECT_TRUE(end.cancelled);
    EXPECT_FALSE(end.positive);
    EXPECT_EQ(end.text, "") << "a cancelled check has nothing to show";
}

// A check whose stop was requested before it began returns at once, cancelled and silent.
inline void ExpectStoppedBeforehand(const StoppableCheck& check) {
    std::stop_source source;
    source.request_stop();
    const auto start = std::chrono::steady_clock::now();
    const CheckEnd end = check(source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopLimit);
    EXPECT_TRUE(end.cancelled);
    EXPECT_FALSE(end.positive);
    EXPECT_EQ(end.text, "");
}

} // namespace tlv::test
