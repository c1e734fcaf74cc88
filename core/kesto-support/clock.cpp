#include "kesto-support/clock.h"

#include <condition_variable>
#include <mutex>

#include "kesto-support/deadline.h"

namespace kesto::support {

namespace {

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    bool sleep_until(TimePoint when, const CancellationToken& token) const override {
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock lock(mutex);
        return wait_until(
                   cv, lock, [] { return false; }, Deadline::at(when), token) ==
               WaitStatus::TimedOut;
    }
};

}  // namespace

const std::shared_ptr<const Clock>& steady_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace kesto::support
