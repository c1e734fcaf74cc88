#include "kesto-protocol/semantic_results.h"

#include "kesto-protocol/responses.h"
#include "kesto-protocol/value.h"

namespace kesto::protocol {
namespace {

// Contract records hold their writer as `to_json()`.
template <class R>
nlohmann::json contract_list(const std::vector<R>& records) {
    nlohmann::json items = nlohmann::json::array();
    for (const R& record : records) items.push_back(record.to_json());
    return items;
}

}  // namespace

nlohmann::json SemanticCall::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["symbol"] = symbol.to_json();
    object["callSites"] = contract_list(call_sites);
    return object;
}

nlohmann::json SemanticServerStatusResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["status"] = status.to_json();
    return object;
}

nlohmann::json SemanticServerConfigureResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["configured"] = true;
    return object;
}

nlohmann::json EmptyResult::to_json_value() const {
    return nlohmann::json::object();
}

nlohmann::json SemanticLocationsResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["serverId"] = value::name_of(server_id);
    object["locations"] = contract_list(locations);
    object["truncated"] = truncated;
    object["fallbackUsed"] = fallback_used;
    return object;
}

nlohmann::json CallHierarchyResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["serverId"] = value::name_of(server_id);
    object["root"] = root ? root->to_json() : nlohmann::json(nullptr);
    object["incoming"] = value::list_of(incoming);
    object["outgoing"] = value::list_of(outgoing);
    object["incomingSupported"] = incoming_supported;
    object["outgoingSupported"] = outgoing_supported;
    object["truncated"] = truncated;
    object["fallbackUsed"] = fallback_used;
    return object;
}

nlohmann::json RustRepairContextResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["context"] = context.to_json();
    return object;
}

RpcMessage workspace_diagnostics_notification(const contract::KAPEditorDiagnosticsEvent& event) {
    return rpc::notification(kWorkspaceDiagnosticsMethod, event.to_json());
}

}  // namespace kesto::protocol
