#include "kesto-core/tools/transcript_helpers.h"

#include <variant>

namespace kesto::core::transcript {

std::optional<std::vector<models::AgentImage>> user_message_images(
    std::span<const models::AgentMessage> messages, std::string_view message_id) {
    for (const auto& message : messages) {
        const auto* user = std::get_if<models::AgentMessage::User>(&message.value);
        if (user && user->message_id == message_id) return user->images;
    }
    return std::nullopt;
}

}  // namespace kesto::core::transcript
