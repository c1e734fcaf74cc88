#pragma once

// The records a streaming call hands to its caller: the live usage, the finished turn's result
// with its tool calls and finish reason. They travel outward only, so they have writers to JSON
// values and no readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::models {

struct ContextUsage {
    std::uint64_t used_tokens = 0;
    std::uint64_t window_tokens = 0;
    std::uint64_t compaction_threshold_tokens = 0;
    friend bool operator==(const ContextUsage&, const ContextUsage&) = default;

    nlohmann::json serialize() const;
};

// How a turn's input tokens are billed; it has no JSON form.
struct BillingUsage {
    std::uint64_t uncached_input = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    bool unsupported_cache_write_ttl = false;
    friend bool operator==(const BillingUsage&, const BillingUsage&) = default;
};

struct ModelUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> output_duration_ms;
    std::optional<std::uint64_t> cache_hit_input_tokens;
    std::optional<std::uint64_t> cache_miss_input_tokens;
    std::optional<double> cost;
    std::optional<ContextUsage> context;
    std::optional<BillingUsage> billing;
    friend bool operator==(const ModelUsage&, const ModelUsage&) = default;

    // Absent fields are left out; a cost that is not finite is written as null.
    nlohmann::json serialize() const;
};

struct ModelToolCall {
    std::string call_id;
    std::string tool_name;
    nlohmann::json arguments;
    friend bool operator==(const ModelToolCall&, const ModelToolCall&) = default;

    nlohmann::json serialize() const;
};

enum class FinishReason : std::uint8_t {
    Stop,
    ToolCalls,
    Length,
    ContentFilter,
    Interrupted,
    Unknown
};

std::string_view as_str(FinishReason reason) noexcept;
nlohmann::json serialize(FinishReason reason);

struct ModelResult {
    std::string answer;
    ModelUsage usage;
    std::vector<ModelToolCall> tool_calls;
    FinishReason finish_reason = FinishReason::Unknown;
    std::uint64_t malformed_tool_calls = 0;
    // The provider's own response record for the model-call log; never serialized.
    std::optional<nlohmann::json> llm_log_payload;
    friend bool operator==(const ModelResult&, const ModelResult&) = default;

    nlohmann::json serialize() const;
};

// Diagnostic renderings for internal failure messages: the record's name and its fields.
std::string describe(const ContextUsage& usage);
std::string describe(const BillingUsage& billing);
std::string describe(const ModelUsage& usage);
std::string describe(const ModelToolCall& call);
std::string describe(FinishReason reason);
std::string describe(const ModelResult& result);

struct ModelRequest;
class ProviderContinuation;

}  // namespace kesto::models
