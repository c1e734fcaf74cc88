#pragma once

// The records a streaming call hands to its caller. Only what the live deltas carry is declared
// here for now; the result, tool-call and message records join it with their writers.

#include <cstdint>
#include <optional>

namespace kesto::models {

struct ContextUsage {
    std::uint64_t used_tokens = 0;
    std::uint64_t window_tokens = 0;
    std::uint64_t compaction_threshold_tokens = 0;
    friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

struct ModelUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> output_duration_ms;
    std::optional<std::uint64_t> cache_hit_input_tokens;
    std::optional<std::uint64_t> cache_miss_input_tokens;
    std::optional<double> cost;
    std::optional<ContextUsage> context;
    friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct ModelResult;
struct ModelToolCall;
struct ModelRequest;
class ProviderContinuation;

}  // namespace kesto::models
