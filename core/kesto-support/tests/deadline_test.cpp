#include "kesto-support/deadline.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kesto::support {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(Deadline, NeverAndAfter) {
    EXPECT_TRUE(Deadline().is_never());
    EXPECT_FALSE(Deadline::never().expired());
    EXPECT_EQ(Deadline::never().remaining(), SteadyClock::duration::max());

    EXPECT_TRUE(Deadline::after(0ms).expired());
    EXPECT_TRUE(Deadline::after(-5s).expired());
    EXPECT_EQ(Deadline::after(-5s).remaining(), SteadyClock::duration::zero());

    const auto deadline = Deadline::after(10min);
    EXPECT_FALSE(deadline.expired());
    EXPECT_GT(deadline.remaining(), 9min);
    EXPECT_LE(deadline.remaining(), 10min);

    // Durations beyond the clock's range saturate instead of overflowing into the past.
    EXPECT_TRUE(Deadline::after(std::chrono::hours::max()).is_never());
    EXPECT_TRUE(Deadline::after(SteadyClock::duration::max()).is_never());
    EXPECT_TRUE(Deadline::after(std::chrono::duration<double>(1e300)).is_never());
    EXPECT_FALSE(Deadline::after(std::chrono::duration<double>(0.5)).expired());
}

TEST(Deadline, ExpiresWhenItsTimeHasCome) {
    const auto deadline = Deadline::after(20ms);
    while (!deadline.expired()) std::this_thread::yield();
    EXPECT_GE(SteadyClock::now(), deadline.time_point());
    EXPECT_EQ(deadline.remaining(), SteadyClock::duration::zero());
}

struct Guarded {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;

    void set_ready() {
        std::lock_guard lock(mutex);
        ready = true;
        cv.notify_all();
    }
};

TEST(WaitUntil, ReadyWhenThePredicateBecomesTrue) {
    Guarded g;
    CancellationToken token;
    std::thread setter([&] { g.set_ready(); });
    std::unique_lock lock(g.mutex);
    EXPECT_EQ(wait_until(
                  g.cv, lock, [&] { return g.ready; }, Deadline::after(10s), token),
              WaitStatus::Ready);
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    setter.join();
}

TEST(WaitUntil, TimesOutAtTheDeadline) {
    Guarded g;
    CancellationToken token;
    std::unique_lock lock(g.mutex);
    const auto start = SteadyClock::now();
    EXPECT_EQ(wait_until(
                  g.cv, lock, [&] { return g.ready; }, Deadline::after(50ms), token),
              WaitStatus::TimedOut);
    EXPECT_GE(SteadyClock::now() - start, 50ms);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(WaitUntil, OrderWhenSeveralHoldAtOnce) {
    struct Case {
        bool aborted;
        bool cancelled;
        bool ready;
        bool expired;
        WaitStatus expected;
    };
    const Case cases[] = {
        {true, true, true, true, WaitStatus::Aborted},
        {false, true, true, true, WaitStatus::Cancelled},
        {false, false, true, true, WaitStatus::Ready},
        {false, false, false, true, WaitStatus::TimedOut},
    };
    for (const Case& c : cases) {
        Guarded g;
        g.ready = c.ready;
        CancellationToken token;
        AbortSignal abort;
        if (c.cancelled) token.cancel();
        if (c.aborted) abort.abort();
        std::unique_lock lock(g.mutex);
        const auto deadline = c.expired ? Deadline::after(0s) : Deadline::never();
        EXPECT_EQ(wait_until(
                      g.cv, lock, [&] { return g.ready; }, deadline, token, &abort),
                  c.expected);
    }
}

// Cancelling from another thread at any moment, including between the waiter's check and its
// wait, must wake it; a lost wake-up would leave it asleep until the (long) deadline.
TEST(WaitUntil, CancellationAndAbortWakeAWaiterPromptly) {
    for (int round = 0; round < 200; ++round) {
        const bool use_abort = round % 2 == 1;
        Guarded g;
        CancellationToken token;
        AbortSignal abort;
        std::thread firer([&] {
            if (use_abort) {
                abort.abort();
            } else {
                token.cancel();
            }
        });
        const auto start = SteadyClock::now();
        std::unique_lock lock(g.mutex);
        const WaitStatus status = wait_until(
            g.cv, lock, [&] { return g.ready; }, Deadline::after(30s), token, &abort);
        lock.unlock();
        firer.join();
        EXPECT_EQ(status, use_abort ? WaitStatus::Aborted : WaitStatus::Cancelled);
        ASSERT_LT(SteadyClock::now() - start, 5s) << "round " << round;
    }
}

TEST(WaitUntil, ReadyIsRecheckedWhenAnotherThreadTakesTheItemFirst) {
    // Two waiters, one item: exactly one gets Ready and the other times out, never both Ready.
    for (int round = 0; round < 20; ++round) {
        std::mutex mutex;
        std::condition_variable cv;
        int items = 0;
        int taken = 0;
        CancellationToken token;
        auto take = [&] {
            std::unique_lock lock(mutex);
            if (wait_until(
                    cv, lock, [&] { return items > 0; }, Deadline::after(100ms), token) ==
                WaitStatus::Ready) {
                ASSERT_GT(items, 0);
                --items;
                ++taken;
            }
        };
        std::thread a(take);
        std::thread b(take);
        {
            std::lock_guard lock(mutex);
            items = 1;
            cv.notify_all();
        }
        a.join();
        b.join();
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(items, 0);
    }
}

}  // namespace
}  // namespace kesto::support
