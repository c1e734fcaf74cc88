#include "kesto-core/core_error.h"

#include <utility>

namespace kesto::core {

std::string CoreError::display() const {
    switch (kind) {
        case Kind::WorkspaceNotFound:
            return "workspace not found: " + reason;
        case Kind::SessionNotFound:
            return "session not found: " + reason;
        case Kind::RunNotFound:
            return "run not found: " + reason;
        case Kind::SessionHasActiveRun:
            return "session already has an active run";
        case Kind::RunIdExists:
            return "run ID already exists: " + reason;
        case Kind::ScopeWorkspaceMismatch:
            return "session and scope refer to different workspaces";
        case Kind::OverlayGenerationMismatch:
            return "overlay generation mismatch: expected " + std::to_string(expected_generation) +
                   ", actual " + std::to_string(actual_generation);
        case Kind::ScopeNotReadable:
            return "scope does not authorize a readable path";
        case Kind::InvalidImageInput:
            return "image input is invalid: " + reason;
        case Kind::RunCancelled:
            return "run was cancelled";
        case Kind::BudgetExhausted:
            return "run budget exhausted: " + reason + " (" + std::to_string(used) + "/" +
                   std::to_string(limit) + ")";
        case Kind::NoProgress:
            return "run made no progress: " + reason;
        case Kind::FinalResultContract:
            return "model output did not satisfy the final-result contract: " + reason;
        case Kind::Workspace:
            return "workspace error: " + workspace.text();
        case Kind::Model:
            return "model error: " + (model ? model->message() : std::string());
        case Kind::SessionStore:
            return "session store error: " + session_store.message();
        case Kind::HostService:
            return "host service failed: " + reason;
    }
    return "host service failed: " + reason;
}

CoreError CoreError::of(Kind kind) {
    CoreError error;
    error.kind = kind;
    return error;
}

CoreError CoreError::with_reason(Kind kind, std::string reason) {
    CoreError error = of(kind);
    error.reason = std::move(reason);
    return error;
}

CoreError CoreError::final_result(OutputFailure failure, std::string reason) {
    CoreError error = with_reason(Kind::FinalResultContract, std::move(reason));
    error.output_failure = failure;
    return error;
}

CoreError CoreError::budget_exhausted(std::string budget, std::uint64_t used, std::uint64_t limit) {
    CoreError error = with_reason(Kind::BudgetExhausted, std::move(budget));
    error.used = used;
    error.limit = limit;
    return error;
}

CoreError CoreError::overlay_mismatch(std::uint64_t expected, std::uint64_t actual) {
    CoreError error = of(Kind::OverlayGenerationMismatch);
    error.expected_generation = expected;
    error.actual_generation = actual;
    return error;
}

CoreError CoreError::from_store(store::SessionStoreError inner) {
    CoreError error = of(Kind::SessionStore);
    error.session_store = std::move(inner);
    return error;
}

CoreError CoreError::from_workspace(workspace::WorkspaceError inner) {
    CoreError error = of(Kind::Workspace);
    error.workspace = std::move(inner);
    return error;
}

CoreError CoreError::from_model(models::ModelError inner) {
    CoreError error = of(Kind::Model);
    error.model = std::move(inner);
    return error;
}

}  // namespace kesto::core
