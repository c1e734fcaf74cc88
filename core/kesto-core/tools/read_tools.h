#pragma once

// The batch read (`workspace_read`) and the value of one document read.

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

inline constexpr std::uint64_t kBatchReadBudget = 524'288;
inline constexpr std::uint64_t kItemReadDefault = 65'536;

// {"bytes", "content", "limitReason", "nextLine", "path", "range", "revision", "source",
// "truncated"}; the limit reason and the next line are null unless the read was truncated.
nlohmann::json document_value(const workspace::ReadResult& document, std::string_view limit_reason);
nlohmann::json document_value(const DocumentRead& document, std::string_view limit_reason);

// The read as the evidence records it.
DocumentRead document_read(const workspace::ReadResult& document);

ReadSourceKind source_kind(workspace::ReadSource source) noexcept;

struct BatchReadOutcome {
    ToolCallResult result;
    ToolContextEffects effects;
};

CoreResult<BatchReadOutcome> execute_batch_read(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const ToolContextSnapshot& snapshot, const support::CancellationToken& token,
    bool offload_blocking);

}  // namespace kesto::core::read
