#pragma once

// Runs blocking work on a thread of its own and waits for its result or the run's cancellation,
// whichever comes first. On cancellation the work is abandoned: it runs to its end on its thread
// and its result is dropped.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"

namespace kesto::core {

// None when `token` was cancelled before the work finished.
template <class F>
auto race_cancellation(F work, const support::CancellationToken& token)
    -> std::optional<decltype(work())> {
    using T = decltype(work());
    if (token.is_cancelled()) return std::nullopt;
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)]() mutable {
        std::optional<T> value;
        try {
            value.emplace(work());
        } catch (...) {
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->value = std::move(value);
            shared->finished = true;
        }
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    const auto status = support::wait_until(
        shared->done, lock, [&] { return shared->finished; }, support::Deadline::never(), token);
    if (status != support::WaitStatus::Ready || !shared->value) return std::nullopt;
    return std::move(shared->value);
}

}  // namespace kesto::core

namespace kesto::core {

// Blocking work on a thread of its own that the caller may stop waiting for at a deadline and then
// wait for to its end.
template <class T>
class BackgroundCall {
  public:
    template <class F>
    explicit BackgroundCall(F work) : shared_(std::make_shared<Shared>()) {
        std::thread([shared = shared_, work = std::move(work)]() mutable {
            std::optional<T> value;
            try {
                value.emplace(work());
            } catch (...) {
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->value = std::move(value);
                shared->finished = true;
            }
            shared->done.notify_all();
        }).detach();
    }

    // True when the work ended before the deadline.
    bool wait_until(support::Deadline deadline) {
        std::unique_lock lock(shared_->mutex);
        return support::wait_until(
                   shared_->done, lock, [&] { return shared_->finished; }, deadline,
                   support::CancellationToken::none()) == support::WaitStatus::Ready;
    }

    // Waits for the end; none when the work threw.
    std::optional<T> take() {
        wait_until(support::Deadline::never());
        std::lock_guard lock(shared_->mutex);
        return std::move(shared_->value);
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
        bool finished = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace kesto::core
