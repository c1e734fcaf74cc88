#include "kesto-protocol/semantic_results.h"

#include "kesto-protocol/record_writing.h"
#include "kesto-protocol/responses.h"

namespace kesto::protocol {

// Written from their record descriptions; the contract records inside write themselves.

nlohmann::json SemanticCall::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json SemanticServerStatusResult::to_json_value() const {
    return write::to_value(*this);
}

// A fixed answer: there is no member to describe.
nlohmann::json SemanticServerConfigureResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["configured"] = true;
    return object;
}

nlohmann::json EmptyResult::to_json_value() const {
    return nlohmann::json::object();
}

nlohmann::json SemanticLocationsResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json CallHierarchyResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json RustRepairContextResult::to_json_value() const {
    return write::to_value(*this);
}

RpcMessage workspace_diagnostics_notification(const contract::KAPEditorDiagnosticsEvent& event) {
    return rpc::notification(kWorkspaceDiagnosticsMethod, event.to_json());
}

}  // namespace kesto::protocol
