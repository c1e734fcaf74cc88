#include "kesto-protocol/workspace_results.h"

#include "kesto-protocol/value.h"

namespace kesto::protocol {

nlohmann::json WorkspaceOpenResult::to_json_value() const {
    nlohmann::json capabilities = nlohmann::json::array();
    for (AgentMutationCapability capability : agent_mutation_capabilities) {
        capabilities.push_back(value::name_of(capability));
    }
    nlohmann::json object = nlohmann::json::object();
    object["workspaceId"] = workspace_id;
    object["backend"] = backend;
    object["agentAccessMode"] = value::name_of(agent_access_mode);
    object["agentMutationCapabilities"] = std::move(capabilities);
    object["grantKind"] = value::name_of(grant_kind);
    object["overlayGeneration"] = overlay_generation;
    return object;
}

nlohmann::json OverlayUpdateResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["acceptedGeneration"] = accepted_generation;
    object["documentCount"] = document_count;
    return object;
}

nlohmann::json FileSearchMatch::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    return object;
}

nlohmann::json FileSearchResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["matches"] = value::list_of(matches);
    object["entriesScanned"] = entries_scanned;
    object["truncated"] = truncated;
    object["limitReason"] = value::name_or_null(limit_reason);
    return object;
}

nlohmann::json WorkspaceContentSearchMatch::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["range"] = range.to_json_value();
    object["lineText"] = line_text;
    object["lineTextTruncated"] = line_text_truncated;
    return object;
}

nlohmann::json WorkspaceContentSearchResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["matches"] = value::list_of(matches);
    object["filesScanned"] = files_scanned;
    object["truncated"] = truncated;
    object["limitReason"] = value::name_or_null(limit_reason);
    return object;
}

nlohmann::json CodeReferenceCandidate::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["matchKind"] = value::name_of(match_kind);
    return object;
}

nlohmann::json ReferenceResolveResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["candidates"] = value::list_of(candidates);
    object["filesScanned"] = files_scanned;
    object["truncated"] = truncated;
    return object;
}

}  // namespace kesto::protocol
