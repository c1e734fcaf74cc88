#include "kesto-protocol/session_results.h"

#include "kesto-protocol/record_writing.h"

namespace kesto::protocol {

// ---------------------------------------------------------------------------------------------
// Conversations: written from their record descriptions.

nlohmann::json StoredSessionSummary::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json ConversationSession::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json ConversationSessionRecoveryIssue::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json ConversationSessionListResult::to_json_value() const {
    return write::to_value(*this);
}

// ---------------------------------------------------------------------------------------------
// Run activity

contract::KAPRunActivityItem narration_item(std::string id, std::uint64_t model_turn,
                                            std::string text) {
    contract::KAPRunActivityItem item;
    item.kind = contract::KAPRunActivityItemKind::narration;
    item.id = std::move(id);
    item.modelTurn = model_turn;
    item.text = std::move(text);
    return item;
}

contract::KAPRunActivityItem tool_item(std::string id, std::uint64_t model_turn,
                                       contract::KAPRunActivityItemState state,
                                       std::string tool_name,
                                       contract::KAPLiveToolActivity activity,
                                       std::optional<std::string> text) {
    contract::KAPRunActivityItem item;
    item.kind = contract::KAPRunActivityItemKind::tool;
    item.id = std::move(id);
    item.modelTurn = model_turn;
    item.text = std::move(text);
    item.state = state;
    item.toolName = std::move(tool_name);
    item.activity = std::move(activity);
    return item;
}

}  // namespace kesto::protocol
