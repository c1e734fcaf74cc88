#include "kesto-support/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kesto::support {

namespace detail {

class TaskState {
  public:
    CancellationToken token;
    std::optional<TaskFailure> failure;  // written by the task before `finished_`

    bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

    void mark_finished() {
        {
            std::lock_guard lock(mutex_);
            finished_.store(true, std::memory_order_release);
        }
        ended_.notify_all();
    }

    bool on_own_thread() const noexcept { return current == this; }

    void join() {
        if (on_own_thread()) return;
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return is_finished(); });
    }

    static thread_local const TaskState* current;

  private:
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
};

thread_local const TaskState* TaskState::current = nullptr;

}  // namespace detail

namespace {

// Threads that have finished a job wait a while for the next one: starting and joining a thread
// costs several times a wake-up, and a run starts a few short tasks on every model turn. A
// thread left without a job ends by itself; the reservoir is never destroyed, so a waiting
// thread never outlives what it waits on.
class ThreadReservoir {
  public:
    static ThreadReservoir& instance() {
        static ThreadReservoir* const reservoir = [] {
            auto* created = new ThreadReservoir;
            // A child made by fork() has none of the waiting threads: it forgets them, and the
            // lock is held across the fork so that the child's copy is in a known state.
            ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                             [] {
                                 instance().parked_.clear();
                                 instance().mutex_.unlock();
                             });
            return created;
        }();
        return *reservoir;
    }

    // Runs `job` on a waiting thread, or on a new one (std::system_error when none can start).
    // The job must not throw.
    void run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        if (parked_.empty()) {
            lock.unlock();
            std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
            return;
        }
        Parked* parked = parked_.back();  // the most recent: its stack is still warm
        parked_.pop_back();
        parked->job = std::move(job);
        lock.unlock();
        parked->wake.notify_one();
    }

  private:
    static constexpr std::chrono::seconds kLinger{2};
    static constexpr std::size_t kMaxParked = 16;

    // Lives on its thread's stack; taken out of `parked_` only with a job, so it outlives any
    // notification sent to it.
    struct Parked {
        std::condition_variable wake;
        std::function<void()> job;
    };

    void serve(std::function<void()> job) {
        Parked self;
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            if (parked_.size() >= kMaxParked) return;
            parked_.push_back(&self);
            if (!self.wake.wait_for(lock, kLinger, [&] { return self.job != nullptr; })) {
                parked_.erase(std::find(parked_.begin(), parked_.end(), &self));
                return;
            }
            job = std::exchange(self.job, nullptr);
        }
    }

    std::mutex mutex_;
    std::vector<Parked*> parked_;
};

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
    if (state_) state_->join();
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
        detail::TaskState::current = nullptr;
        state->mark_finished();
        state.reset();
    };
    try {
        ThreadReservoir::instance().run(std::move(body));
    } catch (const std::exception& error) {
        state->failure = panicked(std::string("cannot start a thread: ") + error.what());
        state->mark_finished();
    }
    return TaskHandle(std::move(state));
}

void spawn_detached(std::string name, std::function<void()> fn) {
    ThreadReservoir::instance().run([name = thread_name(name), fn = std::move(fn)]() mutable {
        pthread_setname_np(pthread_self(), name.c_str());
        try {
            fn();
        } catch (...) {
        }
        fn = nullptr;
    });
}

}  // namespace kesto::support
