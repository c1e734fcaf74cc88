#include "kesto-core/orchestrator/agent_turn.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "kesto-core/compaction/compaction_runtime.h"
#include "kesto-core/context/failure_texts.h"
#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/skills.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-core/orchestrator/token_math.h"
#include "kesto-core/orchestrator/tool_batch.h"
#include "kesto-core/orchestrator/transcript.h"
#include "kesto-core/run/message_id.h"
#include "kesto-core/run/model.h"
#include "kesto-core/run/request.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/live_progress.h"

namespace kesto::core::orchestrator {

namespace {

using Clock = std::chrono::steady_clock;
using models::FinishReason;
using token_estimator::O200kEstimator;
namespace tm = token_math;

constexpr std::uint64_t kMinimumWindow = 4'096;
constexpr std::uint32_t kMinimumFactor = 11'200;
constexpr std::uint32_t kMaxTurnNumber = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxChildReservations = 16;
constexpr std::string_view kReusedCallId = "provider reused a tool call identifier";

constexpr RunText kFramingTask{"Framing the reading task", "正在梳理阅读任务"};
constexpr RunText kObserving{"Preparing starting context references", "正在准备起始上下文引用"};
constexpr RunText kFirstCall{"Synthesizing a code-grounded answer", "正在综合基于代码证据的回答"};
constexpr RunText kLaterCall{"Continuing with the new observations", "正在结合新观察继续处理"};
constexpr RunText kFinalizing{"Writing the final answer", "正在生成最终回答"};
constexpr RunText kHistoryTruncated{"Earlier local history is not in the active model context.",
                                    "较早的本地历史记录未包含在当前模型上下文中。"};
constexpr RunText kContextCompacted{
    "Older conversation turns were omitted from the active model context; recent durable "
    "messages remain available.",
    "较早的对话轮次已从当前模型上下文中省略；近期持久消息仍然可用。"};
constexpr RunText kRepeatedToolResult{"The model's tool requests returned no new information.",
                                      "模型的工具请求没有返回新信息。"};

std::uint64_t whole_ms(Clock::duration elapsed) {
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint32_t as_turn(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxTurnNumber));
}

CoreError model_failure(models::ModelError error) {
    CoreError failure;
    failure.kind = CoreError::Kind::Model;
    failure.model = std::move(error);
    return failure;
}

const models::ModelError* model_error_of(const CoreError& error) {
    return error.kind == CoreError::Kind::Model && error.model ? &*error.model : nullptr;
}

void send_status(RunEventEmitter& events, std::string_view phase, const RunText& text,
                 protocol::ResponseLanguage language) {
    events::send_run_event(events, "status",
                           util::status(std::string(phase), std::string(text.in(language)))
                               .get<nlohmann::json::object_t>());
}

// The loop's projected request size: the calibrated part (with any provider overhead) at the
// learned factor, the fixed part at the fixed margin.
std::uint64_t projected_size(std::uint64_t calibrated, std::uint64_t fixed, std::uint32_t factor) {
    return tm::add(tm::scale(calibrated, std::max(factor, kMinimumFactor)),
                   tm::scale(fixed, kMinimumFactor));
}

struct Estimate {
    std::uint64_t calibrated = 0;
    std::uint64_t fixed = 0;
    std::uint64_t projected = 0;
    // The provider's continuation overhead folded in, when it gave one.
    std::optional<models::ContinuationTokenOverhead> overhead;
};

// Folds the provider's continuation overhead into the estimate, or the error that ends the run;
// a context-window rejection makes the request not fit.
CoreResult<Estimate> with_overhead(const models::ModelProvider& provider,
                                   const models::ModelRequest& request, Estimate estimate,
                                   std::uint32_t factor, std::uint64_t window,
                                   bool* window_exceeded = nullptr) {
    const models::TokenEstimator counter = [](std::string_view text) {
        return O200kEstimator::count(text);
    };
    auto overhead = provider.continuation_token_overhead(request, counter);
    if (!overhead) {
        if (overhead.error().kind() == models::ModelErrorKind::contextWindowExceeded) {
            if (window_exceeded) *window_exceeded = true;
            estimate.projected = std::max(estimate.projected, tm::add(window, 1));
            return estimate;
        }
        return support::unexpected(model_failure(std::move(overhead).error()));
    }
    estimate.calibrated =
        tm::add(estimate.calibrated, tm::add(overhead->visible_tokens, overhead->hidden_tokens));
    estimate.projected = projected_size(estimate.calibrated, estimate.fixed, factor);
    estimate.overhead = *overhead;
    return estimate;
}

bool any_reference_without_content(const CollectedContext& collected) {
    return std::any_of(collected.items().begin(), collected.items().end(),
                       [](const ContextItem& item) { return !item.read; });
}

}  // namespace

