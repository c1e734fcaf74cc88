#pragma once

// The arithmetic that decides when a run's conversation is too large for the model: the split of
// the context window into an output reserve, a safety margin and a usable input with its
// compaction trigger and target, and the lowering of the window after a provider rejected a
// request as too large. One planner per run; the turn loop and the compaction step share it.

#include <cstdint>
#include <optional>

namespace kesto::core {

struct ContextCapacity {
    std::uint64_t output_reserve = 0;  // R
    std::uint64_t input_budget = 0;    // I
    std::uint64_t safety_margin = 0;   // C
    std::uint64_t usable_input = 0;    // U
    std::uint64_t compaction_trigger = 0;
    std::uint64_t compaction_target = 0;
    friend bool operator==(const ContextCapacity&, const ContextCapacity&) = default;
};

struct ContextLimitRecovery {
    bool lowered = false;
    std::uint64_t window = 0;  // the candidate window (the new window when lowered)
    // The candidate came from the provider's reported limit.
    bool used_reported_limit = false;
    friend bool operator==(const ContextLimitRecovery&, const ContextLimitRecovery&) = default;
};

// The compaction trigger kinds, in this order.
enum class CompactionTrigger : std::uint8_t { None, Soft, Hard, ProviderRejected };
const char* compaction_trigger_name(CompactionTrigger trigger) noexcept;

struct ContextPlanner {
    static constexpr std::uint64_t kMinimumWindow = 4'096;
    static constexpr std::uint64_t kMaxRecoveries = 3;
    static constexpr std::uint64_t kMaxCompactions = 8;

    std::uint64_t configured_window = 0;
    // The window all capacity arithmetic uses; only ever lowered.
    std::uint64_t effective_window = 0;
    // The estimate correction factor in basis points (10,000 = 1.0).
    std::uint32_t multiplier_basis_points = 10'000;
    std::uint64_t compactions = 0;
    std::uint64_t recoveries = 0;
    bool window_lowered = false;
    // Set by the loop when the provider rejected the last request for its context size.
    bool provider_rejected = false;
    // A deferred soft compaction waits until the estimate reaches this.
    std::optional<std::uint64_t> soft_threshold;

    // A planner for a model of `window` tokens: effective window at least 4,096.
    static ContextPlanner for_window(std::uint64_t window);

    ContextCapacity capacity() const noexcept;
    // clamp(W / 8, 1024, 16384).
    std::uint64_t output_reserve() const noexcept { return capacity().output_reserve; }

    // Once per "contextWindowExceeded" rejection, with the limit the provider reported (if any)
    // and the token count of the rejected request.
    ContextLimitRecovery recover_context_limit(std::optional<std::uint64_t> reported_limit,
                                               std::uint64_t requested_tokens) noexcept;
};

// The capacity split of a window `w`.
ContextCapacity context_capacity(std::uint64_t w) noexcept;

}  // namespace kesto::core
