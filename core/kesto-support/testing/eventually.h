#pragma once

// For tests that wait for state the code under test reaches on threads of its own and announces
// nowhere: looks again every few milliseconds until the condition holds or the limit passes.

#include <chrono>
#include <functional>
#include <thread>

namespace kesto::support::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace kesto::support::testing
