#include "kesto-protocol/session_results.h"

#include "kesto-protocol/value.h"

namespace kesto::protocol {
namespace {

using Object = nlohmann::json;

void put_time(Object& object, const char* key, support::UtcTime time) {
    object[key] = support::format_rfc3339_utc(time);
}

void put_time(Object& object, const char* key, const std::optional<support::UtcTime>& time) {
    if (time) put_time(object, key, *time);
}

template <class E>
void put_name(Object& object, const char* key, E value) {
    object[key] = std::string(read::enum_name(value));
}

template <class T>
void put_if_present(Object& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversations

nlohmann::json StoredSessionSummary::to_json_value() const {
    Object object = Object::object();
    object["id"] = id;
    object["title"] = title;
    put_time(object, "createdAt", created_at);
    put_time(object, "updatedAt", updated_at);
    put_time(object, "pinnedAt", pinned_at);
    put_time(object, "archivedAt", archived_at);
    put_if_present(object, "activeRunID", active_run_id);
    put_name(object, "state", state);
    if (lineage) object["lineage"] = lineage->to_json();
    return object;
}

nlohmann::json ConversationSession::to_json_value() const {
    Object object = StoredSessionSummary::to_json_value();
    Object turn_list = Object::array();
    for (const contract::KAPSessionTurn& turn : turns) turn_list.push_back(turn.to_json());
    object["turns"] = std::move(turn_list);
    return object;
}

nlohmann::json ConversationSessionRecoveryIssue::to_json_value() const {
    Object object = Object::object();
    object["sessionId"] = session_id;
    put_name(object, "kind", kind);
    return object;
}

nlohmann::json ConversationSessionListResult::to_json_value() const {
    Object object = Object::object();
    object["sessions"] = value::list_of(sessions);
    object["recoveryIssues"] = value::list_of(recovery_issues);
    return object;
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
