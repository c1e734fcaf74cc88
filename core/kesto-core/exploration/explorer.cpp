#include "kesto-core/exploration/explorer.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/policy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "kesto-core/context/context_planner.h"
#include "kesto-core/context/prompts.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-core/records/run_configuration.h"
#include "kesto-core/run/run_metrics.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::core::exploration {

using nlohmann::json;
using token_estimator::O200kEstimator;
using TimePoint = support::Clock::TimePoint;

namespace {

constexpr std::uint32_t kSafetyFactor = token_estimator::kMinimumMultiplier;  // 11,200

std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t whole_ms(support::Clock::Duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

CoreError model_error(models::ModelError failure) {
    CoreError error;
    error.kind = CoreError::Kind::Model;
    error.reason = failure.message();
    error.model = std::move(failure);
    return error;
}

CoreError contract_error(std::string reason) {
    return CoreError::final_result(CoreError::OutputFailure::Invalid, std::move(reason));
}

// A child that reaches the reserve deadline mid-run reports 1 of 1, not its times.
CoreError reserve_deadline_passed() {
    CoreError error;
    error.kind = CoreError::Kind::BudgetExhausted;
    error.reason = "wallTime";
    error.used = 1;
    error.limit = 1;
    return error;
}

std::string_view api_type_text(protocol::ModelApiType type) {
    return protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
        type)];
}

bool retry_without_tools(const CoreError& error) {
    if (error.kind == CoreError::Kind::BudgetExhausted) return true;
    if (error.kind != CoreError::Kind::Model || !error.model) return false;
    const auto kind = error.model->kind();
    return kind == models::ModelErrorKind::requestTimeout ||
           kind == models::ModelErrorKind::streamIdleTimeout;
}

std::string lower_uuid() {
    return support::lower_ascii(support::uuid_v4());
}

// Keeps a read location unless an equal one is kept; past 32 it is only counted.
void keep_read_location(ExplorerOutcome& outcome, json location) {
    if (std::find(outcome.read_locations.begin(), outcome.read_locations.end(), location) !=
        outcome.read_locations.end()) {
        return;
    }
    if (outcome.read_locations.size() < kMaxReadLocations) {
        outcome.read_locations.push_back(std::move(location));
    } else if (outcome.omitted_read_locations < std::numeric_limits<std::uint64_t>::max()) {
        ++outcome.omitted_read_locations;
    }
}

}  // namespace

models::AgentMessage question_message(const DelegateInvestigationArgs& investigation,
                                      const protocol::RunScope& scope, std::string_view child_id) {
    const auto comparison = scope.find_git_comparison();
    const json content{
        {"gitComparison", comparison ? git_comparison_to_value(*comparison) : json(nullptr)},
        {"question", investigation.question},
        {"startingPaths", investigation.starting_paths},
    };
    return {models::AgentMessage::User{std::string(child_id) + ":question",
                                       content.dump(-1, ' ', false, json::error_handler_t::replace),
                                       {}}};
}

json explorer_tool_definitions(const protocol::RunScope& scope) {
    ToolListOptions options;
    options.offer_tools = true;
    options.delegation_enabled = false;
    options.write_enabled = false;
    options.comparison_bound = scope.find_git_comparison().has_value();
    json tools = tool_catalog::model_tool_definitions(options);
    tool_catalog::retain_explorer_tools(tools);
    return tools;
}

