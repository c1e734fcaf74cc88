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

template <class E>
void put_name(Object& object, const char* key, const std::optional<E>& value) {
    if (value) put_name(object, key, *value);
}

template <class T>
void put_if_present(Object& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

nlohmann::json object_list(const std::vector<nlohmann::json::object_t>& objects) {
    nlohmann::json items = nlohmann::json::array();
    for (const nlohmann::json::object_t& item : objects) items.push_back(item);
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversations

nlohmann::json WorkspaceMutationReceipt::to_json_value() const {
    Object object = Object::object();
    object["mutationId"] = mutation_id;
    object["runId"] = run_id;
    object["runInputId"] = run_input_id;
    object["toolCallId"] = tool_call_id;
    put_name(object, "operation", operation);
    object["path"] = path;
    object["beforeRevision"] = value::or_null(before_revision);
    object["afterRevision"] = value::or_null(after_revision);
    object["beforeByteSize"] = value::or_null(before_byte_size);
    object["afterByteSize"] = value::or_null(after_byte_size);
    put_time(object, "committedAt", committed_at);
    put_name(object, "source", source);
    return object;
}

nlohmann::json ConversationTurn::to_json_value() const {
    Object object = Object::object();
    object["id"] = id;
    put_name(object, "role", role);
    object["text"] = text;
    put_time(object, "createdAt", created_at);
    put_name(object, "state", state);
    put_name(object, "responseKind", response_kind);
    if (runtime_notice) object["runtimeNotice"] = runtime_notice->to_json_value();
    put_if_present(object, "runID", run_id);
    if (usage) object["usage"] = *usage;
    if (!warnings.empty()) object["warnings"] = warnings;
    if (!context.empty()) object["context"] = object_list(context);
    if (!images.empty()) object["images"] = value::list_of(images);
    object["workspaceWriteEnabled"] = workspace_write_enabled;
    if (!workspace_mutations.empty())
        object["workspaceMutations"] = value::list_of(workspace_mutations);
    return object;
}

nlohmann::json SessionLineage::to_json_value() const {
    Object object = Object::object();
    object["rootSessionId"] = root_session_id;
    object["parentSessionId"] = parent_session_id;
    object["forkedFromTurnId"] = forked_from_turn_id;
    put_time(object, "forkedAt", forked_at);
    object["depth"] = depth;
    return object;
}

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
    if (lineage) object["lineage"] = lineage->to_json_value();
    return object;
}

nlohmann::json ConversationSession::to_json_value() const {
    Object object = StoredSessionSummary::to_json_value();
    object["turns"] = value::list_of(turns);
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

RunActivityItemKind RunActivityItem::kind() const noexcept {
    return std::holds_alternative<RunActivityNarration>(body) ? RunActivityItemKind::Narration
                                                              : RunActivityItemKind::Tool;
}

nlohmann::json RunActivityItem::to_json_value() const {
    Object object = Object::object();
    put_name(object, "kind", kind());
    object["id"] = id;
    object["modelTurn"] = model_turn;
    if (const auto* narration = std::get_if<RunActivityNarration>(&body)) {
        object["text"] = narration->text;
    } else {
        const RunActivityTool& tool = std::get<RunActivityTool>(body);
        put_if_present(object, "text", tool.text);
        put_name(object, "state", tool.state);
        object["toolName"] = tool.tool_name;
        object["activity"] = tool.activity.to_json();
    }
    put_time(object, "timestamp", timestamp);
    put_if_present(object, "elapsedMs", elapsed_ms);
    put_if_present(object, "detail", detail);
    return object;
}

nlohmann::json RunActivityReadResult::to_json_value() const {
    Object object = Object::object();
    object["runId"] = run_id;
    put_time(object, "startedAt", started_at);
    put_time(object, "completedAt", completed_at);
    nlohmann::json plan_items = nlohmann::json::array();
    for (const contract::KAPRunPlanItem& item : plan) plan_items.push_back(item.to_json());
    object["plan"] = std::move(plan_items);
    object["items"] = value::list_of(items);
    object["omittedItemCount"] = omitted_item_count;
    return object;
}

}  // namespace kesto::protocol
