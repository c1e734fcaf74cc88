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
