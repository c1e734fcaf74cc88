#pragma once

// One tool call end to end: the write check, argument preparation, the fixed Git comparison, and
// dispatch by catalog index; every envelope produced after preparation carries the preparation's
// argument adjustments.

#include <memory>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/blocking.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_call.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::tools {

// Blocks until the call ends: a ToolCallOutcome (the model sees its envelope), or a CoreError
// (the run's cancellation, or a blocking task that did not complete). Mutations always run on a
// task thread of their own and, once started, finish even if the run is cancelled meanwhile.
CoreResult<ToolCallOutcome> execute_tool_call(
    models::AgentToolCall call, ToolId tool,
    const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const std::shared_ptr<const ToolRunContext>& run,
    const std::shared_ptr<const ToolContextSnapshot>& snapshot,
    const support::CancellationToken& token,
    const std::shared_ptr<store::WorkspaceMutationAudit>& mutation_audit, bool offload_blocking);

}  // namespace kesto::core::tools
