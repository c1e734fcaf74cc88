#include "kesto-support/deadline.h"

namespace kesto::support::detail {

ConditionWaker::ConditionWaker(std::condition_variable& cv, std::mutex& mutex,
                               const CancellationToken& token, const AbortSignal* abort) {
    auto wake = [&cv, &mutex] {
        { std::lock_guard<std::mutex> hold(mutex); }
        cv.notify_all();
    };
    on_cancel_ = token.on_cancel(wake);
    if (abort != nullptr) on_abort_ = abort->on_abort(wake);
}

void ConditionWaker::reset() noexcept {
    on_cancel_.reset();
    on_abort_.reset();
}

}  // namespace kesto::support::detail
