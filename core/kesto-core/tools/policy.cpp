#include "kesto-core/tools/policy.h"

#include "kesto-core/tools/tool_catalog.h"

namespace kesto::core::tools {

bool explorer_may_use(std::string_view tool_name) {
    const auto policy = tool_catalog::tool_policy(tool_name);
    return policy && policy->explorer != 0;
}

ToolCallResult explorer_tool_denied(const models::AgentToolCall& call) {
    return {call.call_id, call.name, {{"error", {{"code", "explorerToolDenied"}}}, {"ok", false}}};
}

}  // namespace kesto::core::tools
