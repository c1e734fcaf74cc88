#include "kesto-core/context/context_planner.h"

#include <algorithm>
#include <limits>

#include "kesto-core/run/saturating.h"

namespace kesto::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

}  // namespace

const char* compaction_trigger_name(CompactionTrigger trigger) noexcept {
    switch (trigger) {
        case CompactionTrigger::None:
            return "none";
        case CompactionTrigger::Soft:
            return "soft";
        case CompactionTrigger::Hard:
            return "hard";
        case CompactionTrigger::ProviderRejected:
            return "providerRejected";
    }
    return "none";
}

ContextCapacity context_capacity(std::uint64_t w) noexcept {
    ContextCapacity c;
    c.output_reserve = std::clamp<std::uint64_t>(w / 8, 1'024, 16'384);
    c.input_budget = saturating_sub(w, c.output_reserve);
    c.safety_margin = std::clamp<std::uint64_t>(c.input_budget / 50, 2'048, 16'384);
    c.usable_input = saturating_sub(c.input_budget, c.safety_margin);
    const std::uint64_t nine = saturating_mul(c.usable_input, 9);
    c.compaction_trigger = nine / 10 + (nine % 10 != 0 ? 1 : 0);
    c.compaction_target = saturating_mul(c.usable_input, 55) / 100;
    return c;
}

ContextPlanner ContextPlanner::for_window(std::uint64_t window) {
    ContextPlanner planner;
    planner.configured_window = window;
    planner.effective_window = std::max(window, kMinimumWindow);
    return planner;
}

ContextCapacity ContextPlanner::capacity() const noexcept {
    return context_capacity(effective_window);
}

ContextLimitRecovery ContextPlanner::recover_context_limit(
    std::optional<std::uint64_t> reported_limit, std::uint64_t requested_tokens) noexcept {
    if (recoveries >= kMaxRecoveries) return {false, effective_window, false};
    std::uint64_t candidate = 0;
    const bool hint =
        reported_limit && *reported_limit >= kMinimumWindow && *reported_limit <= configured_window;
    if (hint) {
        candidate = std::min(saturating_mul(effective_window, 95) / 100, *reported_limit);
    } else {
        candidate = std::min(saturating_mul(requested_tokens, 80) / 100, effective_window / 2);
    }
    candidate = std::max(candidate, kMinimumWindow);
    if (candidate >= effective_window) return {false, candidate, hint};
    effective_window = candidate;
    recoveries += 1;
    window_lowered = true;
    return {true, effective_window, hint};
}

}  // namespace kesto::core
