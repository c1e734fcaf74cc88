#include "kesto-protocol/responses.h"

namespace kesto::protocol::rpc {
namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";

}  // namespace

nlohmann::json SessionEventParams::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["schemaVersion"] = schema_version;
    object["workspaceId"] = workspace_id;
    object["sessionId"] = session_id;
    object["generation"] = generation;
    object["sequence"] = sequence;
    object["eventId"] = event_id;
    object["timestamp"] = support::format_rfc3339_utc(timestamp);
    object["type"] = type;
    object["payload"] = payload;
    return object;
}

nlohmann::json AgentEventParams::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["sessionId"] = session_id;
    object["runId"] = run_id;
    object["sequence"] = sequence;
    object["timestamp"] = support::format_rfc3339_utc(timestamp);
    object["type"] = type;
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
}

RpcMessage error_response(std::string id, std::int64_t code, std::string_view message,
                          std::optional<nlohmann::json> data) {
    RpcError error{code, std::string(message), std::move(data)};
    return RpcMessage{
        RpcResponse{std::string(kJsonRpcVersion), std::move(id), std::nullopt, std::move(error)}};
}

RpcMessage protocol_error_response(std::string_view id, std::int64_t code, std::string_view message,
                                   std::optional<nlohmann::json> data) {
    return error_response(std::string(id), code, message, std::move(data));
}

RpcMessage success_response(std::string id, nlohmann::json result) {
    return RpcMessage{
        RpcResponse{std::string(kJsonRpcVersion), std::move(id), std::move(result), std::nullopt}};
}

RpcMessage session_event_notification(std::string_view method, const SessionEventParams& params) {
    return notification(method, params.to_json_value());
}

RpcMessage agent_event_notification(std::string_view method, const AgentEventParams& params) {
    return notification(method, params.to_json_value());
}

RpcMessage notification(std::string_view method, nlohmann::json params) {
    return RpcMessage{
        RpcNotification{std::string(kJsonRpcVersion), std::string(method), std::move(params)}};
}

}  // namespace kesto::protocol::rpc
