#pragma once

// A clock that moves only when a test advances it. Sleepers wake when the time they wait for is
// reached or their token is cancelled. The waits below let a test learn (in real time, with a
// limit) that the code under test has gone to sleep, or has stopped sleeping, before it moves time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "kesto-support/clock.h"
#include "kesto-support/deadline.h"

namespace kesto::support::testing {

class ManualClock final : public Clock {
  public:
    static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1);

    explicit ManualClock(TimePoint start = kStart) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    bool sleep_until(TimePoint when, const CancellationToken& token) const override {
        std::unique_lock lock(mutex_);
        const auto entry = wakes_.insert(when);
        changed_.notify_all();
        const auto status = wait_until(
            changed_, lock, [&] { return now_ >= when; }, Deadline::never(), token);
        wakes_.erase(entry);
        changed_.notify_all();
        return status == WaitStatus::Ready;
    }

    void advance(Duration step) {
        {
            std::lock_guard guard(mutex_);
            now_ += step;
        }
        changed_.notify_all();
    }

    // Waits until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(int count, std::chrono::milliseconds limit = kPatience) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return static_cast<int>(wakes_.size()) >= count; });
    }

    // Waits until no thread sleeps on this clock.
    bool wait_for_no_sleepers(std::chrono::milliseconds limit = kPatience) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return wakes_.empty(); });
    }

    // Waits until a thread sleeps until a time still to come, and gives the earliest such time.
    std::optional<TimePoint> wait_for_future_sleeper(
        std::chrono::milliseconds limit = kPatience) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return next_wake_locked().has_value(); }))
            return std::nullopt;
        return next_wake_locked();
    }

    // wait_for_future_sleeper, then moves time to that sleeper's wake. The new time, or nothing
    // when no sleeper came within `limit`.
    std::optional<TimePoint> advance_to_next_wake(std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return next_wake_locked().has_value(); }))
            return std::nullopt;
        const TimePoint reached = *next_wake_locked();
        now_ = reached;
        lock.unlock();
        changed_.notify_all();
        return reached;
    }

  private:
    static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

    std::optional<TimePoint> next_wake_locked() const {
        const auto next = wakes_.upper_bound(now_);
        if (next == wakes_.end()) return std::nullopt;
        return *next;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_;
    mutable std::multiset<TimePoint> wakes_;  // the times the sleepers wait for
};

}  // namespace kesto::support::testing
