#pragma once

// A short generated title for a conversation, from its first task: the one small model request
// that asks for it, and the reading of the model's answer.

#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/model_request.h"
#include "kesto-models/secret.h"
#include "kesto-protocol/run.h"

namespace kesto::core::session_title {

inline constexpr std::size_t kMaximumTitleGraphemes = 48;
inline constexpr std::size_t kTaskLengthLimit = 8'192;
inline constexpr std::size_t kKeptHead = 6'108;
inline constexpr std::size_t kKeptTail = 2'037;
inline constexpr std::string_view kTruncationMarker =
    "\n… [task truncated for title generation] …\n";
inline constexpr std::size_t kAnswerLengthLimit = 4'096;
inline constexpr std::size_t kTitleByteLimit = 512;

struct TitleJob {
    std::string first_task;
    protocol::ResponseLanguage response_language = protocol::ResponseLanguage::En;
    protocol::ModelSelection model_selection;
    std::string provider_id;
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
};

// The task as sent: unchanged up to 8,192 bytes, else head, marker and tail on character
// boundaries.
std::string title_task_text(std::string_view task);

// The title request: its own system prompt, one user message, no tools, no retries.
models::ModelRequest build_title_request(const TitleJob& job, std::string_view source_message_id,
                                         std::optional<models::SecretString> credential);

// The title from the model's answer, or nothing when the answer is unusable.
std::optional<std::string> parse_title(std::string_view answer);

}  // namespace kesto::core::session_title
