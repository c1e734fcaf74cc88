#include "kesto-support/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "kesto-support/testing/manual_clock.h"

namespace kesto::support {
namespace {

TEST(SteadyClock, SleepEndsAtTheTimeOrOnCancellation) {
    const auto& clock = steady_clock();
    CancellationToken token;
    const auto start = clock->now();
    EXPECT_TRUE(clock->sleep_for(std::chrono::milliseconds(5), token));
    EXPECT_GE(clock->now() - start, std::chrono::milliseconds(5));

    token.cancel();
    EXPECT_FALSE(clock->sleep_for(std::chrono::hours(1), token));
}

TEST(ManualClock, SleepersWakeWhenTimeIsAdvancedOrCancelled) {
    testing::ManualClock clock;
    CancellationToken token;
    bool reached = false;
    std::thread sleeper([&] { reached = clock.sleep_for(std::chrono::seconds(3), token); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(2));
    clock.advance(std::chrono::seconds(1));
    sleeper.join();
    EXPECT_TRUE(reached);

    CancellationToken cancelled;
    std::thread waiter([&] { reached = clock.sleep_for(std::chrono::seconds(3), cancelled); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    cancelled.cancel();
    waiter.join();
    EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace kesto::support
