#include "kesto-core/context/conversation_window.h"

#include <algorithm>
#include <limits>

#include "kesto-core/context/context_fitting.h"

namespace kesto::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t bytes_of(const ConversationWindow& window) {
    std::uint64_t bytes = 0;
    for (const auto& m : window.messages) bytes = add(bytes, add(m.role.size(), m.text.size()));
    return bytes;
}

std::uint64_t tokens_of(std::uint64_t bytes) {
    return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

}  // namespace

ConversationWindow ConversationWindow::create(std::vector<ConversationMessage> messages,
                                              bool compacted) {
    ConversationWindow window;
    window.messages.assign(std::make_move_iterator(messages.begin()),
                           std::make_move_iterator(messages.end()));
    window.compacted = compacted;
    context::trim_conversation_window(window);
    return window;
}

namespace context {

std::uint64_t conversation_window_tokens(const ConversationWindow& window) {
    return tokens_of(bytes_of(window));
}

void trim_conversation_window(ConversationWindow& window) {
    const std::size_t count_before = window.messages.size();
    std::uint64_t bytes = bytes_of(window);
    const std::uint64_t estimate_before = tokens_of(bytes);
    while (tokens_of(bytes) > kConversationWindowTokens && window.messages.size() > 4) {
        const ConversationMessage& oldest = window.messages.front();
        bytes -= oldest.role.size() + oldest.text.size();
        window.last_dropped_id = oldest.message_id;
        window.trimmed = add(window.trimmed, 1);
        window.messages.pop_front();
    }
    if (tokens_of(bytes) > kConversationWindowTokens && !window.messages.empty()) {
        std::uint64_t roles = 0;
        for (const auto& m : window.messages) roles = add(roles, m.role.size());
        const std::uint64_t share =
            std::max<std::uint64_t>(256, roles < 96'000 ? 96'000 - roles : 0) /
            window.messages.size();
        const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(128, share));
        for (auto& m : window.messages) {
            if (m.text.size() > cap) m.text = truncate_middle(m.text, cap);
        }
        bytes = bytes_of(window);
    }
    if (window.messages.size() != count_before || tokens_of(bytes) != estimate_before) {
        window.revision = add(window.revision, 1);
    }
}

}  // namespace context

}  // namespace kesto::core
