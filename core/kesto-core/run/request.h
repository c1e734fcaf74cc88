#pragma once

// What one model turn of a run sends: the tools it offers, its rendered messages,
// the runtime instructions it adds and its estimate; then the model request itself. Pure
// computations on the run's state: no files, no locks, nothing sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/context_planner.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-core/prompt/prompt_bundle.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/content.h"
#include "kesto-models/model_request.h"
#include "kesto-models/secret.h"
#include "kesto-protocol/run.h"

namespace kesto::core {

namespace orchestrator {

struct TurnInputs {
    const std::vector<models::RunPlanItem>* plan_for_reminder = nullptr;
    const std::vector<models::RunPlanItem>* continuation_plan = nullptr;
    const std::vector<models::AgentMessage>& inherited_messages;
    const std::optional<std::string>& repair_feedback;
    const protocol::RunStartParams& params;
    const PromptBundle& bundle;
    const RunTranscript& transcript;
    const CollectedContext& collected;
    const ContextPlanner& planner;
    std::uint64_t model_turns_taken = 0;
    bool finalization_forced = false;
    bool tools_closed_on_finalization = false;
};

struct PreparedTurn {
    std::vector<models::AgentMessage> rendered_messages;
    std::vector<RuntimeInstruction> instructions_added;
    nlohmann::json tools = nlohmann::json::array();
    token_estimator::TokenEstimate token_estimate;
    std::uint64_t omitted_read_locations = 0;
    std::uint32_t turn_index = 0;
    bool workspace_tools_enabled = false;
    bool tools_offered = false;
    bool turn_limit_reached = false;
    bool plan_reminder_included = false;
    bool continuation_plan_included = false;
};

// The tool definitions a turn of the run offers when it offers tools: what the scope's Git
// comparison, the write permission and delegation allow, in catalog order.
nlohmann::json run_tool_definitions(const protocol::RunStartParams& params);

// `storage` may hold an earlier turn's rendered messages: the messages this turn shares with it
// are kept in place instead of being copied again.
PreparedTurn prepare_turn(const TurnInputs& inputs, std::vector<models::AgentMessage> storage = {});

models::ModelRequest build_agent_request(const protocol::RunStartParams& params,
                                         const ContextPlanner& planner,
                                         std::optional<models::SecretString> credential,
                                         const PromptBundle& bundle, const PreparedTurn& turn);

models::ModelPromptMetadata model_prompt_metadata(const protocol::RunStartParams& params,
                                                  const PromptBundle& bundle);

// The fixed text of a run's finalization turn, in the run's answer language.
std::string finalization_text(protocol::ResponseLanguage language);

}  // namespace orchestrator

}  // namespace kesto::core
