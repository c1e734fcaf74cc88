#pragma once

// Two list operations of the core runtime: the settled turns of a conversation, and the output
// budget of a content search answer.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-protocol/workspace_results.h"

namespace kesto::core {

namespace read {

// Appends the match as one compact JSON object: "path", "range" ({"start", "end"}, each
// {"line", "character"}), "lineText", "lineTextTruncated", in that order. Strings escape only the
// quote, the backslash and control characters; a malformed byte is written as U+FFFD.
void serialize_search_match(const protocol::WorkspaceContentSearchMatch& match, std::string& out);

}  // namespace read

namespace runtime {

struct ConversationTurnText {
    std::string id;
    std::string role;
    std::string text;

    friend bool operator==(const ConversationTurnText&, const ConversationTurnText&) = default;
};

template <class Turn>
concept ConversationTurnFields = requires(const Turn& t) {
    {std::string_view(t.id)};
    {std::string_view(t.role)};
    {std::string_view(t.text)};
    {std::string_view(t.state)};
};

// Every user turn and every assistant turn whose state is "complete", in their order.
template <class Turns>
requires ConversationTurnFields<typename Turns::value_type> std::vector<ConversationTurnText>
completed_conversation_turns(const Turns& turns) {
    std::vector<ConversationTurnText> kept;
    for (const auto& turn : turns) {
        std::string_view role(turn.role);
        if (role == "user" || (role == "assistant" && std::string_view(turn.state) == "complete"))
            kept.push_back({std::string(turn.id), std::string(role), std::string(turn.text)});
    }
    return kept;
}

// The answer of a content search stays within 1 MiB of JSON: each match adds its compact size
// plus one to `total`; the match that crosses the limit and every later one are removed, and
// `exceeded` is set (and stays set).
inline constexpr std::uint64_t kSearchOutputBudget = 1048576;
void trim_search_matches_to_budget(std::vector<protocol::WorkspaceContentSearchMatch>& matches,
                                   std::uint64_t& total, bool& exceeded);

}  // namespace runtime
}  // namespace kesto::core
