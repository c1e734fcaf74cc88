#include "kesto-support/task.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace kesto::support {

namespace detail {

class TaskState {
  public:
    ~TaskState() {
        // The last reference went with the task's own thread (its handle was dropped on that
        // thread or joined from it): nothing can wait for it any more.
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    CancellationToken token;
    std::optional<TaskFailure> failure;  // written by the task before `finished_`

    bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    void mark_finished() noexcept { finished_.store(true, std::memory_order_release); }

    bool on_own_thread() const noexcept { return current == this; }

    // Under the lock, so that a task that joins itself early cannot see a half-assigned thread.
    void start(std::function<void()> body) {
        std::lock_guard lock(join_mutex_);
        thread_ = std::thread(std::move(body));
    }

    void join() {
        if (on_own_thread()) return;
        std::lock_guard lock(join_mutex_);
        if (thread_.joinable()) thread_.join();
    }

    static thread_local const TaskState* current;

  private:
    std::atomic<bool> finished_{false};
    std::mutex join_mutex_;
    std::thread thread_;
};

thread_local const TaskState* TaskState::current = nullptr;

}  // namespace detail

namespace {

// Linux keeps 15 bytes of a thread's name. Cut at a character boundary.
std::string thread_name(const std::string& name) {
    constexpr std::size_t limit = 15;
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

TaskFailure panicked(std::string message) {
    return TaskFailure{TaskFailure::Kind::Panicked, std::move(message)};
}

}  // namespace

TaskHandle::TaskHandle() noexcept = default;

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) noexcept
    : state_(std::move(state)) {}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept : state_(std::move(other.state_)) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

TaskHandle::~TaskHandle() {
    abort();
}

void TaskHandle::cancel() const {
    if (state_) state_->token.cancel();
}

void TaskHandle::join() {
    if (!state_) return;
    try {
        state_->join();
    } catch (const std::system_error&) {
        // Only a thread that cannot be joined at all gets here; nothing better to do.
    }
}

void TaskHandle::abort() {
    cancel();
    join();
}

bool TaskHandle::is_finished() const noexcept {
    return !state_ || state_->is_finished();
}

Expected<void, TaskFailure> TaskHandle::wait() {
    if (!state_) return unexpected(panicked("no task"));
    join();
    if (!state_->is_finished()) return unexpected(panicked("a task cannot wait for itself"));
    if (state_->failure) return unexpected(*state_->failure);
    return {};
}

TaskHandle spawn(std::string name, std::function<void(const CancellationToken&)> fn) {
    auto state = std::make_shared<detail::TaskState>();
    auto body = [state, name = thread_name(name), fn = std::move(fn)]() mutable {
        detail::TaskState::current = state.get();
        pthread_setname_np(pthread_self(), name.c_str());
        try {
            fn(state->token);
            if (state->token.is_cancelled()) {
                state->failure = TaskFailure{TaskFailure::Kind::Cancelled, "task was cancelled"};
            }
        } catch (const std::exception& error) {
            state->failure = panicked(error.what());
        } catch (...) {
            state->failure = panicked("unknown exception");
        }
        // The function and what it captured go before the task counts as finished.
        fn = nullptr;
        state->mark_finished();
        detail::TaskState::current = nullptr;
        state.reset();
    };
    try {
        state->start(std::move(body));
    } catch (const std::exception& error) {
        state->failure = panicked(std::string("cannot start a thread: ") + error.what());
        state->mark_finished();
    }
    return TaskHandle(std::move(state));
}

}  // namespace kesto::support
