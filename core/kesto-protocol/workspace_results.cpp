#include "kesto-protocol/workspace_results.h"

#include "kesto-protocol/record_writing.h"

namespace kesto::protocol {

// Each result is written from its record description.

nlohmann::json WorkspaceOpenResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json OverlayUpdateResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json FileSearchMatch::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json FileSearchResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json WorkspaceContentSearchMatch::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json WorkspaceContentSearchResult::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json CodeReferenceCandidate::to_json_value() const {
    return write::to_value(*this);
}

nlohmann::json ReferenceResolveResult::to_json_value() const {
    return write::to_value(*this);
}

}  // namespace kesto::protocol
