#pragma once

// The error of every core runtime operation, also raised by the orchestrator and the tools.

#include <cstdint>
#include <optional>
#include <string>

#include "kesto-models/error.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-workspace/workspace_error.h"

namespace kesto::core {

// The core runtime's error. The values beside the kind belong to the kinds named on them.
struct CoreError {
    enum class Kind {
        WorkspaceNotFound,          // "workspace not found: "
        SessionNotFound,            // "session not found: "
        RunNotFound,                // "run not found: "
        SessionHasActiveRun,        // "session already has an active run"
        RunIdExists,                // "run ID already exists: "
        ScopeWorkspaceMismatch,     // "session and scope refer to different workspaces"
        OverlayGenerationMismatch,  // "overlay generation mismatch: expected " E ", actual " A
        ScopeNotReadable,           // "scope does not authorize a readable path"
        InvalidImageInput,          // "image input is invalid: " and a reason
        RunCancelled,               // "run was cancelled"
        BudgetExhausted,            // "run budget exhausted: " reason " (" used "/" limit ")"
        NoProgress,                 // "run made no progress: "
        FinalResultContract,        // "model output did not satisfy the final-result contract: "
        Workspace,                  // "workspace error: " and a workspace error
        Model,                      // "model error: " and a model-provider error
        SessionStore,               // "session store error: " and a session store error
        HostService,                // "host service failed: "
        // The names the runtime's own operations use for the same two kinds.
        SessionRunActive = SessionHasActiveRun,
        Cancelled = RunCancelled,
    };

    // What a FinalResultContract error reports: the run's terminal failure code, carried beside the
    // reason by whoever writes it rather than read back out of the text.
    enum class OutputFailure { Invalid, Truncated, ContextTooLarge, NoAnswerCandidate };

    Kind kind = Kind::HostService;
    // OverlayGenerationMismatch.
    std::uint64_t expected_generation = 0;
    std::uint64_t actual_generation = 0;
    // InvalidImageInput: the image error's reason. BudgetExhausted: the budget that ran out
    // ("wallTime", "modelTurns" or "inputTokens"). NoProgress, FinalResultContract: the detail
    // written by the orchestrator.
    std::string reason;
    // FinalResultContract.
    OutputFailure output_failure = OutputFailure::Invalid;
    // BudgetExhausted; milliseconds for "wallTime".
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    // Workspace.
    workspace::WorkspaceError workspace;
    // SessionStore.
    store::SessionStoreError session_store;
    // Model.
    std::optional<models::ModelError> model;

    // The fixed display text, with the inner error's own text for the wrapping kinds.
    std::string display() const;

    static CoreError of(Kind kind);
    // The kinds whose text names one identifier or reason: it travels in `reason`.
    static CoreError with_reason(Kind kind, std::string reason);
    static CoreError final_result(OutputFailure failure, std::string reason);
    static CoreError budget_exhausted(std::string budget, std::uint64_t used, std::uint64_t limit);
    static CoreError overlay_mismatch(std::uint64_t expected, std::uint64_t actual);
    static CoreError from_store(store::SessionStoreError error);
    static CoreError from_workspace(workspace::WorkspaceError error);
    static CoreError from_model(models::ModelError error);
};

}  // namespace kesto::core
