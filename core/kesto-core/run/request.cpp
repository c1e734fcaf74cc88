#include "kesto-core/run/request.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/run/message_id.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-support/ascii.h"
#include "kesto-support/uuid.h"

namespace kesto::core {

namespace orchestrator {

namespace {

constexpr std::uint64_t kMaxTurn = std::numeric_limits<std::uint32_t>::max();

std::string_view api_type_name(protocol::ModelApiType type) {
    return protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
        type)];
}

}  // namespace

std::string finalization_text(protocol::ResponseLanguage language) {
    const bool chinese = language == protocol::ResponseLanguage::ZhHans;
    std::string text =
        "[Kesto runtime: finalization]\n"
        "Workspace tools are closed for this run. Return one complete, self-contained answer as "
        "ordinary assistant text using only the code context already present. Do not request "
        "another workspace action and do not emit a tool call. Format file mentions as inline "
        "code such as `path/to/file.rs:42` or `path/to/file.rs:42-58` so the host can make them "
        "navigable.\n"
        "Output language reminder: write the answer in ";
    text += chinese ? "Simplified Chinese (zh-Hans)" : "English (en)";
    text += ", while preserving code identifiers, paths, API names, and source excerpts.\n";
    return text;
}

nlohmann::json run_tool_definitions(const protocol::RunStartParams& params) {
    ToolListOptions options;
    options.offer_tools = true;
    options.delegation_enabled = params.settings.exploration.max_concurrent > 0;
    options.comparison_bound = params.scope.find_git_comparison().has_value();
    options.write_enabled = params.settings.workspace_write_enabled;
    return tool_catalog::model_tool_definitions(options);
}

PreparedTurn prepare_turn(const TurnInputs& in, std::vector<models::AgentMessage> storage) {
    const auto& settings = in.params.settings;
    PreparedTurn turn;
    const std::uint64_t t = std::min(in.model_turns_taken, kMaxTurn);
    turn.turn_index = static_cast<std::uint32_t>(t);
    const std::uint64_t n = t + 1;
    turn.turn_limit_reached = std::min(t + 2, kMaxTurn) >= settings.budget.max_model_turns;
    const bool final_turn = turn.turn_limit_reached || in.finalization_forced;
    turn.workspace_tools_enabled = !final_turn;
    turn.omitted_read_locations = in.collected.select_read_spans().second;

    turn.tools_offered = !final_turn || !in.tools_closed_on_finalization;
    if (turn.tools_offered) turn.tools = run_tool_definitions(in.params);

    turn.rendered_messages = std::move(storage);
    in.transcript.render_run(in.inherited_messages, in.params.run_id, turn.rendered_messages);

    // This turn's instructions follow the last canonical message.
    const std::optional<MessageKey> anchor =
        in.transcript.last_canonical_key(in.inherited_messages, in.params.run_id);
    const auto push = [&](InstructionKind kind, std::string_view domain, std::string text) {
        auto instruction = RuntimeInstruction::create(
            kind, message_id::derive(domain, in.params.run_id, n), std::move(text), anchor);
        turn.rendered_messages.push_back(instruction.message);
        turn.instructions_added.push_back(std::move(instruction));
    };
    if (in.repair_feedback && !final_turn) {
        push(InstructionKind::ResultRepair, "result-repair",
             prompt_assets::render_runtime_prompt("repair", {{"feedback", *in.repair_feedback}}));
    } else {
        if (in.continuation_plan) {
            push(InstructionKind::ContinuationPlan, "continuation-plan",
                 models::agent_continuation_plan_message_content(*in.continuation_plan));
            turn.continuation_plan_included = true;
        } else if (!final_turn && in.plan_for_reminder) {
            push(InstructionKind::PlanReminder, "plan-reminder",
                 models::agent_plan_reminder_message_content(*in.plan_for_reminder));
            turn.plan_reminder_included = true;
        }
        const auto is_finalization = [](const RuntimeInstruction& i) {
            return i.kind == InstructionKind::Finalization;
        };
        const bool finalized = std::any_of(in.transcript.inherited().begin(),
                                           in.transcript.inherited().end(), is_finalization) ||
                               std::any_of(in.transcript.appended().begin(),
                                           in.transcript.appended().end(), is_finalization);
        if (final_turn && !finalized) {
            push(InstructionKind::Finalization, "finalization",
                 finalization_text(settings.response_language));
        }
    }

    turn.token_estimate = token_estimator::O200kEstimator::estimate_request(
        in.bundle.system_prompt, turn.tools, turn.rendered_messages,
        api_type_name(settings.model.api_type), in.planner.multiplier_basis_points);
    return turn;
}

models::ModelPromptMetadata model_prompt_metadata(const protocol::RunStartParams& params,
                                                  const PromptBundle& bundle) {
    models::ModelPromptMetadata metadata;
    metadata.prompt_version = bundle.prompt_version;
    metadata.skill_catalog_version = bundle.skill_catalog_version;
    metadata.loaded_skill_ids = bundle.loaded_skill_ids;
    metadata.loaded_skill_resource_ids = bundle.loaded_skill_resource_ids;
    metadata.loaded_skill_bytes = bundle.loaded_skill_bytes;
    metadata.answer_preferences = params.settings.answer_preferences;
    metadata.workspace_write_enabled = params.settings.workspace_write_enabled;
    return metadata;
}

models::ModelRequest build_agent_request(const protocol::RunStartParams& params,
                                         const ContextPlanner& planner,
                                         std::optional<models::SecretString> credential,
                                         const PromptBundle& bundle, const PreparedTurn& turn) {
    const auto& settings = params.settings;
    models::ModelRequest request;
    request.identity.provider_id = settings.model.provider_id;
    request.identity.workspace_id = params.scope.workspace_id;
    request.identity.session_id = params.session_id;
    request.identity.run_id = params.run_id;
    request.identity.request_id = "llm_" + support::lower_ascii(support::uuid_v4());
    request.identity.turn = turn.turn_index == kMaxTurn ? turn.turn_index : turn.turn_index + 1;
    request.model = settings.model.model_id;
    request.instructions = bundle.system_prompt;
    request.messages = turn.rendered_messages;
    request.prompt_metadata = model_prompt_metadata(params, bundle);
    request.api_key = std::move(credential);
    request.tools = turn.tools;
    request.max_output_tokens = planner.output_reserve();
    request.request_timeout_ms = settings.request_policy.request_timeout_ms;
    request.stream_idle_timeout_ms = settings.request_policy.stream_idle_timeout_ms;
    request.max_request_retries = settings.request_policy.max_request_retries;
    request.response_language = settings.response_language;
    request.workspace_tools_enabled = turn.workspace_tools_enabled;
    request.record_llm_log = settings.record_llm_log;
    request.thinking_mode = settings.model.thinking_mode;
    request.reasoning_effort = settings.model.reasoning_effort;
    request.purpose = models::ModelRequestPurpose::AgentRun;
    return request;
}

}  // namespace orchestrator

}  // namespace kesto::core
