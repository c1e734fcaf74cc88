#pragma once

// A clock that moves only when a test advances it. Sleepers wake when the time they wait for is
// reached or their token is cancelled; `wait_for_sleepers` lets a test wait until the code under
// test has gone to sleep before it moves time.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kesto-support/clock.h"
#include "kesto-support/deadline.h"

namespace kesto::support::testing {

class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    bool sleep_until(TimePoint when, const CancellationToken& token) const override {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        changed_.notify_all();
        const auto status = wait_until(changed_, lock, [&] { return now_ >= when; }, Deadline::never(), token);
        --sleepers_;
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

    // Waits (in real time, up to `limit`) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_;
    mutable int sleepers_ = 0;
};

}  // namespace kesto::support::testing
