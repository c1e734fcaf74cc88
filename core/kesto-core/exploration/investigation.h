#pragma once

// Both sides of a delegated investigation as the parent run sees them: the check of a
// `delegate_investigation` call's arguments before a child starts, the result of a refused
// delegation, the bound that keeps a child's result within the parent's tool-result budget, and
// the envelope the result travels in.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_args.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-support/expected.h"

namespace kesto::core::exploration {

using tool_args::DelegateInvestigationArgs;

// The largest compact envelope of an explorer result: 128 KiB less 256 bytes.
inline constexpr std::size_t kResultBound = 130'816;
inline constexpr std::string_view kInvalidArguments = "invalidArguments";

// The investigation request, or "invalidArguments" when the arguments cannot be read or fail a
// check (a one-line summary, a question, relative starting paths without ".." or empty segments).
support::Expected<DelegateInvestigationArgs, std::string> investigation(
    const nlohmann::json& arguments);

// The explorer result of a delegation that started no child: status "rejected" with `reason`.
ToolCallResult rejected(const models::AgentToolCall& call, std::string_view reason);

// Drops read locations from the end, then cuts the summary, until the result's envelope fits the
// bound; a cut summary makes the result "incomplete" with reason "truncated".
void bound_result(nlohmann::json& result);

// {"ok": status is "completed", "value": result}: a delegation that did not complete carries
// "ok" false with its value and no error.
ToolCallResult executed(const models::AgentToolCall& call, nlohmann::json result);

// The compact size of the envelope `executed` would build.
std::size_t envelope_size(const nlohmann::json& result);

}  // namespace kesto::core::exploration
