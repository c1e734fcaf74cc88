#include "kesto-protocol/handshake.h"

#include "kesto-protocol/value.h"

namespace kesto::protocol {

nlohmann::json AgentInitializeResult::to_json_value() const {
    nlohmann::json server_object = nlohmann::json::object();
    server_object["name"] = server.name;
    server_object["version"] = server.version;
    server_object["build"] = value::or_null(server.build);

    nlohmann::json object = nlohmann::json::object();
    object["protocolVersion"] = protocol_version;
    object["server"] = std::move(server_object);
    object["maxMessageBytes"] = max_message_bytes;
    object["capabilities"] = capabilities;
    return object;
}

nlohmann::json SemanticServerDescriptor::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    object["displayName"] = display_name;
    object["languageIds"] = language_ids;  // [] when empty, never null
    object["managedInstallSupported"] = managed_install_supported;
    return object;
}

std::string_view to_string(RuntimeRecoveryAction action) noexcept {
    switch (action) {
        case RuntimeRecoveryAction::Continue:
            return "continue";
        case RuntimeRecoveryAction::Resume:
            return "resume";
        case RuntimeRecoveryAction::OpenProviderSettings:
            return "openProviderSettings";
        case RuntimeRecoveryAction::RetryCore:
            return "retryCore";
        case RuntimeRecoveryAction::ReopenWorkspace:
            return "reopenWorkspace";
        case RuntimeRecoveryAction::AdjustSettings:
            return "adjustSettings";
        case RuntimeRecoveryAction::StartOver:
            return "startOver";
    }
    return "continue";  // unreachable for values of the enumeration
}

nlohmann::json RuntimeRecoveryProgress::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    if (elapsed_ms) object["elapsedMs"] = *elapsed_ms;
    if (model_turns) object["modelTurns"] = *model_turns;
    if (completed_tool_calls) object["completedToolCalls"] = *completed_tool_calls;
    return object;
}

nlohmann::json RuntimeRecoveryMetadata::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["resumable"] = resumable;
    object["durable"] = durable;
    object["recommendedAction"] = to_string(recommended_action);
    if (progress) object["progress"] = progress->to_json_value();
    return object;
}

nlohmann::json RuntimeNoticeMetadata::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["runId"] = run_id;
    object["terminal"] = terminal;
    object["category"] = category;
    object["reason"] = reason;
    if (recovery) object["recovery"] = recovery->to_json_value();
    return object;
}

nlohmann::json AgentImage::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["attachmentId"] = attachment_id;
    object["mediaType"] = media_type;
    object["width"] = width;
    object["height"] = height;
    object["byteSize"] = byte_size;
    object["sha256"] = sha256;
    return object;
}

nlohmann::json LlmLogTrace::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    if (parent_run_id) object["parentRunId"] = *parent_run_id;
    object["providerId"] = provider_id;
    object["workspaceId"] = workspace_id;
    object["sessionId"] = session_id;
    object["runId"] = run_id;
    object["requestId"] = request_id;
    object["turn"] = turn;
    return object;
}

}  // namespace kesto::protocol
