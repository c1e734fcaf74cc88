#pragma once

// The update_plan tool: checks a plan the model submits and answers it as the tool's value; and
// the stricter reading by which a stored plan result is adopted as the run's plan.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/content.h"

namespace kesto::core::tools::plan {

// {"ok": true, "value": {"plan": [{"status", "step"}, ...]}} with trimmed steps, or an
// "invalidArguments" error naming the first failed check. The explanation is not echoed.
ToolCallResult execute_update_plan(const models::AgentToolCall& call);

// The plan of a successful update_plan envelope when it has 3 to 6 well-formed, distinct,
// trimmed steps of at most 240 characters and at most one item in progress; nothing otherwise.
std::optional<std::vector<models::RunPlanItem>> plan_from_tool_result(
    const nlohmann::json& envelope);

}  // namespace kesto::core::tools::plan
