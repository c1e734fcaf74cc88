#pragma once

// The semantic navigation tools: outline, project symbols, symbol locations and call hierarchy,
// their result values, the text search that finds a named symbol, and the recovery-minded errors
// of outline and symbol searches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::semantic {

inline constexpr std::size_t kOutlineTextLimit = 24'576;
inline constexpr std::chrono::seconds kReadingTimeLimit{40};

nlohmann::json project_outline(const contract::KAPDocumentSymbolsResult& answer,
                               std::uint32_t start_line, std::uint32_t end_line,
                               std::uint32_t max_depth, std::uint32_t max_symbols);
nlohmann::json model_workspace_symbols(const contract::KAPWorkspaceSymbolsResult& answer);
nlohmann::json model_semantic_locations(const protocol::SemanticLocationsResult& answer);
nlohmann::json model_call_hierarchy(const protocol::CallHierarchyResult& answer);

std::string_view server_label(protocol::SemanticServerId server) noexcept;

// The 0-based start of the occurrence of `symbol` in `path` nearest to `line_hint` (1-based).
workspace::WorkspaceResult<protocol::Position> locate_semantic_target(
    workspace::WorkspaceBackend& backend, std::string_view path, std::string_view symbol,
    std::optional<std::uint32_t> line_hint, const support::CancellationToken& token);

ToolCallResult semantic_reading_error(const models::AgentToolCall& call,
                                      const workspace::WorkspaceError& error);

CoreResult<ToolCallResult> execute_workspace_symbols(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token,
    std::chrono::milliseconds time_limit = kReadingTimeLimit);
CoreResult<ToolCallResult> execute_workspace_outline(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token,
    std::chrono::milliseconds time_limit = kReadingTimeLimit);
CoreResult<ToolCallResult> execute_symbol_locations(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token);
CoreResult<ToolCallResult> execute_call_hierarchy(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token);

}  // namespace kesto::core::semantic
