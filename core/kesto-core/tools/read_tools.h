#pragma once

// The model's workspace reading tools: list, stat, content search and file-name search, and the
// result value of one document read.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::tools::read {

inline constexpr std::uint64_t kSearchOutputBudget = 131'072;

// The document value of a read; `limit_reason` is shown only when the read was truncated.
nlohmann::json document_value(const workspace::ReadResult& read, std::string_view limit_reason);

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

}  // namespace kesto::core::tools::read
