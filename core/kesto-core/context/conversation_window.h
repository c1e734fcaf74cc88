#pragma once

// The recent visible conversation of an open session: the user's queries and the completed
// assistant answers, oldest first, bounded to about 24,000 tokens (4 bytes a token) so that it can
// be handed to a model as recent context.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kesto::core {

struct ConversationMessage {
    std::string message_id;
    std::string role;  // "user" or "assistant"
    std::string text;
    friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

struct ConversationWindow {
    std::deque<ConversationMessage> messages;
    // Given at creation and carried unchanged: earlier messages of the opening context were
    // folded into a checkpoint.
    bool compacted = false;
    // Entries dropped so far and the last of them.
    std::uint64_t trimmed = 0;
    std::optional<std::string> last_dropped_id;
    // Raised whenever bounding changed the window.
    std::uint64_t revision = 0;

    // A bounded window of `messages` (history order).
    static ConversationWindow create(std::vector<ConversationMessage> messages, bool compacted);
};

namespace context {

inline constexpr std::uint64_t kConversationWindowTokens = 24'000;

// ceil((role and text bytes of every entry) / 4).
std::uint64_t conversation_window_tokens(const ConversationWindow& window);

// Drops the oldest entries while the window does not fit and more than four remain; then, if it
// still does not fit, shortens every text to a common cap in the middle.
void trim_conversation_window(ConversationWindow& window);

}  // namespace context

}  // namespace kesto::core
