#pragma once

// The sizing of a run's opening request: what the earlier conversation weighs, the token budget
// left for the collected-context block, the block itself (the read spans the collected context
// re-presents, fitted into that budget) and the estimate of the whole first request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/agent_message.h"
#include "kesto-protocol/run.h"

namespace kesto::core::context {

// (the messages' token estimate + 8 per message + 16) × 1.12, rounded up; saturating.
std::uint64_t earlier_messages_tokens(std::span<const models::AgentMessage> messages);

// The token budget of a run's opening context for a window of `window` tokens: the window's
// compaction trigger, capped by the run's input-token limit.
std::uint64_t opening_context_budget(std::uint64_t window, std::uint64_t max_input_tokens);

struct ToolContent {
    std::string text;  // empty when no span is shown
    // Spans not shown: those not chosen for the request and those that did not fit.
    std::uint64_t omitted = 0;
};

// The collected-context block showing `spans` (already chosen, `left_out` others not) within
// `budget_tokens`: spans that do not fit are left out, the first one may be shortened.
ToolContent render_tool_content(const std::vector<ReadSpan>& spans, std::uint64_t left_out,
                                std::uint64_t budget_tokens);

struct OpeningRequest {
    std::uint64_t earlier_tokens = 0;
    std::uint64_t budget_tokens = 0;  // what the block was given, at least 1
    ToolContent collected_context;
    token_estimator::TokenEstimate estimate;
};

// `messages` are the opening messages: the first `earlier` of them the session's earlier
// messages, the rest the opening message. `tools` are the definitions the run offers.
OpeningRequest opening_request(std::string_view system_prompt, const nlohmann::json& tools,
                               std::span<const models::AgentMessage> messages, std::size_t earlier,
                               const CollectedContext& collected,
                               const protocol::RunSettings& settings);

}  // namespace kesto::core::context