CoreResult<void> run_explorer(DelegateInvestigationArgs investigation,
                              const std::shared_ptr<const ExplorerLauncher>& launcher,
                              const std::shared_ptr<workspace::WorkspaceBackend>& workspace,
                              const std::shared_ptr<const RunConfiguration>& configuration,
                              QueuedChild& child, const store::SubagentLogIdentity& log,
                              const support::CancellationToken& cancel, ExplorerOutcome& outcome,
                              ChildProgress& progress,
                              const orchestrator::ModelTurnServices& services) {
    // Preparation, before admission.
    const auto config = std::make_shared<const RunConfiguration>(*configuration);
    const auto& settings = config->settings;
    const std::string child_id = child.id();
    const std::shared_ptr<SharedBudget> budget = launcher->budget;
    const auto& clock = budget->clock();

    auto created = launcher->providers->create(settings.model);
    if (!created) return support::unexpected(model_error(std::move(created).error()));
    const std::shared_ptr<const models::ModelProvider> provider = std::move(*created);

    const std::string system_prompt = prompts::render_explorer_system_prompt(
        settings.response_language, settings.answer_preferences.evidence_depth);
    const json tools = explorer_tool_definitions(config->scope);
    const models::AgentMessage question = question_message(investigation, config->scope, child_id);
    CollectedContext collected;
    const std::string_view api = api_type_text(settings.model.api_type);

    const std::vector<models::AgentMessage> base{question};
    const auto first =
        O200kEstimator::estimate_request(system_prompt, tools, base, api, kSafetyFactor);
    const std::uint64_t reservation =
        saturating_add64(first.estimated_tokens, kReservationHeadroom);

    // Admission: the budget answers admitted, failed, or waits (ending early on cancellation).
    if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
    auto permit = budget->admit_child(child, reservation, cancel);
    if (!permit) return support::unexpected(std::move(permit).error());
    if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());

    // Start of work.
    progress.start();
    const TimePoint reserve_deadline = budget->final_answer_deadline();
    const TimePoint started = clock->now();
    const auto remaining =
        reserve_deadline > started ? reserve_deadline - started : support::Clock::Duration::zero();
    const auto request_time = std::chrono::duration_cast<support::Clock::Duration>(
        std::chrono::milliseconds(settings.request_policy.request_timeout_ms));
    const TimePoint child_deadline = reserve_deadline - std::min(remaining / 2, request_time);
    // The run's one capacity rule: the child closes its tools at the compaction trigger.
    const ContextCapacity capacity =
        ContextPlanner::for_window(settings.model.context_window_tokens).capacity();

    auto tool_context = std::make_shared<ToolRunContext>();
    tool_context->scope = config->scope;
    tool_context->workspace_writes_authorized = false;
    tool_context->workspace_id = workspace->workspace_id();
    tool_context->session_id = config->session_id;
    tool_context->run_id = config->run_id;
    tool_context->run_input_id = config->query_message_id;
    const std::shared_ptr<const ToolRunContext> run_context = tool_context;

    std::set<std::string> seen_call_ids;
    std::optional<bool> previous_tools_offered;
    bool tools_closed = false;
    RunTranscript transcript = RunTranscript::with_inherited({});

    for (;;) {
        if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
        const TimePoint now = clock->now();
        if (now >= reserve_deadline) return support::unexpected(reserve_deadline_passed());
        bool deadline_passed_now = false;
        if (now >= child_deadline) {
            tools_closed = true;
            deadline_passed_now = true;
        }

        const auto canonical = transcript.canonical_messages(base, child_id);
        const auto rendered = transcript.render(canonical);
        auto estimate =
            O200kEstimator::estimate_request(system_prompt, tools, rendered, api, kSafetyFactor);
        if (estimate.estimated_tokens >= capacity.compaction_trigger) tools_closed = true;
        const TimePoint request_deadline = tools_closed ? reserve_deadline : child_deadline;

        models::ModelRequest request;
        request.identity.parent_run_id = config->run_id;
        request.identity.provider_id = settings.model.provider_id;
        request.identity.workspace_id = workspace->workspace_id();
        request.identity.session_id = config->session_id;
        request.identity.run_id = child_id;
        request.identity.request_id = "llm_" + lower_uuid();
        const std::uint32_t turn_number = budget->child_turns(child_id) == UINT32_MAX
                                              ? UINT32_MAX
                                              : budget->child_turns(child_id) + 1;
        request.identity.turn = turn_number;
        request.model = settings.model.model_id;
        request.instructions = system_prompt;
        request.messages = rendered;
        request.tools = tools_closed ? json::array() : tools;
        request.workspace_tools_enabled = !tools_closed;
        request.max_output_tokens = capacity.output_reserve;
        request.api_key = launcher->credential;
        request.stream_idle_timeout_ms = settings.request_policy.stream_idle_timeout_ms;
        request.request_timeout_ms =
            std::max<std::uint64_t>(1, std::min(settings.request_policy.request_timeout_ms,
                                                whole_ms(request_deadline - clock->now())));
        request.max_request_retries =
            deadline_passed_now ? 0 : settings.request_policy.max_request_retries;
        request.response_language = settings.response_language;
        request.record_llm_log = settings.record_llm_log;
        request.thinking_mode = settings.model.thinking_mode;
        request.reasoning_effort = settings.model.reasoning_effort;
        request.purpose = models::ModelRequestPurpose::AgentRun;

        if (tools_closed) {
            estimate = O200kEstimator::estimate_request(system_prompt, request.tools, rendered, api,
                                                        kSafetyFactor);
        }
        const bool tools_offered = !tools_closed;
        if (previous_tools_offered && *previous_tools_offered != tools_offered) {
            provider->reset_continuation();
        }
        previous_tools_offered = tools_offered;

        auto overhead = provider->continuation_token_overhead(
            request, [](std::string_view text) { return O200kEstimator::count(text); });
        if (!overhead) return support::unexpected(model_error(std::move(overhead).error()));
        const std::uint64_t overhead_tokens =
            saturating_add64(overhead->visible_tokens, overhead->hidden_tokens);
        const std::uint64_t scaled_overhead =
            overhead_tokens > std::numeric_limits<std::uint64_t>::max() / kSafetyFactor
                ? std::numeric_limits<std::uint64_t>::max()
                : (overhead_tokens * kSafetyFactor + 9'999) / 10'000;
        const std::uint64_t admission_estimate =
            saturating_add64(estimate.estimated_tokens, scaled_overhead);

        progress.set_phase(tools_closed ? ChildProgressPhase::summarizing
                                        : ChildProgressPhase::waitingForModel);

        CoreResult<orchestrator::ModelTurnOutput> turn = support::unexpected(CoreError{});
        {
            run_budget::RequestBudget request_budget;
            request_budget.budget = budget;
            request_budget.api_type = settings.model.api_type;
            request_budget.child_id = child_id;
            request_budget.child_deadline = request_deadline;
            request_budget.input_estimate = admission_estimate;
            run_budget::RequestBudgetScope scope(std::move(request_budget));
            turn = orchestrator::run_model_turn(std::move(request), provider, launcher->llm_log,
                                                cancel.child(), nullptr, turn_number, services);
        }
        if (!turn) {
            if (!tools_closed && retry_without_tools(turn.error())) {
                tools_closed = true;
                continue;
            }
            return support::unexpected(std::move(turn).error());
        }

        models::ModelResult& result = turn->result;
        if (outcome.model_turns < std::numeric_limits<std::uint32_t>::max()) ++outcome.model_turns;
        events::record_subagent_activity(progress, outcome.tool_calls, outcome.model_turns);
        run_metrics::merge_usage(outcome.usage, result.usage);

        if ((result.finish_reason != models::FinishReason::Stop &&
             result.finish_reason != models::FinishReason::ToolCalls) ||
            result.malformed_tool_calls > 0) {
            return support::unexpected(contract_error("incompleteChildResponse"));
        }
        if (tools_closed && !result.tool_calls.empty()) {
            return support::unexpected(contract_error("childToolsClosed"));
        }
        std::vector<models::AgentToolCall> calls;
        calls.reserve(result.tool_calls.size());
        for (auto& call : result.tool_calls) {
            if (!seen_call_ids.insert(call.call_id).second) {
                return support::unexpected(contract_error("duplicateChildToolCall"));
            }
            calls.push_back({call.call_id, call.tool_name, call.arguments});
        }

        auto written = write_subagent_message(
            {models::AgentMessage::Assistant{child_id + ":" + std::to_string(outcome.model_turns),
                                             result.answer, calls}},
            *launcher, log, cancel);
        if (!written) return support::unexpected(std::move(written).error());

        if (calls.empty()) {
            if (support::is_blank(result.answer)) {
                return support::unexpected(contract_error("emptyChildResponse"));
            }
            outcome.answer = std::move(result.answer);
            return {};
        }

        // Tool phase: the calls of this response, one after another, in response order.
        progress.set_phase(ChildProgressPhase::usingTools);
        TranscriptTurn step;
        step.answer = result.answer;
        step.tool_calls = calls;
        for (const auto& call : calls) {
            if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
            json envelope;
            if (!tools::explorer_may_use(call.name)) {
                envelope = tools::explorer_tool_denied(call).value;
            } else {
                const ToolId tool = tool_catalog::tool_policy(call.name)->id;
                auto tool_permit = budget->tool_permits().acquire(cancel);
                if (!tool_permit) return support::unexpected(run_cancelled_error());
                const auto snapshot =
                    std::make_shared<const ToolContextSnapshot>(collected.snapshot());
                auto executed = tools::execute_tool_call(call, tool, workspace, run_context,
                                                         snapshot, cancel.child(), nullptr, false);
                if (!executed) return support::unexpected(std::move(executed).error());
                collected.apply_tool_effects(workspace->workspace_id(), executed->effects);
                tool_permit->release();
                envelope = std::move(executed->result.value);
            }

            if (outcome.tool_calls < std::numeric_limits<std::uint64_t>::max())
                ++outcome.tool_calls;
            events::record_subagent_activity(progress, outcome.tool_calls, outcome.model_turns);

            for (const auto& read : read_observation::successful_reads(call.name, envelope)) {
                keep_read_location(outcome,
                                   json{{"path", std::string(read.path)},
                                        {"range", read.range ? *read.range : json()},
                                        {"revision", read.revision ? *read.revision : json()}});
            }

            auto tool_written = write_subagent_message(
                {models::AgentMessage::Tool{
                    call.call_id, envelope.dump(-1, ' ', false, json::error_handler_t::replace)}},
                *launcher, log, cancel);
            if (!tool_written) return support::unexpected(std::move(tool_written).error());
            step.results.push_back({call.call_id, call.name, std::move(envelope)});
        }
        transcript.append_turn(std::move(step));
    }
}

}  // namespace kesto::core::exploration
