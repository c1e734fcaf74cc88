#include "kesto-support/task.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-support/deadline.h"
#include "kesto-support/testing/blocked_thread.h"
#include "kesto-support/testing/eventually.h"

namespace kesto::support {
namespace {

using namespace std::chrono_literals;

// Blocks the calling task until its token is cancelled (or a long safety deadline passes).
void wait_for_cancel(const CancellationToken& token) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    wait_until(
        cv, lock, [] { return false; }, Deadline::after(30s), token);
}

TEST(Task, RunsOnANamedThreadAndJoinsIdempotently) {
    std::string seen_name;
    std::thread::id seen_thread;
    TaskHandle handle = spawn("kesto-support-name-check", [&](const CancellationToken& token) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_name = name;
        seen_thread = std::this_thread::get_id();
        EXPECT_FALSE(token.is_cancelled());
    });
    handle.join();
    handle.join();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(seen_name, "kesto-support-n");  // 15 bytes
    EXPECT_NE(seen_thread, std::this_thread::get_id());
    EXPECT_TRUE(handle.wait());
    EXPECT_TRUE(handle.wait());
}

TEST(Task, NameIsCutAtACharacterBoundary) {
    std::string seen_name;
    // 14 ASCII bytes then a two-byte character that would straddle the 15-byte limit.
    spawn("abcdefghijklmn\xC3\xA9xyz", [&](const CancellationToken&) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_name = name;
    }).join();
    EXPECT_EQ(seen_name, "abcdefghijklmn");
}

TEST(Task, AbortCancelsTheTokenAndWaitsForTheEnd) {
    std::atomic<bool> saw_cancel{false};
    TaskHandle handle = spawn("abortable", [&](const CancellationToken& token) {
        wait_for_cancel(token);
        saw_cancel = token.is_cancelled();
    });
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(saw_cancel.load());
    const auto outcome = handle.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (TaskFailure{TaskFailure::Kind::Cancelled, "task was cancelled"}));
    handle.abort();  // again: no effect
}

TEST(Task, DroppingTheHandleAbortsTheTask) {
    std::atomic<bool> ended{false};
    {
        TaskHandle handle = spawn("dropped", [&](const CancellationToken& token) {
            wait_for_cancel(token);
            ended = true;
        });
    }
    EXPECT_TRUE(ended.load());
}

TEST(Task, MoveAssignmentAbortsTheTaskHeldBefore) {
    std::atomic<bool> first_ended{false};
    TaskHandle handle = spawn("first", [&](const CancellationToken& token) {
        wait_for_cancel(token);
        first_ended = true;
    });
    handle = spawn("second", [](const CancellationToken&) {});
    EXPECT_TRUE(first_ended.load());
    EXPECT_TRUE(handle.wait());
}

TEST(Task, ExceptionsAreCaughtAndReported) {
    struct Case {
        std::function<void()> body;
        std::string message;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[] { throw 42; }, "unknown exception"},
    };
    for (const Case& c : cases) {
        TaskHandle handle = spawn("thrower", [&](const CancellationToken&) { c.body(); });
        const auto outcome = handle.wait();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (TaskFailure{TaskFailure::Kind::Panicked, c.message}));
    }
}

TEST(Task, AFinishedThreadServesTheNextTaskUnderItsName) {
    // What the first task captured is gone when its join returns, although its thread lives on.
    auto captured = std::make_shared<int>(0);
    pid_t first_thread = 0;
    spawn("first-task", [&, captured](const CancellationToken&) {
        first_thread = gettid();
    }).join();
    EXPECT_EQ(captured.use_count(), 1);
    // The thread goes back to wait a moment after its task counts as finished.
    ASSERT_TRUE(testing::eventually([&] { return testing::in_futex_wait(first_thread); }));

    pid_t second_thread = 0;
    std::string second_name;
    spawn("second-task", [&](const CancellationToken&) {
        second_thread = gettid();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        second_name = name;
    }).join();
    EXPECT_EQ(second_thread, first_thread);
    EXPECT_EQ(second_name, "second-task");
}

TEST(Task, TasksRunningAtOnceEachHaveAThread) {
    // Each task waits until all have started: tasks sharing a thread would never get there.
    constexpr int kTasks = 24;
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    std::vector<TaskHandle> handles;
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(spawn("together", [&](const CancellationToken& token) {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            EXPECT_EQ(wait_until(
                          all_started, lock, [&] { return started == kTasks; },
                          Deadline::after(30s), token),
                      WaitStatus::Ready);
        }));
    }
    for (auto& handle : handles) EXPECT_TRUE(handle.wait());
}

