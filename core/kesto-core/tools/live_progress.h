#pragma once

// What a run's live steps show of a tool call: the activity built from the call's name and
// arguments (which files and lines, which query, symbol, skill or Git command), what its result
// adds (how many results of which unit, failures, cuts), and the one-line detail of a failure in
// the run's answer language. A description only: nothing here changes a result.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/events/run_events.h"
#include "kesto-models/agent_message.h"
#include "kesto-protocol/enumerations.h"

namespace kesto::core::live_progress {

inline constexpr std::size_t kMaxTargets = 8;

// The activity of a call as it starts; arguments of the wrong shape contribute nothing.
ToolActivity tool_activity(const models::AgentToolCall& call);

// The activity of the call with what a successful envelope reports (count, unit, failed items,
// truncation); a failed envelope leaves the call's activity as it is.
ToolActivity tool_activity_with_result(const models::AgentToolCall& call,
                                       const nlohmann::json& envelope);

// "Failed: <code> · <fixed sentence>" (or its Simplified Chinese form) for an envelope with an
// "error" member; nothing otherwise. The tool's own message is never shown.
std::optional<std::string> tool_failure_detail(std::string_view tool_name,
                                               const nlohmann::json& arguments,
                                               const nlohmann::json& envelope,
                                               protocol::ResponseLanguage language);

}  // namespace kesto::core::live_progress
