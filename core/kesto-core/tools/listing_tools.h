#pragma once

// The model's workspace listing and search tools: list, stat, content search and file-name
// search.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::read {

inline constexpr std::uint64_t kSearchOutputBudget = 131'072;

ToolCallResult workspace_list(workspace::WorkspaceBackend& backend,
                              const models::AgentToolCall& call);
ToolCallResult workspace_stat(workspace::WorkspaceBackend& backend,
                              const models::AgentToolCall& call);
CoreResult<ToolCallResult> workspace_search(workspace::WorkspaceBackend& backend,
                                            const models::AgentToolCall& call,
                                            ToolContextEffects& effects,
                                            const support::CancellationToken& token);
CoreResult<ToolCallResult> workspace_file_search(workspace::WorkspaceBackend& backend,
                                                 const models::AgentToolCall& call,
                                                 ToolContextEffects& effects,
                                                 const support::CancellationToken& token);

}  // namespace kesto::core::read
