#pragma once

// Blocking work on a thread of its own that the caller may stop waiting for (at a deadline, or
// when the run is cancelled). Work that is no longer waited for runs to its end on its thread and
// its result is dropped.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kesto-support/cancellation.h"
#include "kesto-support/deadline.h"
#include "kesto-support/task.h"

namespace kesto::core {

template <class T>
class BackgroundCall {
  public:
    template <class F>
    explicit BackgroundCall(F work) : shared_(std::make_shared<Shared>()) {
        support::spawn_detached("tool-work", [shared = shared_, work = std::move(work)]() mutable {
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
        });
    }

    // True when the work ended before the deadline passed or the token was cancelled.
    bool wait_until(support::Deadline deadline,
                    const support::CancellationToken& token = support::CancellationToken::none()) {
        std::unique_lock lock(shared_->mutex);
        return support::wait_until(
                   shared_->done, lock, [&] { return shared_->finished; }, deadline, token) ==
               support::WaitStatus::Ready;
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

// The work's result, or none when `token` was cancelled before it finished.
template <class F>
auto race_cancellation(F work, const support::CancellationToken& token)
    -> std::optional<decltype(work())> {
    if (token.is_cancelled()) return std::nullopt;
    BackgroundCall<decltype(work())> call(std::move(work));
    if (!call.wait_until(support::Deadline::never(), token)) return std::nullopt;
    return call.take();
}

}  // namespace kesto::core
