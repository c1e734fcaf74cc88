#pragma once

// Small rules over a list of agent messages that the run start and the rebase of a session's
// agent log share.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kesto-models/agent_message.h"

namespace kesto::core::transcript {

// The images of the first user message whose message identifier is `message_id` (an empty list
// when it has none); nothing when no user message has that identifier.
std::optional<std::vector<models::AgentImage>> user_message_images(
    std::span<const models::AgentMessage> messages, std::string_view message_id);

}  // namespace kesto::core::transcript