TEST(Task, DetachedWorkRunsToItsEndAndItsExceptionsStayThere) {
    // Held by the work too: it may still be returning when the test has moved on.
    auto name = std::make_shared<std::promise<std::string>>();
    auto named = name->get_future();
    spawn_detached("detached", [name] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name->set_value(buffer);
        throw std::runtime_error("nobody listens");
    });
    EXPECT_EQ(named.get(), "detached");
    auto after = std::make_shared<std::promise<void>>();
    auto done = after->get_future();
    spawn_detached("detached", [after] { after->set_value(); });
    done.get();
}

TEST(Task, AForkedChildStartsTasksOnThreadsOfItsOwn) {
    spawn("before-fork", [](const CancellationToken&) {}).join();  // leaves a waiting thread
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ran = false;
        spawn("in-child", [&](const CancellationToken&) { ran = true; }).join();
        ::_exit(ran ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Task, EmptyHandleHasNoTask) {
    TaskHandle handle;
    handle.cancel();
    handle.abort();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.wait(), unexpected(TaskFailure{TaskFailure::Kind::Panicked, "no task"}));
}

TEST(Task, ConcurrentJoinsAllReturnAfterTheEnd) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    TaskHandle handle = spawn("joined", [&](const CancellationToken&) {
        released.wait();
        ended = true;
    });
    std::atomic<int> joined_after_end{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 4; ++i) {
        joiners.emplace_back([&] {
            handle.join();
            if (ended.load()) ++joined_after_end;
        });
    }
    release.set_value();
    for (auto& joiner : joiners) joiner.join();
    EXPECT_EQ(joined_after_end.load(), 4);
}

TEST(Task, HandleDroppedOnItsOwnThreadDoesNotTerminate) {
    // A task may own its handle (a registry entry removed by the task itself).
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<TaskHandle> handle;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    TaskHandle handle = spawn("self-owner", [shared](const CancellationToken& token) {
        std::unique_lock lock(shared->mutex);
        ASSERT_EQ(wait_until(
                      shared->cv, lock, [&] { return shared->handle.has_value(); },
                      Deadline::after(30s), token),
                  WaitStatus::Ready);
        std::optional<TaskHandle> own = std::move(shared->handle);
        shared->handle.reset();
        lock.unlock();
        own.reset();  // aborts itself: cancels, and does not wait for itself
        EXPECT_TRUE(token.is_cancelled());
        lock.lock();
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->handle.emplace(std::move(handle));
    shared->cv.notify_all();
    CancellationToken never_cancelled;
    EXPECT_EQ(
        wait_until(
            shared->cv, lock, [&] { return shared->done; }, Deadline::after(30s), never_cancelled),
        WaitStatus::Ready);
}

TEST(TaskWithResult, ReturnsTheValueOnce) {
    Task<std::string> task =
        spawn_with_result("valued", [](const CancellationToken&) { return std::string("42"); });
    EXPECT_EQ(task.wait(), "42");
    EXPECT_EQ(task.wait(),
              unexpected(TaskFailure{TaskFailure::Kind::Panicked, "task result already taken"}));
}

TEST(TaskWithResult, CancelledOrPanickedTasksHaveNoValue) {
    Task<int> cancelled = spawn_with_result("cancelled", [](const CancellationToken& token) {
        wait_for_cancel(token);
        return 1;
    });
    cancelled.cancel();
    EXPECT_EQ(cancelled.wait(),
              unexpected(TaskFailure{TaskFailure::Kind::Cancelled, "task was cancelled"}));

    Task<int> panicked = spawn_with_result("panicked", [](const CancellationToken&) -> int {
        throw std::logic_error("no value for you");
    });
    EXPECT_EQ(panicked.wait(),
              unexpected(TaskFailure{TaskFailure::Kind::Panicked, "no value for you"}));
}

TEST(TaskWithResult, DroppedTaskIsAborted) {
    std::atomic<bool> ended{false};
    {
        Task<int> task = spawn_with_result("dropped-valued", [&](const CancellationToken& token) {
            wait_for_cancel(token);
            ended = true;
            return 0;
        });
    }
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kesto::support
