#pragma once

// The state of one Anthropic Messages event stream. It keeps two views of the answer: the
// accepted one (text, tool calls, usage) that becomes the result, and the raw message with its
// content blocks as sent, which becomes the continuation candidate and the log record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-models/provider.h"
#include "kesto-models/stream_events.h"
#include "kesto-models/types.h"

namespace kesto::models {

namespace anthropic {

inline constexpr std::size_t kMaxToolInputBytes = 1'048'576;
// The sum of all "data:" payloads of one stream.
inline constexpr std::uint64_t kMaxStreamBytes = 8'388'608;
// The raw content that a continuation may carry, as compact JSON.
inline constexpr std::size_t kMaxRawContentBytes = 2'097'152;

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string input_text;
    std::optional<nlohmann::json> input;

    support::Expected<FinalizedToolCall, ModelError> finalize(std::uint64_t index) &&;
};

}  // namespace anthropic

class AnthropicSseAccumulator {
  public:
    struct Finished {
        ModelResult result;
        // The answer's content blocks as sent, in index order: the continuation's items.
        nlohmann::json raw_content;
    };

    LineResult process_line_events(std::string_view line);
    // With `include_log_payload`, the result carries the log's response record.
    support::Expected<Finished, ModelError> finish_with_continuation(bool include_log_payload) &&;

  private:
    void update_raw_view(const std::string& type, nlohmann::json& event);
    support::Expected<void, ModelError> append_text(std::string_view piece,
                                                    std::vector<ModelStreamDelta>& deltas);
    void update_usage(const nlohmann::json* usage);

    ModelUsage usage_;
    std::optional<std::uint64_t> input_tokens_;
    std::optional<std::uint64_t> cache_creation_tokens_;
    std::optional<std::uint64_t> cache_read_tokens_;
    std::optional<std::uint64_t> output_tokens_;
    bool one_hour_cache_write_ = false;

    std::string answer_;
    std::map<std::uint64_t, anthropic::PartialToolCall> tool_calls_;
    nlohmann::json raw_message_ = nlohmann::json::object();
    std::map<std::uint64_t, nlohmann::json> raw_blocks_;
    std::map<std::uint64_t, std::string> raw_inputs_;
    std::uint64_t stream_bytes_ = 0;
    bool terminal_ = false;
    FinishReason finish_reason_ = FinishReason::Unknown;
};

}  // namespace kesto::models