CoreResult<AgentTurnResult> AgentTurnRuntime::run(AgentTurnInput input) {
    const auto& params = input.params;
    const auto& settings = params.settings;
    const auto& budget_limits = settings.budget;
    const auto language = settings.response_language;
    RunEventEmitter& events = *input.events;
    const support::CancellationToken& cancel = input.cancel;
    const LogSink& log = input.services.log;
    const TurnContext context{params, events, cancel, log};
    const models::ModelProvider& provider = *input.provider;
    const std::string& run_id = params.run_id;
    const std::string workspace_id = input.services.workspace
                                         ? input.services.workspace->workspace_id()
                                         : params.scope.workspace_id;

    // ---- Start.
    const auto started = Clock::now();
    if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
    std::shared_ptr<SharedBudget> budget = input.budget;
    if (const auto* current = run_budget::current()) budget = current->budget;

    send_status(events, "framingTask", kFramingTask, language);
    const auto& inherited = input.opening.inherited;
    if (inherited.omitted_messages > 0) {
        send_warning(events, "historyTruncated", std::string(kHistoryTruncated.in(language)),
                     std::nullopt);
    }
    if (inherited.compacted) {
        send_warning(events, "contextCompacted", std::string(kContextCompacted.in(language)),
                     nlohmann::json{{"omittedMessages", inherited.omitted_messages},
                                    {"estimatedTokens", inherited.estimated_tokens},
                                    {"documentsOmitted", inherited.omitted_documents},
                                    {"documentsTruncated", inherited.truncated_documents}});
    }
    send_status(events, "observing", kObserving, language);
    std::optional<std::vector<models::RunPlanItem>> plan = input.opening.prior_plan;
    if (plan) events::emit_plan_updated(events, *plan, 1);
    if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
    send_status(events, "callingModel", kFirstCall, language);

    CollectedContext collected = std::move(input.opening.collected);
    if (budget_limits.max_model_turns == 0) {
        return support::unexpected(budget_exhausted("modelTurns", 0, 0));
    }
    if (budget_limits.max_model_turns == 1 && any_reference_without_content(collected)) {
        return support::unexpected(budget_exhausted("modelTurns", 0, 1));
    }

    // The run's base messages: the inherited conversation, replaced by its rebased form after
    // each compaction.
    std::vector<models::AgentMessage> inherited_messages =
        std::move(input.opening.opening_messages);
    RunTranscript transcript =
        RunTranscript::with_inherited(std::move(input.restored_instructions));
    {
        std::vector<models::AgentMessage> before_query = inherited_messages;
        if (!before_query.empty()) before_query.pop_back();
        std::vector<RuntimeInstruction> opening;
        if (input.resumes_continuation) {
            opening.push_back(RuntimeInstruction::create(
                InstructionKind::RunBoundary, "runtime_boundary_" + run_id,
                prompt_assets::render_runtime_prompt("run-boundary", nlohmann::json::object()),
                before_query));
        }
        opening.push_back(RuntimeInstruction::create(
            InstructionKind::RunDate, "runtime_date_" + run_id,
            prompt_assets::render_runtime_prompt(
                "run-date", prompt_assets::run_date_context(std::time(nullptr))),
            before_query));
        transcript.append_instructions(std::move(opening));
    }

    PromptBundle bundle;
    bundle.system_prompt = input.opening.system_prompt;
    RunAccounting accounting;
    RunRepairs repairs;
    FinalizationState finalization;
    SeenToolOutcomes seen;
    ToolResultCounters result_counters;
    ToolUsageCounters git_counters;
    skills::SkillRunState skill_state;
    std::set<std::string> call_ids;
    const std::uint64_t configured_window =
        std::max<std::uint64_t>(settings.model.context_window_tokens, kMinimumWindow);
    ContextPlanner planner = ContextPlanner::for_window(settings.model.context_window_tokens);
    bool capacity_finalized = false;
    std::uint64_t plan_counter = 0;
    std::uint64_t reminder_mark = 0;
    bool continuation_plan_pending = plan.has_value();
    std::map<std::string, std::string> replacements;
    bool replacements_recorded = false;
    std::optional<bool> previous_tools_included;
    std::optional<std::string> repair_text;
    std::optional<FinalAnswer> answer;
    std::uint64_t child_reserve = 0;
    // The last request's messages, which the next turn writes over instead of copying anew.
    std::vector<models::AgentMessage> spare_messages;

    const auto sync = [&] {
        if (budget) budget->sync_accounting(accounting);
    };
    const auto publish_turns = [&] {
        if (!input.progress) return;
        std::lock_guard lock(input.progress->mutex);
        input.progress->model_turns = as_turn(accounting.model_turns);
    };
    const auto git_target = params.scope.find_git_comparison().has_value();
    // Explorer children need the budget that admits them and the store that keeps their logs.
    std::shared_ptr<const ExplorerLauncher> launcher;
    if (budget && input.services.providers && input.services.store && input.services.workspace) {
        auto shared = std::make_shared<ExplorerLauncher>();
        shared->credential = input.credential;
        shared->providers = input.services.providers;
        shared->store = input.services.store;
        shared->llm_log = input.services.llm_log;
        shared->budget = budget;
        launcher = std::move(shared);
    }

    for (;;) {
        // ---- Top of the iteration.
        sync();
        if (accounting.model_turns >= budget_limits.max_model_turns) break;
        if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
        publish_turns();
        if (!finalization.tools_closed) {
            check_wall_time_headroom(context, finalization, whole_ms(Clock::now() - started),
                                     accounting.model_turns);
        }

        const bool reminder =
            plan && tm::sub(plan_counter, reminder_mark) >= 5 && !continuation_plan_pending;
        TurnInputs turn_inputs{reminder ? &*plan : nullptr,
                               continuation_plan_pending && plan ? &*plan : nullptr,
                               inherited_messages,
                               repair_text,
                               params,
                               bundle,
                               transcript,
                               collected,
                               planner,
                               accounting.model_turns,
                               finalization.tools_closed,
                               finalization.wall_time_trigger || finalization.tool_free_fallback};
        PreparedTurn turn = prepare_turn(turn_inputs, std::move(spare_messages));
        for (auto& message : turn.rendered_messages) {
            if (auto* tool = std::get_if<models::AgentMessage::Tool>(&message.value)) {
                if (auto found = replacements.find(tool->call_id); found != replacements.end()) {
                    tool->content = found->second;
                }
            }
        }
        if (!replacements.empty()) {
            turn.token_estimate = O200kEstimator::estimate_request(
                bundle.system_prompt, turn.tools, turn.rendered_messages,
                protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
                    settings.model.api_type)],
                planner.multiplier_basis_points);
        }
        Estimate estimate{
            turn.token_estimate.base_tokens, turn.token_estimate.framing_tokens, 0, {}};
        estimate.projected =
            projected_size(estimate.calibrated, estimate.fixed, planner.multiplier_basis_points);

        if (previous_tools_included && *previous_tools_included != turn.tools_offered) {
            provider.reset_continuation();
        }
        previous_tools_included = turn.tools_offered;

        const ContextCapacity capacity = planner.capacity();
        // The request takes the rendered messages and the tools instead of copies; the
        // compaction and finalization steps below borrow or take them back.
        const auto request_of = [&](PreparedTurn& prepared) {
            std::vector<models::AgentMessage> messages =
                std::exchange(prepared.rendered_messages, {});
            nlohmann::json tools = std::exchange(prepared.tools, nullptr);
            models::ModelRequest built =
                build_agent_request(params, planner, std::nullopt, bundle, prepared);
            built.messages = std::move(messages);
            built.tools = std::move(tools);
            return built;
        };
        models::ModelRequest probe = request_of(turn);
        auto overhead = with_overhead(provider, probe, estimate, planner.multiplier_basis_points,
                                      planner.effective_window);
        if (!overhead) return support::unexpected(std::move(overhead).error());
        estimate = *overhead;

        const std::uint64_t n64 = tm::add(accounting.model_turns, 1);
        const std::uint32_t n = as_turn(n64);
        const bool tools_open = turn.workspace_tools_enabled;
        const std::uint64_t remaining_input =
            tm::sub(budget_limits.max_input_tokens, accounting.input_tokens_used);

        // ---- Admission of a tool-open turn against the final-answer reserve, when it fits under
        // the trigger or under a deferred compaction's threshold.
        const bool under_trigger =
            estimate.projected <= capacity.compaction_trigger ||
            (planner.soft_threshold && estimate.projected < *planner.soft_threshold);
        if (tools_open && under_trigger && !planner.window_lowered && budget) {
            const std::uint64_t framing =
                settings.model.api_type == protocol::ModelApiType::OpenAi ? 8 : 10;
            const models::AgentMessage notice{models::AgentMessage::User{
                message_id::derive("finalization", run_id, n64), finalization_text(language), {}}};
            const std::uint64_t notice_tokens =
                token_estimator::estimate_messages(std::span(&notice, 1));
            const std::uint64_t f1 =
                projected_size(tm::add(tm::add(estimate.calibrated, notice_tokens), framing),
                               estimate.fixed, planner.multiplier_basis_points);
            const std::uint64_t f2 =
                tm::scale(O200kEstimator::count(std::string(512, 'x')), kMinimumFactor);
            const auto counters = budget->counters();
            const std::uint64_t remaining_turns =
                tm::sub(budget->budget().max_model_turns, counters.turns_used);
            const std::uint64_t final_reserve =
                remaining_turns >= 2 ? tm::add(tm::add(capacity.output_reserve, tm::mul(f1, 2)), f2)
                                     : f1;
            if (counters.active_children == 0 && counters.queued_children == 0) {
                budget->clear_child_reserves_when_idle();
                child_reserve = 0;
            }
            budget->set_parent_reserves(final_reserve, estimate.projected);
            const std::uint64_t needed =
                tm::add(tm::add(std::max(child_reserve, final_reserve), counters.input_used),
                        tm::add(counters.in_flight_input, estimate.projected));
            if (remaining_turns < 2 || needed > budget_limits.max_input_tokens) {
                forced_finalization_notice(context, finalization,
                                           remaining_turns < 2
                                               ? FinalizationReason::ModelTurnLimit
                                               : FinalizationReason::InputBudgetHeadroom,
                                           n64, accounting.input_tokens_used);
                continue;
            }
        }

        if (!tools_open) {
            send_status(events, "finalizing", kFinalizing, language);
        } else if (turn.turn_index != 0) {
            send_status(events, "callingModel", kLaterCall, language);
        }
        if (turn.turn_limit_reached) {
            finalization.final_turn_requested = true;
            finalization.set_reason(FinalizationReason::ModelTurnLimit);
        }

        // ---- Capacity: the compaction step decides whether to compact, until the run has
        // finalized for capacity.
        if (!capacity_finalized) {
            compaction::CompactionContext step;
            step.params = &params;
            step.workspace_id = workspace_id;
            step.query_message_id = params.query_message_id;
            step.query_text = params.prompt;
            step.instructions = bundle.system_prompt;
            step.tools = std::move(probe.tools);
            step.provider = input.provider;
            step.credential = input.credential;
            step.llm_log = input.services.llm_log;
            step.events = input.events;
            step.budget = budget;
            step.store = input.services.store;
            step.cancel = cancel;
            step.services.log = log;
            step.messages = &inherited_messages;
            step.transcript = &transcript;
            step.accounting = &accounting;
            step.workspace_tools_open = tools_open;
            step.input_limit = remaining_input;
            step.reset_continuation = [&provider] { provider.reset_continuation(); };
            step.log = log;
            const std::uint64_t compactions = accounting.compaction_count;
            auto compacted = compaction::CompactionRuntime::run(step, planner, estimate.projected);
            probe.tools = std::move(step.tools);
            if (!compacted) return support::unexpected(std::move(compacted).error());
            if (accounting.compaction_count != compactions) {
                seen.retain_visible(transcript.canonical_messages(inherited_messages, run_id));
            }
            if (compacted->kind == compaction::CompactionOutcome::Kind::Retry) continue;
            if (compacted->kind == compaction::CompactionOutcome::Kind::CapacityExhausted) {
                capacity_finalized = true;
                capacity_finalization(context, finalization, compacted->code);
                continue;
            }
        }
        const auto fits = [&](std::uint64_t projected) {
            return projected <= capacity.usable_input && projected <= remaining_input;
        };
        std::vector<RuntimeInstruction> extra_instructions;
        if (!tools_open && !fits(estimate.projected)) {
            turn.rendered_messages = std::move(probe.messages);
            turn.tools = std::move(probe.tools);
            const auto canonical = transcript.canonical_messages(inherited_messages, run_id);
            const std::uint64_t shortened =
                run_transcript::compact_finalization_results(turn.rendered_messages, canonical);
            if (!replacements_recorded) {
                replacements_recorded = true;
                for (const auto& message : turn.rendered_messages) {
                    if (const auto* tool =
                            std::get_if<models::AgentMessage::Tool>(&message.value)) {
                        replacements.emplace(tool->call_id, tool->content);
                    }
                }
            }
            if (shortened > 0) {
                provider.reset_continuation();
                auto notice = RuntimeInstruction::create(
                    InstructionKind::Finalization,
                    message_id::derive("capacity-notice", run_id, n64),
                    prompt_assets::render_runtime_prompt("capacity", {{"omitted", shortened}}),
                    canonical);
                turn.rendered_messages.push_back(notice.message);
                extra_instructions.push_back(std::move(notice));
            }
            turn.token_estimate = O200kEstimator::estimate_request(
                bundle.system_prompt, turn.tools, turn.rendered_messages,
                protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
                    settings.model.api_type)],
                planner.multiplier_basis_points);
            Estimate minimal{
                turn.token_estimate.base_tokens, turn.token_estimate.framing_tokens, 0, {}};
            minimal.projected =
                projected_size(minimal.calibrated, minimal.fixed, planner.multiplier_basis_points);
            models::ModelRequest minimal_probe = request_of(turn);
            bool exceeded = false;
            auto minimal_estimate =
                with_overhead(provider, minimal_probe, minimal, planner.multiplier_basis_points,
                              planner.effective_window, &exceeded);
            if (!minimal_estimate) return support::unexpected(std::move(minimal_estimate).error());
            if (exceeded) {
                return support::unexpected(CoreError::final_result(
                    CoreError::OutputFailure::ContextTooLarge,
                    "contextTooLarge: minimal finalization continuation does not fit"));
            }
            if (minimal_estimate->projected > capacity.usable_input) {
                return support::unexpected(CoreError::final_result(
                    CoreError::OutputFailure::ContextTooLarge,
                    "contextTooLarge: minimal finalization context does not fit"));
            }
            estimate = *minimal_estimate;
            probe = std::move(minimal_probe);
        }

        // ---- Sending.
        if (remaining_input < estimate.projected) {
            return support::unexpected(budget_exhausted("inputTokens", accounting.input_tokens_used,
                                                        budget_limits.max_input_tokens));
        }
        transcript.append_instructions(turn.instructions_added);
        transcript.append_instructions(std::move(extra_instructions));
        // The probe holds this turn's request; only the credential was kept out of it.
        models::ModelRequest request = std::move(probe);
        request.api_key = input.credential;
        if (turn.plan_reminder_included) reminder_mark = plan_counter;
        if (turn.continuation_plan_included) continuation_plan_pending = false;
        if (turn.instructions_added.end() !=
            std::find_if(turn.instructions_added.begin(), turn.instructions_added.end(),
                         [](const RuntimeInstruction& i) {
                             return i.kind == InstructionKind::ResultRepair;
                         })) {
            repair_text.reset();
        }
        if (!tools_open) {
            const std::uint64_t wall = budget_limits.max_wall_time_ms;
            const std::uint64_t margin =
                std::min<std::uint64_t>(std::max<std::uint64_t>(wall / 10, 1), 5000);
            const std::uint64_t left =
                tm::sub(tm::sub(wall, whole_ms(Clock::now() - started)), margin);
            request.request_timeout_ms =
                std::min(request.request_timeout_ms, std::max<std::uint64_t>(left, 1));
        }

        // ---- The model turn.
        events::update_live_step(events, "model-" + std::to_string(n), "Assistant", std::nullopt,
                                 std::nullopt, LiveStepKind::Model, false, false,
                                 LiveStepState::Started, n, std::nullopt);
        const auto request_start = Clock::now();
        ModelTurnServices services;
        services.log = log;
        // Admission reserves from the counts this turn already made of the same request.
        std::optional<run_budget::RequestBudgetScope> admission;
        if (const auto* current = run_budget::current(); current && estimate.overhead) {
            run_budget::RequestBudget known = *current;
            known.input_estimate = admission_estimate(turn.token_estimate, *estimate.overhead);
            admission.emplace(std::move(known));
        }
        auto output = run_model_turn(std::move(request), input.provider, input.services.llm_log,
                                     cancel, input.events, n, services);
        admission.reset();
        const std::uint64_t step_elapsed = whole_ms(Clock::now() - request_start);
        if (!output) {
            CoreError error = std::move(output).error();
            events::update_live_step(events, "model-" + std::to_string(n), "Assistant",
                                     std::string(util::safe_error_message(error, language)),
                                     std::nullopt, LiveStepKind::Model, false, false,
                                     LiveStepState::Failed, n, step_elapsed);
            const auto* model = model_error_of(error);
            if (model && model->kind() == models::ModelErrorKind::contextWindowExceeded) {
                models::ModelUsage rejected;
                rejected.input_tokens = estimate.projected;
                accounting.account_agent_result(rejected, estimate.projected);
                const auto recovery = planner.recover_context_limit(
                    model->context_limit_tokens(),
                    tm::add(estimate.projected, capacity.output_reserve));
                accounting.note_context_limit(model->context_limit_tokens(), recovery.lowered,
                                              recovery.lowered && recovery.used_reported_limit);
                if (recovery.lowered) {
                    send_warning(events, "contextLimitRecovered", std::nullopt,
                                 nlohmann::json{{"configuredTokens", configured_window},
                                                {"effectiveTokens", recovery.window},
                                                {"attempt", planner.recoveries},
                                                {"semanticFallback", false}});
                    continue;
                }
                return support::unexpected(std::move(error));
            }
            sync();
            if (auto ended = convert_turn_error(
                    context, std::move(error), finalization, accounting.model_turns,
                    accounting.input_tokens_used, tools_open, whole_ms(Clock::now() - started))) {
                return support::unexpected(std::move(*ended));
            }
            continue;
        }

        models::ModelResult& result = output->result;
        spare_messages = std::move(output->request_messages);
        const std::uint64_t reported =
            accounting.account_agent_result(result.usage, estimate.projected);
        if (estimate.calibrated != 0 && reported > estimate.fixed) {
            const std::uint64_t scaled = tm::mul(tm::sub(reported, estimate.fixed), 10'000);
            const std::uint64_t ratio =
                scaled / estimate.calibrated + (scaled % estimate.calibrated != 0 ? 1 : 0);
            const std::uint64_t learned = std::min<std::uint64_t>(20'000, tm::add(ratio, 200));
            planner.multiplier_basis_points = std::max<std::uint32_t>(
                planner.multiplier_basis_points, static_cast<std::uint32_t>(learned));
        }
        {
            models::ContextUsage usage;
            usage.used_tokens = tm::add(reported, result.usage.output_tokens.value_or(0));
            usage.window_tokens = planner.effective_window;
            usage.compaction_threshold_tokens = capacity.compaction_trigger;
            accounting.total_usage.context = usage;
        }
        for (auto& call : result.tool_calls) {
            if (call.tool_name == "submit_context_checkpoint" &&
                !(call.arguments.is_object() && call.arguments.empty())) {
                call.arguments = nlohmann::json::object();
                provider.reset_continuation();
            }
        }
        repairs.last_finish_reason = result.finish_reason;
        repairs.malformed_tool_calls =
            tm::add(repairs.malformed_tool_calls, result.malformed_tool_calls);
        sync();
        events::send_run_event(
            events, "usage",
            nlohmann::json::object_t{{"usage", accounting.total_usage.serialize()}});
        for (const auto& call : result.tool_calls) {
            if (!call_ids.insert(call.call_id).second) {
                return support::unexpected(
                    model_failure(models::ModelError::invalid_stream(kReusedCallId)));
            }
        }
        if (tools_open &&
            (result.finish_reason == FinishReason::Stop ||
             result.finish_reason == FinishReason::ToolCalls) &&
            result.malformed_tool_calls == 0 && !result.tool_calls.empty()) {
            if (auto persisted = transcript::persist_agent_turn_opened(
                    input.services.store, workspace_id, params.session_id, run_id, n, result);
                !persisted) {
                return support::unexpected(std::move(persisted).error());
            }
        }
        events::update_live_step(
            events, "model-" + std::to_string(n), "Assistant",
            RunLocalizer::model_completion_detail(language, result.tool_calls.size()), std::nullopt,
            LiveStepKind::Model, false, false, LiveStepState::Completed, n, step_elapsed);
        for (std::size_t i = 0; i < result.tool_calls.size(); ++i) {
            const auto& call = result.tool_calls[i];
            events::emit_live_step(
                events, "tool-" + std::to_string(n) + "-" + std::to_string(i), call.tool_name,
                std::nullopt, LiveStepState::Info, n, std::nullopt,
                live_progress::tool_activity({call.call_id, call.tool_name, call.arguments}));
        }
        const bool companion = !result.tool_calls.empty() &&
                               result.answer.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
        context.info("model turn output classified",
                     {{"category", std::string("model_turn")},
                      {"session_id", params.session_id},
                      {"run_id", run_id},
                      {"model_turn", std::uint64_t{n}},
                      {"finish_reason", std::string(models::as_str(result.finish_reason))},
                      {"answer_bytes", std::uint64_t{result.answer.size()}},
                      {"tool_call_count", std::uint64_t{result.tool_calls.size()}},
                      {"malformed_tool_calls", result.malformed_tool_calls},
                      {"has_companion_text", companion}});
        if (tools_open && plan) plan_counter = tm::add(plan_counter, 1);

        std::vector<TranscriptTurn> repair_steps;
        TurnOutcome outcome = ModelTurnRuntime::classify(
            context,
            TurnClassification{result, output->content_chunks, n, tools_open, turn.tools_offered},
            repairs, repair_steps, repair_text);
        for (auto& step : repair_steps) transcript.append_turn(std::move(step));

        switch (outcome.kind) {
            case TurnOutcome::Kind::Error: {
                sync();
                if (auto ended =
                        convert_turn_error(context, std::move(*outcome.error), finalization,
                                           accounting.model_turns, accounting.input_tokens_used,
                                           tools_open, whole_ms(Clock::now() - started))) {
                    return support::unexpected(std::move(*ended));
                }
                continue;
            }
            case TurnOutcome::Kind::Continue:
                provider.discard_continuation_candidate();
                if (outcome.reason) finalization.force(*outcome.reason);
                if (outcome.tool_free_fallback) {
                    finalization.force(FinalizationReason::ToolFreeFallback);
                    finalization.tool_free_fallback = true;
                }
                continue;
            case TurnOutcome::Kind::FinalAnswer:
                answer = std::move(outcome.answer);
                break;
            case TurnOutcome::Kind::ToolBatch:
                break;
        }
        if (answer) break;

        // ---- The tool batch.
        std::vector<models::AgentToolCall> calls;
        for (const auto& call : result.tool_calls) {
            calls.push_back({call.call_id, call.tool_name, call.arguments});
        }
        if (budget) {
            const std::uint64_t delegations = std::min<std::uint64_t>(
                kMaxChildReservations, static_cast<std::uint64_t>(std::count_if(
                                           calls.begin(), calls.end(), [](const auto& c) {
                                               return c.name == "delegate_investigation";
                                           })));
            const std::uint64_t per_child =
                tm::scale(tm::add(capacity.output_reserve, 4096), kMinimumFactor);
            child_reserve = tm::mul(2, tm::add(tm::add(capacity.output_reserve, estimate.projected),
                                               tm::mul(delegations, per_child)));
            budget->set_child_reserves(per_child, child_reserve);
        }
        ToolBatchRuntime batch;
        batch.workspace = input.services.workspace;
        batch.store = input.services.store;
        {
            auto run_context = std::make_shared<ToolRunContext>();
            run_context->scope = params.scope;
            run_context->workspace_writes_authorized = settings.workspace_write_enabled;
            run_context->workspace_id = workspace_id;
            run_context->session_id = params.session_id;
            run_context->run_id = run_id;
            run_context->run_input_id = params.query_message_id;
            batch.tool_run = std::move(run_context);
        }
        batch.events = input.events;
        batch.sink = input.services.sink;
        batch.budget = budget;
        batch.progress = input.progress;
        batch.params = &params;
        batch.cancel = cancel;
        batch.skills = &skill_state;
        batch.log = log;
        batch.git_target = git_target;
        batch.explorer_launcher = launcher;
        batch.prompt_version = bundle.prompt_version;
        batch.tool_schema_version = bundle.tool_schema_version;
        batch.model_turn = n;
        auto executed = batch.execute(
            result.answer, calls, ToolBatchState{collected, seen, result_counters, git_counters});
        if (!executed) return support::unexpected(std::move(executed).error());

        bundle.update_skill_metadata(skill_state);

        if (executed->plan) {
            plan = executed->plan;
            events::emit_plan_updated(events, *plan, n);
            plan_counter = 0;
            reminder_mark = 0;
        }
        if (executed->non_plan_tool_called) {
            if (executed->new_information) {
                finalization.consecutive_stalled_turns = 0;
            } else {
                finalization.consecutive_stalled_turns =
                    tm::add(finalization.consecutive_stalled_turns, 1);
                send_warning(
                    events, "repeatedToolResult", std::string(kRepeatedToolResult.in(language)),
                    nlohmann::json{
                        {"modelTurn", n},
                        {"consecutiveStalledTurns", finalization.consecutive_stalled_turns},
                        {"repeatedResults", executed->repeated}});
                if (finalization.consecutive_stalled_turns >= 2) {
                    stalled_finalization(context, finalization, n);
                }
            }
        }

        TranscriptTurn step;
        step.answer = std::move(executed->turn_text);
        step.tool_calls = std::move(executed->calls);
        for (auto& committed : executed->results) {
            step.results.push_back({std::move(committed.call_id), std::move(committed.tool_name),
                                    std::move(committed.value)});
        }
        transcript.append_turn(std::move(step));
        if (!skill_state.pending_instructions.empty()) {
            const auto anchor = transcript.last_canonical_key(inherited_messages, run_id);
            std::vector<RuntimeInstruction> skill_instructions;
            for (auto& [call_id, text] : skill_state.pending_instructions) {
                std::string key = run_id;
                key.push_back('\0');
                key += call_id;
                skill_instructions.push_back(RuntimeInstruction::create(
                    InstructionKind::SkillInstruction,
                    message_id::derive("skill-instruction", key, 0), std::move(text), anchor));
            }
            skill_state.pending_instructions.clear();
            transcript.append_instructions(std::move(skill_instructions));
        }
    }

    // ---- Completion.
    sync();
    publish_turns();
    RunMetricsInput metrics;
    metrics.tool_calls = result_counters.committed_results;
    metrics.read_bytes = collected.totals().text_bytes;
    metrics.search_bytes = collected.totals().scanned_bytes;
    metrics.unique_documents_read = collected.distinct_documents();
    metrics.reused_document_reads = collected.repeated_reads();
    metrics.file_search_calls = collected.totals().file_searches;
    metrics.batch_read_calls = collected.totals().read_calls;
    metrics.review_git_attempts = git_counters.git_calls;
    metrics.review_diff_attempts = git_counters.git_diff_calls;
    metrics.review_read_attempts = git_counters.pinned_reads;
    metrics.review_git_successes = git_counters.successful_git_calls;
    metrics.review_diff_successes = git_counters.successful_git_diff_calls;
    metrics.review_read_successes = git_counters.successful_pinned_reads;
    metrics.starting_context_references = collected.items().size();
    metrics.starting_context_included = static_cast<std::uint64_t>(
        std::count_if(collected.items().begin(), collected.items().end(),
                      [](const ContextItem& item) { return item.read; }));
    metrics.result_repair_attempts = repairs.repair_attempts;
    metrics.malformed_tool_repair_attempts = repairs.malformed_call_repairs;
    metrics.finalization_tool_call_rejections = repairs.tool_free_fallbacks;
    metrics.repeated_tool_results = result_counters.repeated_tool_results;
    metrics.consecutive_stalled_turns = finalization.consecutive_stalled_turns;
    metrics.output_truncation_detected = repairs.output_truncation_detected;
    metrics.output_truncation_repair_attempts = repairs.output_truncation_repairs;
    metrics.malformed_tool_calls = repairs.malformed_tool_calls;
    metrics.repair_turns = repairs.repair_attempts;
    metrics.skill_catalog_version = bundle.skill_catalog_version;
    metrics.loaded_skill_ids = bundle.loaded_skill_ids;
    metrics.loaded_skill_resource_ids = bundle.loaded_skill_resource_ids;
    metrics.loaded_skill_bytes = bundle.loaded_skill_bytes;
    metrics.skill_load_calls = result_counters.skill_load_calls;
    metrics.skill_resource_load_calls = result_counters.skill_resource_load_calls;
    metrics.repeated_skill_loads = result_counters.repeated_skill_loads;
    metrics.forced_finalization = finalization.final_turn_requested;
    if (finalization.reason) {
        metrics.finalization_reason = std::string(reason_text(*finalization.reason));
    }
    metrics.finalization_tool_free_fallback = finalization.tool_free_fallback;
    metrics.prompt_version = bundle.prompt_version;
    metrics.tool_schema_version = bundle.tool_schema_version;
    metrics.answer_preferences = settings.answer_preferences;
    metrics.evidence_contract = input.opening.evidence_contract;
    metrics.configured_context_window_tokens = configured_window;
    metrics.effective_context_window_tokens = planner.effective_window;
    accounting.checkpoint_tool_misuse_count = result_counters.checkpoint_tool_misuse_count;
    auto completed = RunCompletionRuntime::run(
        context, CompletionInputs{std::move(answer), collected, git_counters, finalization,
                                  accounting, repairs, input.opening.prior_comparison_inspected,
                                  started, std::move(metrics)});
    if (!completed) return support::unexpected(std::move(completed).error());
    AgentTurnResult done{std::move(*completed), std::nullopt};
    if (done.completed.keep_continuation && input.checkout) {
        auto canonical = transcript.canonical_messages(inherited_messages, run_id);
        auto& checkout = *input.checkout;
        done.continuation.emplace(ContinuationCommitContext{
            std::move(transcript), std::move(canonical), std::move(checkout.lease),
            std::move(checkout.pool), std::move(checkout.continuation), checkout.generation,
            checkout.key_digest});
    }
    return done;
}

}  // namespace kesto::core::orchestrator
