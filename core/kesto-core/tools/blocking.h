#pragma once

// The tools that need no asynchronous work (the plan update, the listing, search and
// starting-context reads, the date), the date tool itself, and the status line a running call
// shows the user.

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_call.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::tools {

// Runs update_plan, workspace_list, workspace_file_search, workspace_read_context,
// workspace_search, workspace_stat or date on the calling thread; any other position answers
// "unsupportedTool". A CoreError of the tool is passed on unchanged.
CoreResult<ToolCallOutcome> execute_blocking_model_tool(
    ToolId tool, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const ToolRunContext& run, const models::AgentToolCall& call,
    const ToolContextSnapshot& snapshot, const support::CancellationToken& token);

// {"localDate", "localDateTime", "timeZoneAbbreviation", "utcDateTime", "utcOffset"} of one
// instant, in the system's local zone.
nlohmann::json date_value(std::chrono::system_clock::time_point now);

// The date tool's answer for the current time.
ToolCallResult execute_date(const models::AgentToolCall& call);

// "Editing src/main.rs", "Using workspace_search on src", ... in English, or in Simplified
// Chinese when `chinese` is set; a missing or unsafe path names the workspace.
std::string tool_status_summary(const models::AgentToolCall& call, bool chinese);

}  // namespace kesto::core::tools
