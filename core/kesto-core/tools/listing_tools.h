#pragma once

// The model's workspace listing, search and starting-context tools: list, stat, content search,
// file-name search and the read of a starting-context reference.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_call.h"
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
// Logs "workspace search metrics" to the run's log when `run` is given.
CoreResult<ToolCallResult> workspace_search(workspace::WorkspaceBackend& backend,
                                            const models::AgentToolCall& call,
                                            ToolContextEffects& effects,
                                            const support::CancellationToken& token,
                                            const ToolRunContext* run = nullptr);
CoreResult<ToolCallResult> workspace_file_search(workspace::WorkspaceBackend& backend,
                                                 const models::AgentToolCall& call,
                                                 ToolContextEffects& effects,
                                                 const support::CancellationToken& token);

inline constexpr std::uint64_t kContextFileReadDefault = 8'192;
inline constexpr std::uint64_t kContextSelectionReadDefault = 131'072;

// Reads the starting-context item the call names, narrowed to its range, and records it as pinned
// evidence of the run.
CoreResult<ToolCallResult> workspace_read_context(workspace::WorkspaceBackend& backend,
                                                  const models::AgentToolCall& call,
                                                  const std::vector<ContextItem>& items,
                                                  ToolContextEffects& effects,
                                                  const support::CancellationToken& token);

}  // namespace kesto::core::read
