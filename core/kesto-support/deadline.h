#pragma once

// Deadlines on the monotonic clock, and a condition-variable wait that also ends on cancellation.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kesto-support/cancellation.h"

namespace kesto::support {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // Never expires.
    Deadline() noexcept = default;
    static Deadline never() noexcept { return Deadline(); }
    static Deadline at(Clock::time_point when) noexcept { return Deadline(when); }
    // From now; zero or negative durations give an expired deadline, durations too long for the
    // clock give never().
    template <class Rep, class Period>
    static Deadline after(std::chrono::duration<Rep, Period> duration) noexcept;

    bool is_never() const noexcept { return when_ == Clock::time_point::max(); }
    bool expired() const noexcept { return !is_never() && Clock::now() >= when_; }
    // Zero once expired; Clock::duration::max() for never().
    Clock::duration remaining() const noexcept;
    // Clock::time_point::max() for never().
    Clock::time_point time_point() const noexcept { return when_; }
    // The time left as a poll(2) timeout: -1 for never(), otherwise milliseconds rounded up (so a
    // wake-up never comes before the deadline) and capped at INT_MAX.
    int poll_timeout() const noexcept;

  private:
    explicit Deadline(Clock::time_point when) noexcept : when_(when) {}

    Clock::time_point when_ = Clock::time_point::max();
};

template <class Rep, class Period>
Deadline Deadline::after(std::chrono::duration<Rep, Period> duration) noexcept {
    const auto now = Clock::now();
    if (duration <= duration.zero()) return Deadline(now);
    const Clock::duration headroom = Clock::time_point::max() - now;
    // Compared in floating point so that huge durations of coarse units cannot overflow.
    using Seconds = std::chrono::duration<long double>;
    if (Seconds(duration) >= Seconds(headroom)) return never();
    const auto step = std::chrono::ceil<Clock::duration>(duration);
    if (step >= headroom) return never();
    return Deadline(now + step);
}

inline Deadline::Clock::duration Deadline::remaining() const noexcept {
    if (is_never()) return Clock::duration::max();
    const auto left = when_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

inline int Deadline::poll_timeout() const noexcept {
    if (is_never()) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait, INT_MAX));
}

enum class WaitStatus { Ready, TimedOut, Cancelled, Aborted };

namespace detail {

// While alive, wakes `cv` when the token is cancelled or the signal fires. The callback takes the
// mutex before notifying: a waiter that has checked the token under the mutex but not yet started
// waiting then cannot miss the wake-up.
class ConditionWaker {
  public:
    ConditionWaker(std::condition_variable& cv, std::mutex& mutex, const CancellationToken& token,
                   const AbortSignal* abort);
    // Must be called without holding the mutex: a callback running on another thread may be
    // waiting for it, and this waits for that callback.
    void reset() noexcept;

  private:
    CancellationRegistration on_cancel_;
    CancellationRegistration on_abort_;
};

}  // namespace detail

// Waits on `cv` (whose mutex `lock` holds) until `ready()` is true, the deadline passes, the token
// is cancelled or the signal fires. Returns with `lock` held. When several hold at once the first
// of Aborted, Cancelled, Ready, TimedOut wins, so a cancelled or aborted caller stops at its next
// wait even when the thing it waits for is there. `ready` is called under the lock and must have no
// side effects; like any condition-variable wait this releases the lock while waiting.
template <class Predicate>
WaitStatus wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      Predicate ready, Deadline deadline, const CancellationToken& token,
                      const AbortSignal* abort = nullptr) {
    const auto check = [&]() -> std::optional<WaitStatus> {
        if (abort != nullptr && abort->is_aborted()) return WaitStatus::Aborted;
        if (token.is_cancelled()) return WaitStatus::Cancelled;
        if (ready()) return WaitStatus::Ready;
        if (deadline.expired()) return WaitStatus::TimedOut;
        return std::nullopt;
    };
    std::optional<WaitStatus> result = check();
    while (!result) {
        // Register without the lock: on an already cancelled token the callback runs at once and
        // takes the mutex.
        lock.unlock();
        detail::ConditionWaker waker(cv, *lock.mutex(), token, abort);
        lock.lock();
        while (!(result = check())) {
            if (deadline.is_never()) {
                cv.wait(lock);
            } else {
                cv.wait_until(lock, deadline.time_point());
            }
        }
        // The registration is dropped without the lock (see ConditionWaker::reset); the state may
        // change meanwhile, so look again once the lock is back.
        lock.unlock();
        waker.reset();
        lock.lock();
        result = check();
    }
    return *result;
}

}  // namespace kesto::support
