#include "kesto-support/cancellation.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-support/testing/blocked_thread.h"

namespace kesto::support {
namespace {

using namespace std::chrono_literals;
using testing::in_futex_wait;

TEST(CancellationToken, CopiesShareOneFlagAndCancellingTwiceIsHarmless) {
    CancellationToken token;
    const CancellationToken copy = token;
    CancellationToken moved = std::move(token);
    EXPECT_FALSE(copy.is_cancelled());
    int runs = 0;
    auto registration = copy.on_cancel([&] { ++runs; });
    moved.cancel();
    moved.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(token.is_cancelled());  // a moved-from token is still the same token
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(CancellationToken().is_cancelled());  // a new token is independent
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken sibling = parent.child();
    CancellationToken grandchild = child.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    bool sibling_callback = false;
    auto registration = sibling.on_cancel([&] { sibling_callback = true; });
    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(sibling_callback);
    EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, NoneIsSharedAndNeverCancelled) {
    const CancellationToken& none = CancellationToken::none();
    EXPECT_EQ(&none, &CancellationToken::none());
    bool ran = false;
    auto registration = none.on_cancel([&] { ran = true; });
    const CancellationToken copy = none;
    copy.cancel();
    EXPECT_FALSE(none.is_cancelled());
    EXPECT_FALSE(ran);

    // Its children are ordinary tokens of their own.
    CancellationToken child = none.child();
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(none.is_cancelled());
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandles) {
    std::optional<CancellationToken> parent(std::in_place);
    CancellationToken keep = *parent;
    CancellationToken child = parent->child();
    parent.reset();
    keep.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, RegistrationOnAChildOutlivesTheChildHandle) {
    CancellationToken parent;
    bool ran = false;
    CancellationRegistration registration = parent.child().on_cancel([&] { ran = true; });
    parent.cancel();
    EXPECT_TRUE(ran);
}

TEST(CancellationToken, CallbackRegisteredAfterCancellationRunsAtOnce) {
    CancellationToken token;
    token.cancel();
    std::thread::id ran_on;
    auto registration = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationToken, DroppedRegistrationDoesNotRun) {
    CancellationToken token;
    int runs = 0;
    {
        auto registration = token.on_cancel([&] { ++runs; });
    }
    auto reset_early = token.on_cancel([&] { ++runs; });
    reset_early.reset();
    auto moved_from = token.on_cancel([&] { runs += 10; });
    CancellationRegistration moved_to = std::move(moved_from);
    token.cancel();
    EXPECT_EQ(runs, 10);
}

TEST(CancellationToken, CallbacksRunOutsideTheLock) {
    // Each of these would deadlock if the token's lock were held while a callback runs.
    CancellationToken token;
    CancellationToken child = token.child();
    std::vector<int> order;
    CancellationRegistration self;
    CancellationRegistration late;
    auto first = token.on_cancel([&] {
        order.push_back(1);
        EXPECT_TRUE(token.is_cancelled());
        token.cancel();
        late = token.on_cancel([&] { order.push_back(3); });  // runs at once
        self.reset();                                         // own registration, from inside
        (void)token.child();
    });
    self = token.on_cancel([&] { order.push_back(2); });
    token.cancel();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));  // the second was unregistered before its turn
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, ThrowingCallbackDoesNotStopTheOthers) {
    CancellationToken token;
    bool second = false;
    auto a = token.on_cancel([] { throw std::runtime_error("boom"); });
    auto b = token.on_cancel([&] { second = true; });
    token.cancel();
    EXPECT_TRUE(second);
}

TEST(CancellationToken, UnregisteringWaitsForACallbackRunningElsewhere) {
    CancellationToken token;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto registration = token.on_cancel([&] {
        entered.set_value();
        released.wait();
        finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    entered.get_future().wait();

    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished_when_reset_returned{false};
    std::thread unregisterer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        registration.reset();
        finished_when_reset_returned = finished.load();
    });
    // Let the callback go only once reset() is blocked waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(tid != 0 && in_futex_wait(tid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    unregisterer.join();
    canceller.join();
    EXPECT_TRUE(finished_when_reset_returned.load());
}

TEST(CancellationToken, ConcurrentRegistrationAndCancellation) {
    // Every callback still registered when cancel() starts, or registered after, runs exactly once;
    // none runs after its registration was dropped.
    for (int round = 0; round < 50; ++round) {
        CancellationToken token;
        constexpr int kThreads = 4;
        constexpr int kPerThread = 50;
        std::atomic<int> kept_runs{0};
        std::atomic<int> dropped_runs_after_drop{0};
        std::atomic<bool> cancel_returned{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                std::vector<CancellationRegistration> kept;
                for (int i = 0; i < kPerThread; ++i) {
                    kept.push_back(token.on_cancel([&] { ++kept_runs; }));
                    auto dropped = std::make_shared<std::atomic<bool>>(false);
                    auto temporary = token.on_cancel([&, dropped] {
                        if (dropped->load()) ++dropped_runs_after_drop;
                    });
                    temporary.reset();
                    dropped->store(true);
                    (void)token.child();
                }
                // Keep the registrations until cancel() has returned (they may be dropped
                // while it runs, and then need not run).
                while (!cancel_returned.load()) std::this_thread::yield();
            });
        }
        token.cancel();
        cancel_returned = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(kept_runs.load(), kThreads * kPerThread);
        EXPECT_EQ(dropped_runs_after_drop.load(), 0);
    }
}

TEST(AbortSignal, IsSeparateFromAnyToken) {
    CancellationToken token;
    AbortSignal signal;
    const AbortSignal copy = signal;
    int runs = 0;
    auto registration = copy.on_abort([&] { ++runs; });
    token.cancel();
    EXPECT_FALSE(signal.is_aborted());
    signal.abort();
    signal.abort();
    EXPECT_TRUE(copy.is_aborted());
    EXPECT_EQ(runs, 1);
    bool late = false;
    auto after = signal.on_abort([&] { late = true; });
    EXPECT_TRUE(late);
    EXPECT_FALSE(AbortSignal().is_aborted());
}

}  // namespace
}  // namespace kesto::support
