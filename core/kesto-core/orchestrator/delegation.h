#pragma once

// The tool-call task of a `delegate_investigation` call: it opens the child's subagent log, runs
// the explorer child inside the run's shared budget, raced against the budget's final-answer
// deadline, and turns whatever the child ended with into the call's result. A child's failure
// never fails the parent run: it becomes the status of the result.

#include <memory>
#include <string>
#include <string_view>

#include "kesto-core/core_error.h"
#include "kesto-core/exploration/explorer.h"
#include "kesto-core/exploration/subagent_progress.h"
#include "kesto-core/run/model.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/tools/tool_call.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::orchestrator {

// What every delegation of one batch shares.
struct DelegationContext {
    std::shared_ptr<const ExplorerLauncher> launcher;
    std::shared_ptr<workspace::WorkspaceBackend> workspace;
    std::shared_ptr<const exploration::RunConfiguration> configuration;
    // The versions the child's log records at its start.
    std::string prompt_version;
    std::string tool_schema_version;
    LogSink log;
    ModelTurnServices services;
};

// The status of a delegation result for the child's error: "cancelled", "timeout",
// "insufficientBudget", "incompleteResponse", "authentication", "storageLimit", "storageError"
// or "failed".
std::string_view delegation_status(const CoreError& error);

// Runs the queued child of `call` to the call's result, finishing `progress` with it. `cancel`
// is the batch's token for its tasks; the child gets a token of its own below it.
ToolCallResult run_delegation(const models::AgentToolCall& call, QueuedChild& child,
                              ChildProgress& progress, const DelegationContext& context,
                              const support::CancellationToken& cancel);

}  // namespace kesto::core::orchestrator
