#pragma once

// The check every streaming call makes for cancellation: another thread waits until the call is
// where the test wants it, then cancels; the call must end as cancelled within a second and the
// server must see the connection closed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "kesto-models/error.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-support/cancellation.h"

namespace kesto::models::testing {

// `closed` is how many connections the client has closed in all once this call has ended.
template <class Call>
void expect_prompt_cancellation(LoopbackModelServer& server, std::size_t closed,
                                const std::function<void()>& wait_ready, Call&& call) {
    using namespace std::chrono_literals;
    support::CancellationToken token;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        wait_ready();
        cancelled_at = std::chrono::steady_clock::now();
        token.cancel();
    });
    const auto result = call(token);
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ModelError::cancelled());
    EXPECT_LT(returned_at - cancelled_at, 1s);
    EXPECT_TRUE(server.wait_for_closed_by_client(closed, support::Deadline::after(10s)));
}

}  // namespace kesto::models::testing
