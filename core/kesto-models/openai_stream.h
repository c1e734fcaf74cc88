#pragma once

// The state of one chat-completions event stream. The first choice gives the answer, the tool
// calls and the finish reason; with log capture on, every choice is reassembled into one response
// object for the model-call log, up to a bound.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-models/stream_events.h"
#include "kesto-models/types.h"

namespace kesto::models {

namespace openai {

// Identifier, name and arguments of one call together.
inline constexpr std::size_t kMaxToolCallBytes = 1'048'576;

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;

    support::Expected<FinalizedToolCall, ModelError> finalize(std::uint64_t index) &&;
};

}  // namespace openai

// The estimated size past which the log reassembly stops merging: the model-call log's limit for
// one record.
inline constexpr std::uint64_t kMaxChatLogBytes = 16'777'216;

struct ChatChoiceLog {
    nlohmann::json fields = nlohmann::json::object();
    nlohmann::json message = nlohmann::json::object();
    std::map<std::uint64_t, nlohmann::json> tool_calls;
};

class ChatSseAccumulator {
  public:
    explicit ChatSseAccumulator(bool log_capture) : log_capture_(log_capture) {}

    LineResult process_line_events(std::string_view line);
    support::Expected<ModelResult, ModelError> finish_with_log() &&;

  private:
    void record_for_log(const nlohmann::json& chunk);
    // The finish reason, reasoning and answer text of the first choice, when present.
    // Moves the texts into the deltas.
    support::Expected<void, ModelError> apply_text_fields(const std::string* finish_reason,
                                                          std::string* reasoning_content,
                                                          std::string* reasoning,
                                                          std::string* content,
                                                          std::vector<ModelStreamDelta>& deltas);
    void update_usage(const nlohmann::json& usage);

    ModelUsage usage_;
    std::string answer_;
    std::map<std::uint64_t, openai::PartialToolCall> tool_calls_;
    bool terminal_seen_ = false;
    FinishReason finish_reason_ = FinishReason::Unknown;

    bool log_capture_;
    bool log_truncated_ = false;
    std::uint64_t log_bytes_ = 0;
    nlohmann::json log_top_ = nlohmann::json::object();
    std::map<std::uint64_t, ChatChoiceLog> log_choices_;
};

// The log's way of joining streamed pieces: strings and arrays concatenate, objects merge member
// by member, null fills in, and anything else replaces (except a null piece).
void merge_json_value(nlohmann::json& target, const nlohmann::json& piece);
// Merges one "message" or "delta" object into a choice's log record.
void merge_message_delta(ChatChoiceLog& record, const nlohmann::json& piece);

}  // namespace kesto::models
