#pragma once

// The Git tools: the model's read-only Git command, the two fixed comparison tools of a run bound
// to a Git comparison, and the error envelopes that steer the model to a bounded follow-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core {

// The cancellation core error: "run was cancelled".
CoreError run_cancelled_error();

namespace git {

ToolCallResult git_rejection_error(const models::AgentToolCall& call, std::string_view subcommand);
ToolCallResult git_output_limit_error(const models::AgentToolCall& call,
                                      std::string_view subcommand, std::uint64_t limit);
ToolCallResult git_comparison_output_limit_error(const models::AgentToolCall& call,
                                                 std::string_view operation, std::uint64_t limit);

enum class ComparisonTool { Overview, Diff };

CoreResult<ToolCallResult> execute_comparison_tool(
    std::optional<protocol::GitComparisonDescriptor> comparison,
    const std::shared_ptr<workspace::WorkspaceBackend>& backend, const models::AgentToolCall& call,
    const support::CancellationToken& token, ComparisonTool selector);

CoreResult<ToolCallResult> execute_workspace_git(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token, bool comparison_present);

}  // namespace git
}  // namespace kesto::core
