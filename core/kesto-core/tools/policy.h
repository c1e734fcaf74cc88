#pragma once

// What explorer runs may use: the tools whose policy marks them for explorers, and the answer to
// a call of any other name.

#include <string_view>

#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"

namespace kesto::core::tools {

// True exactly for the catalog tools offered to explorer runs.
bool explorer_may_use(std::string_view tool_name);

// {"error": {"code": "explorerToolDenied"}, "ok": false}: no message.
ToolCallResult explorer_tool_denied(const models::AgentToolCall& call);

}  // namespace kesto::core::tools
