#pragma once

// The loop's unsigned token and time arithmetic: sums and products saturate, factors are in
// ten-thousandths and round up.

#include <cstdint>
#include <limits>

namespace kesto::core::orchestrator::token_math {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kMax - b ? kMax : a + b;
}
constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
    return a != 0 && b > kMax / a ? kMax : a * b;
}
// ceil(value × factor / 10000).
constexpr std::uint64_t scale(std::uint64_t value, std::uint64_t factor) noexcept {
    // value = q × 10000 + r, so value × factor / 10000 = q × factor + r × factor / 10000.
    const std::uint64_t whole = mul(value / 10'000, factor);
    const std::uint64_t rest = mul(value % 10'000, factor);
    return add(whole, rest / 10'000 + (rest % 10'000 != 0 ? 1 : 0));
}

}  // namespace kesto::core::orchestrator::token_math
