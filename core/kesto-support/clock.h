#pragma once

// One monotonic time source for every part of the core that waits on time (the transport's
// congestion rule and drain, the diagnostics pump, the host watchdog, the session-delete wait),
// so that tests move time by hand instead of sleeping.

#include <chrono>
#include <memory>

#include "kesto-support/cancellation.h"

namespace kesto::support {

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Waits until `when`. Returns true when the time came; false when `token` was cancelled first
    // (also when both hold).
    virtual bool sleep_until(TimePoint when, const CancellationToken& token) const = 0;

    bool sleep_for(Duration duration, const CancellationToken& token) const {
        return sleep_until(now() + duration, token);
    }
};

// The process's monotonic clock (std::chrono::steady_clock); shared, never null.
const std::shared_ptr<const Clock>& steady_clock();

}  // namespace kesto::support
