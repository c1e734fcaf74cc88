#include "kesto-protocol/workspace.h"

#include "kesto-protocol/record_reading.h"

#include <algorithm>
#include <array>

namespace kesto::protocol {
namespace {

// The mutations this build performs, in the order the application must declare them.
constexpr std::array kSupportedMutations{AgentMutationCapability::ReplaceText,
                                         AgentMutationCapability::CreateFile,
                                         AgentMutationCapability::DeleteFile};

}  // namespace

ValidationMessage WorkspaceOpenParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (!std::ranges::equal(agent_mutation_capabilities, kSupportedMutations)) {
        return ValidationMessage::invalid(kUnsupportedMutationSetMessage);
    }
    return ValidationMessage::valid();
}

ValidationMessage OverlayUpdateParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage WorkspaceReferenceResolveParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage WorkspaceFileSearchParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage WorkspaceContentSearchParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (path) return validate_workspace_relative_path(*path);
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol

// The reading of the records that workspace.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<WorkspaceGrant>;
template struct Reading<WorkspacePolicy>;
template struct Reading<WorkspaceOpenParams>;
template struct Reading<OverlayDocument>;
template struct Reading<OverlayUpdateParams>;
template struct Reading<WorkspaceReferenceResolveParams>;
template struct Reading<WorkspaceFileSearchParams>;
template struct Reading<WorkspaceContentSearchParams>;
}  // namespace kesto::protocol::read
