#include "kesto-models/types.h"

#include <cmath>

namespace kesto::models {

namespace {

// Replaces bytes that are not UTF-8 instead of throwing: these texts are for diagnostics only.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace

nlohmann::json ContextUsage::serialize() const {
    return {{"usedTokens", used_tokens},
            {"windowTokens", window_tokens},
            {"compactionThresholdTokens", compaction_threshold_tokens}};
}

nlohmann::json ModelUsage::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    if (input_tokens) out["inputTokens"] = *input_tokens;
    if (output_tokens) out["outputTokens"] = *output_tokens;
    if (output_duration_ms) out["outputDurationMs"] = *output_duration_ms;
    if (cache_hit_input_tokens) out["cacheHitInputTokens"] = *cache_hit_input_tokens;
    if (cache_miss_input_tokens) out["cacheMissInputTokens"] = *cache_miss_input_tokens;
    if (cost) out["cost"] = std::isfinite(*cost) ? nlohmann::json(*cost) : nlohmann::json(nullptr);
    if (context) out["context"] = context->serialize();
    return out;
}

nlohmann::json ModelToolCall::serialize() const {
    return {{"callId", call_id}, {"toolName", tool_name}, {"arguments", arguments}};
}

std::string_view as_str(FinishReason reason) noexcept {
    switch (reason) {
        case FinishReason::Stop:
            return "stop";
        case FinishReason::ToolCalls:
            return "toolCalls";
        case FinishReason::Length:
            return "length";
        case FinishReason::ContentFilter:
            return "contentFilter";
        case FinishReason::Interrupted:
            return "interrupted";
        case FinishReason::Unknown:
            break;
    }
    return "unknown";
}

nlohmann::json serialize(FinishReason reason) {
    return std::string(as_str(reason));
}

nlohmann::json ModelResult::serialize() const {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : tool_calls) calls.push_back(call.serialize());
    return {{"answer", answer},
            {"usage", usage.serialize()},
            {"toolCalls", std::move(calls)},
            {"finishReason", models::serialize(finish_reason)},
            {"malformedToolCalls", malformed_tool_calls}};
}

std::string describe(const ContextUsage& usage) {
    return "ContextUsage { used_tokens: " + std::to_string(usage.used_tokens) +
           ", window_tokens: " + std::to_string(usage.window_tokens) +
           ", compaction_threshold_tokens: " + std::to_string(usage.compaction_threshold_tokens) +
           " }";
}

std::string describe(const BillingUsage& billing) {
    return "BillingUsage { uncached_input: " + std::to_string(billing.uncached_input) +
           ", cache_read: " + std::to_string(billing.cache_read) +
           ", cache_write: " + std::to_string(billing.cache_write) +
           ", unsupported_cache_write_ttl: " +
           (billing.unsupported_cache_write_ttl ? "true" : "false") + " }";
}

std::string describe(const ModelUsage& usage) {
    return "ModelUsage { input_tokens: " + optional_text(usage.input_tokens) +
           ", output_tokens: " + optional_text(usage.output_tokens) +
           ", output_duration_ms: " + optional_text(usage.output_duration_ms) +
           ", cache_hit_input_tokens: " + optional_text(usage.cache_hit_input_tokens) +
           ", cache_miss_input_tokens: " + optional_text(usage.cache_miss_input_tokens) +
           ", cost: " + (usage.cost ? "Some(" + json_text(*usage.cost) + ")" : "None") +
           ", context: " + (usage.context ? "Some(" + describe(*usage.context) + ")" : "None") +
           ", billing: " + (usage.billing ? "Some(" + describe(*usage.billing) + ")" : "None") +
           " }";
}

std::string describe(const ModelToolCall& call) {
    return "ModelToolCall { call_id: " + json_text(call.call_id) +
           ", tool_name: " + json_text(call.tool_name) +
           ", arguments: " + json_text(call.arguments) + " }";
}

std::string describe(FinishReason reason) {
    static constexpr const char* kNames[] = {"Stop",          "ToolCalls",   "Length",
                                             "ContentFilter", "Interrupted", "Unknown"};
    return kNames[static_cast<std::size_t>(reason)];
}

std::string describe(const ModelResult& result) {
    std::string calls = "[";
    for (const auto& call : result.tool_calls) {
        if (calls.size() > 1) calls += ", ";
        calls += describe(call);
    }
    calls += "]";
    return "ModelResult { answer: " + json_text(result.answer) +
           ", usage: " + describe(result.usage) + ", tool_calls: " + calls +
           ", finish_reason: " + describe(result.finish_reason) +
           ", malformed_tool_calls: " + std::to_string(result.malformed_tool_calls) +
           ", llm_log_payload: " +
           (result.llm_log_payload ? "Some(" + json_text(*result.llm_log_payload) + ")" : "None") +
           " }";
}

}  // namespace kesto::models
