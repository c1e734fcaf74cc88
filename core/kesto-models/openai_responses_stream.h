#pragma once

// The state of one OpenAI Responses event stream: the streamed answer, the function calls under
// assembly and the last terminal response, which settles the result and the provider items a
// later turn may replay.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-models/stream_events.h"
#include "kesto-models/types.h"

namespace kesto::models {

// Identifier, name and arguments of one call together.
inline constexpr std::size_t kMaxResponsesToolCallBytes = 10'485'760;
// The items one turn with tool calls may leave for replay, as compact JSON.
inline constexpr std::size_t kMaxContinuationItemBytes = 2'097'152;

struct PartialResponsesToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;

    support::Expected<FinalizedToolCall, ModelError> finalize(std::uint64_t index) &&;
};

class ResponsesSseAccumulator {
  public:
    struct Finished {
        ModelResult result;
        // The items to replay: only for a turn whose tool calls are all well formed.
        std::optional<std::vector<nlohmann::json>> continuation_items;
    };

    LineResult process_line_events(std::string_view line);
    support::Expected<Finished, ModelError> finish_with_log(bool include_log_payload) &&;

  private:
    support::Expected<void, ModelError> fold_output_item(std::uint64_t index,
                                                         const nlohmann::json& item);
    support::Expected<void, ModelError> process_terminal_response(
        const nlohmann::json& response, std::vector<ModelStreamDelta>& deltas);

    ModelUsage usage_;
    std::string answer_;
    std::optional<std::string> terminal_type_;
    std::optional<nlohmann::json> terminal_response_;
    std::map<std::uint64_t, PartialResponsesToolCall> tool_calls_;
};

}  // namespace kesto::models
