#pragma once

// Tasks: a function running on a thread of its own, with a cancellation token and a handle that
// cancels and joins it. A thread that has finished its function waits a short while for the next
// one before it ends, so short tasks do not pay for starting a thread each. A task stops by
// returning after it sees its token cancelled; nothing stops it from outside, so anything that can
// block must watch the token.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::support {

// Why a task has no result.
struct TaskFailure {
    enum class Kind {
        Cancelled,  // its token was cancelled before the function returned
        Panicked,   // an exception left the function, or the task could not run
    };
    Kind kind = Kind::Panicked;
    std::string message;  // "task was cancelled", or the exception's text

    friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

namespace detail {
class TaskState;
}

class TaskHandle {
  public:
    // An empty handle: no task, finished, and wait() fails with Panicked "no task".
    TaskHandle() noexcept;
    TaskHandle(TaskHandle&& other) noexcept;
    // Aborts the task this handle held before taking the other one.
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    // Aborts: a handle never leaves a thread running behind it.
    ~TaskHandle();

    // Cancels the task's token. Safe from any thread, any number of times.
    void cancel() const;
    // Waits until the task's function has returned and what it captured is destroyed. Safe from
    // several threads at once and any number of times. Called from the task's own thread it
    // returns at once (a thread cannot wait for itself).
    void join();
    // cancel() then join().
    void abort();
    bool is_finished() const noexcept;
    // join(), then how the task ended.
    Expected<void, TaskFailure> wait();

  private:
    friend TaskHandle spawn(std::string name, std::function<void(const CancellationToken&)> fn);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) noexcept;

    std::shared_ptr<detail::TaskState> state_;
};

// Starts fn on a thread of its own named `name` (cut to the 15 bytes the system keeps), with a
// new token. An exception leaving fn ends the task as Panicked and goes no further. If no thread
// can be started, the returned handle is already finished and Panicked.
TaskHandle spawn(std::string name, std::function<void(const CancellationToken&)> fn);

// Starts fn on a thread of its own that nothing waits for; an exception leaving fn is dropped.
// Throws std::system_error when no thread can be started.
void spawn_detached(std::string name, std::function<void()> fn);

// A task whose function returns a value.
template <class T>
class Task {
    static_assert(!std::is_void_v<T> && !std::is_reference_v<T>,
                  "use spawn() for tasks without a value");

  public:
    Task() = default;

    void cancel() const { handle_.cancel(); }
    void join() { handle_.join(); }
    void abort() { handle_.abort(); }
    bool is_finished() const noexcept { return handle_.is_finished(); }

    // join(), then the value (moved out) or why there is none. The value is there only if the
    // function returned before its token was cancelled. Later calls fail with Panicked.
    Expected<T, TaskFailure> wait() {
        auto ended = handle_.wait();
        if (!ended) return unexpected(std::move(ended).error());
        std::lock_guard lock(result_->mutex);
        if (!result_->value) {
            return unexpected(
                TaskFailure{TaskFailure::Kind::Panicked, "task result already taken"});
        }
        Expected<T, TaskFailure> value(std::in_place, std::move(*result_->value));
        result_->value.reset();
        return value;
    }

  private:
    struct Result {
        std::mutex mutex;
        std::optional<T> value;
    };

    template <class F>
    friend auto spawn_with_result(std::string name, F fn)
        -> Task<std::invoke_result_t<F&, const CancellationToken&>>;

    Task(TaskHandle handle, std::shared_ptr<Result> result)
        : handle_(std::move(handle)), result_(std::move(result)) {}

    TaskHandle handle_;
    std::shared_ptr<Result> result_;
};

// Like spawn(), for fn(const CancellationToken&) -> T.
template <class F>
auto spawn_with_result(std::string name, F fn)
    -> Task<std::invoke_result_t<F&, const CancellationToken&>> {
    using T = std::invoke_result_t<F&, const CancellationToken&>;
    auto result = std::make_shared<typename Task<T>::Result>();
    TaskHandle handle = spawn(std::move(name),
                              [result, fn = std::move(fn)](const CancellationToken& token) mutable {
                                  T value = fn(token);
                                  std::lock_guard lock(result->mutex);
                                  result->value.emplace(std::move(value));
                              });
    return Task<T>(std::move(handle), std::move(result));
}

}  // namespace kesto::support
