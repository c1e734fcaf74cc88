#include "kesto-core/compaction/compaction_runtime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::core::compaction {

namespace {

using models::AgentMessage;
using Messages = std::vector<AgentMessage>;
using context_compaction::CompactionPlan;
using token_estimator::O200kEstimator;
using Kind = CheckpointDraftError::Kind;

constexpr std::string_view kLogTarget = "kesto_core::orchestrator::compaction";
constexpr std::string_view kProbeId = "i:checkpoint-budget-probe";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
std::uint64_t sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

std::string_view api_type_name(protocol::ModelApiType type) {
    return protocol::read::EnumTraits<protocol::ModelApiType>::names[static_cast<std::size_t>(
        type)];
}

bool chinese(const CompactionContext& cx) {
    return cx.params->settings.response_language == protocol::ResponseLanguage::ZhHans;
}

void warn(const CompactionContext& cx, std::string message, std::vector<LogField> fields) {
    if (!cx.log) return;
    LogEvent event;
    event.level = LogLevel::Warn;
    event.target = std::string(kLogTarget);
    event.message = std::move(message);
    event.fields = std::move(fields);
    cx.log(event);
}

void send_warning(const CompactionContext& cx, std::string code, std::optional<std::string> message,
                  std::optional<nlohmann::json> context) {
    if (!cx.events) return;
    nlohmann::json::object_t payload;
    payload["code"] = std::move(code);
    if (message) payload["message"] = std::move(*message);
    if (context) payload["context"] = std::move(*context);
    events::send_run_event(*cx.events, "warning", std::move(payload), cx.cancel);
}

nlohmann::json checkpoint_tools() {
    nlohmann::json tools = nlohmann::json::array();
    tools.push_back(tool_catalog::tool_definition(tool_ids::kSubmitContextCheckpoint));
    return tools;
}

struct Estimator {
    const CompactionContext& cx;
    std::string_view api;
    std::uint32_t multiplier;

    std::uint64_t request(const nlohmann::json& tools, const Messages& messages) const {
        return O200kEstimator::estimate_request(cx.instructions, tools, messages, api, multiplier)
            .estimated_tokens;
    }
};

// target − fixed request overhead − U / 5.
std::uint64_t tail_budget(const ContextCapacity& capacity, std::uint64_t fixed_overhead) {
    return sub(sub(capacity.compaction_target, fixed_overhead), capacity.usable_input / 5);
}

void store_soft_threshold(ContextPlanner& plan, std::uint64_t estimate, std::uint64_t usable) {
    plan.soft_threshold = add(estimate, mul(usable, 5) / 100);
}

models::ModelRequest checkpoint_request(const CompactionContext& cx, const ContextPlanner& plan,
                                        const Messages& messages, const nlohmann::json& tools) {
    const auto& settings = cx.params->settings;
    models::ModelRequest request;
    request.identity.provider_id = settings.model.provider_id;
    request.identity.workspace_id = cx.workspace_id;
    request.identity.session_id = cx.params->session_id;
    request.identity.run_id = cx.params->run_id;
    request.identity.request_id = "llm_" + support::lower_ascii(support::uuid_v4());
    const std::uint64_t turn = add(cx.accounting->model_turns, 1);
    request.identity.turn = static_cast<std::uint32_t>(std::min<std::uint64_t>(turn, 0xFFFF'FFFFu));
    request.model = settings.model.model_id;
    request.instructions = cx.instructions;
    request.messages = messages;
    if (cx.credential) request.api_key = cx.credential;
    request.tools = tools;
    request.max_output_tokens = plan.output_reserve();
    request.request_timeout_ms = settings.request_policy.request_timeout_ms;
    request.stream_idle_timeout_ms = settings.request_policy.stream_idle_timeout_ms;
    request.max_request_retries = settings.request_policy.max_request_retries;
    request.response_language = settings.response_language;
    request.record_llm_log = settings.record_llm_log;
    request.thinking_mode = settings.model.thinking_mode;
    request.reasoning_effort = settings.model.reasoning_effort;
    request.workspace_tools_enabled = false;
    request.purpose = models::ModelRequestPurpose::ContextCompaction;
    return request;
}

std::vector<models::AgentToolCall> agent_calls(const std::vector<models::ModelToolCall>& calls) {
    std::vector<models::AgentToolCall> out;
    out.reserve(calls.size());
    for (const auto& call : calls) out.push_back({call.call_id, call.tool_name, call.arguments});
    return out;
}

// The first failing rule of a checkpoint turn's answer, or the draft.
support::Expected<SemanticCheckpointDraftV1, CheckpointDraftError> classify(
    const models::ModelResult& result, const CompactionPlan& boundary) {
    const auto reject = [](Kind kind) { return support::unexpected(CheckpointDraftError{kind}); };
    if (result.malformed_tool_calls > 0) return reject(Kind::InvalidJson);
    if (!support::is_blank(result.answer)) return reject(Kind::InvalidType);
    if (result.tool_calls.empty()) return reject(Kind::MissingSubmission);
    if (result.tool_calls.size() > 1) return reject(Kind::MultipleSubmissions);
    const auto& call = result.tool_calls.front();
    if (call.tool_name != context_compaction::kCheckpointTool) return reject(Kind::WrongTool);
    return context_compaction::parse_checkpoint_submission(call.arguments,
                                                           boundary.allowed_source_ids);
}

enum class AttemptsEnd { Assembled, DraftsRejected, ProviderContextLimit, ProviderFailure };

}  // namespace

std::string_view capacity_code_explanation(std::string_view code) noexcept {
    if (code == "compactionLimitReached") return "per-run context compaction limit reached";
    if (code == "tailNotCompactable") {
        return "the active query and recent tool tail cannot be compacted safely";
    }
    if (code == "recoveredWindowTooSmall") {
        return "the recent tail exceeds the recovered context window";
    }
    if (code == "checkpointTooLarge") return "deterministic checkpoint exceeds its bound";
    if (code == "baselineAboveTarget") return "compacted baseline did not reach the 55% target";
    return {};
}

std::string transient_checkpoint_message_id() {
    std::string hex;
    for (char c : support::uuid_v4()) {
        if (c == '-') continue;
        hex.push_back(support::lower_ascii(c));
    }
    return "i:" + hex.substr(0, 20);
}

void append_checkpoint_repair_transcript(Messages& transcript, std::string rejected_text,
                                         std::vector<models::AgentToolCall> rejected_calls,
                                         CheckpointDraftError error) {
    if (!support::is_blank(rejected_text) || !rejected_calls.empty()) {
        std::vector<std::string> call_ids;
        for (const auto& call : rejected_calls) call_ids.push_back(call.call_id);
        transcript.push_back(
            {AgentMessage::Assistant{transient_checkpoint_message_id(), std::move(rejected_text),
                                     std::move(rejected_calls)}});
        const std::string content = std::string(R"({"error":{"code":")") +
                                    std::string(error.code()) +
                                    R"(","message":"checkpoint validation failed"},"ok":false})";
        for (auto& id : call_ids)
            transcript.push_back({AgentMessage::Tool{std::move(id), content}});
    }
    transcript.push_back({AgentMessage::User{transient_checkpoint_message_id(),
                                             context_compaction::checkpoint_repair_message(error),
                                             {}}});
}

CompactionOutcome CompactionRuntime::context_too_large(
    const CompactionContext& cx, std::string_view reason, std::string_view detail,
    CompactionTrigger trigger, const ContextPlanner& plan, std::uint64_t estimate,
    std::optional<std::uint64_t> detail_tokens) {
    std::vector<LogField> fields{
        {"category", std::string("context_compaction")},
        {"session_id", cx.params ? cx.params->session_id : std::string()},
        {"run_id", cx.params ? cx.params->run_id : std::string()},
        {"reason", std::string(reason)},
        {"detail", std::string(detail)},
        {"trigger", std::string(compaction_trigger_name(trigger))},
        {"estimated_input_tokens", estimate},
    };
    if (detail_tokens) fields.push_back({"detail_tokens", *detail_tokens});
    fields.push_back({"effective_context_window_tokens", plan.effective_window});
    fields.push_back({"compaction_count", plan.compactions});
    warn(cx, "context compaction cannot continue the run", std::move(fields));
    return CompactionOutcome::exhausted(std::string(reason));
}

support::Expected<CompactionOutcome, CoreError> CompactionRuntime::run(CompactionContext& cx,
                                                                       ContextPlanner& plan,
                                                                       std::uint64_t estimate) {
    const auto& settings = cx.params->settings;
    ContextCapacity capacity = plan.capacity();
    const std::uint64_t usable = capacity.usable_input;

    // 1. Trigger.
    CompactionTrigger trigger = CompactionTrigger::None;
    if (plan.provider_rejected) {
        trigger = CompactionTrigger::ProviderRejected;
    } else if (estimate > usable) {
        trigger = CompactionTrigger::Hard;
    } else if (estimate >= capacity.compaction_trigger) {
        if (plan.soft_threshold && estimate < *plan.soft_threshold) {
            return CompactionOutcome::proceed();
        }
        trigger = CompactionTrigger::Soft;
    } else {
        return CompactionOutcome::proceed();
    }
    const bool soft = trigger == CompactionTrigger::Soft;
    const auto too_large = [&](std::string_view code,
                               std::optional<std::uint64_t> tokens = std::nullopt) {
        return context_too_large(cx, code, capacity_code_explanation(code), trigger, plan, estimate,
                                 tokens);
    };

    // 2. Limit.
    if (plan.compactions >= ContextPlanner::kMaxCompactions) {
        return too_large("compactionLimitReached");
    }

    // 3. Source.
    const auto& clock = cx.services.clock ? cx.services.clock : support::steady_clock();
    const auto started = clock->now();
    const Messages canonical = cx.transcript->canonical_messages(*cx.messages, cx.params->run_id);
    Messages source = canonical;
    std::uint64_t tail = 0;
    if (cx.store) {
        auto read = cx.store->read_agent_messages(cx.workspace_id, cx.params->session_id);
        if (!read) {
            CoreError error;
            error.kind = CoreError::Kind::SessionStore;
            error.session_store = std::move(read.error());
            return support::unexpected(std::move(error));
        }
        source = std::move(read->messages);
        tail = read->last_sequence;
    }

    // 4. Boundary.
    const Estimator estimator{cx, api_type_name(settings.model.api_type),
                              plan.multiplier_basis_points};
    const Messages request_messages = cx.transcript->render_rebased(canonical, source);
    const std::uint64_t fixed_overhead = estimator.request(cx.tools, {});
    std::optional<CompactionPlan> boundary = context_compaction::plan_compaction_boundary(
        source, cx.query_message_id, cx.query_text, tail_budget(capacity, fixed_overhead));
    if (!boundary) {
        if (soft) {
            store_soft_threshold(plan, estimate, usable);
            return CompactionOutcome::proceed();
        }
        return too_large("tailNotCompactable");
    }

    // 5. Can the checkpoint turn run?
    const nlohmann::json tools = checkpoint_tools();
    const std::string control = context_compaction::checkpoint_control_message(*boundary);
    Messages probe = request_messages;
    probe.push_back({AgentMessage::User{std::string(kProbeId), control, {}}});
    const Estimator checkpoint_estimator{cx, estimator.api, token_estimator::kMinimumMultiplier};
    const std::uint64_t projected = checkpoint_estimator.request(tools, probe);
    const std::uint64_t reserve = capacity.output_reserve;
    const std::uint64_t target = capacity.compaction_target;
    const std::uint64_t turns_left =
        sub(settings.budget.max_model_turns, cx.accounting->model_turns);
    const bool turns_ok = turns_left >= 2 && cx.workspace_tools_open;
    const bool budget_ok =
        !cx.budget || cx.budget->check_compaction_headroom(target, reserve, projected);
    const bool window_ok = add(projected, target) <= cx.input_limit;
    const bool can_run = turns_ok && budget_ok && window_ok;
    const std::size_t attempts =
        can_run && turns_left >= 3 && add(add(reserve, mul(2, projected)), target) <= cx.input_limit
            ? 2
            : 1;

    std::optional<std::string> fallback;
    std::optional<models::ContextCheckpointV1> checkpoint;
    if (!can_run) {
        if (soft && cx.workspace_tools_open) {
            if (!budget_ok || !window_ok) {
                return CompactionOutcome::exhausted("compactionBudgetHeadroom");
            }
            store_soft_threshold(plan, estimate, usable);
            return CompactionOutcome::retry();
        }
        fallback =
            cx.workspace_tools_open && !soft ? "insufficientModelTurns" : "toolFreeFinalization";
    } else {
        // 6. The checkpoint turn.
        Messages turn_messages = request_messages;
        turn_messages.push_back(
            {AgentMessage::User{transient_checkpoint_message_id(), control, {}}});
        models::ModelUsage usage;
        std::uint64_t input_tokens = 0;
        std::uint64_t estimated_attempts = 0;
        std::uint64_t attempts_made = 0;
        std::uint64_t repairs = 0;
        std::vector<CheckpointDraftError> rejections;
        std::optional<CoreError> failure;
        AttemptsEnd end = AttemptsEnd::DraftsRejected;
        std::string identity = settings.model.provider_id;
        identity.push_back('\0');
        identity += settings.model.model_id;
        identity.push_back('\0');
        identity += context_compaction::thinking_mode_identity_name(settings.model.thinking_mode);
        const std::uint64_t token_limit = tail_budget(capacity, fixed_overhead);

        for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
            const std::uint64_t request_estimate =
                checkpoint_estimator.request(tools, turn_messages);
            auto turn = orchestrator::run_model_turn(
                checkpoint_request(cx, plan, turn_messages, tools), cx.provider, cx.llm_log,
                cx.cancel.child(), cx.events,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(
                    add(cx.accounting->model_turns, add(attempts_made, 1)), 0xFFFF'FFFFu)),
                cx.services);
            if (!turn) {
                const auto* model = turn.error().model ? &*turn.error().model : nullptr;
                end = model && model->kind() == models::ModelErrorKind::contextWindowExceeded
                          ? AttemptsEnd::ProviderContextLimit
                          : AttemptsEnd::ProviderFailure;
                failure = std::move(turn.error());
                break;
            }
            models::ModelResult& result = turn->result;
            ++attempts_made;
            models::ModelUsage attempt_usage = result.usage;
            if (attempt_usage.input_tokens) {
                input_tokens = add(input_tokens, *attempt_usage.input_tokens);
            } else {
                ++estimated_attempts;
                input_tokens = add(input_tokens, request_estimate);
                attempt_usage.input_tokens = request_estimate;
                attempt_usage.cache_hit_input_tokens.reset();
                attempt_usage.cache_miss_input_tokens.reset();
            }
            run_metrics::merge_usage(usage, attempt_usage);

            auto draft = classify(result, *boundary);
            if (draft) {
                auto assembled = context_compaction::assemble_checkpoint(
                    *boundary, *draft, cx.params->session_id, identity, token_limit);
                if (assembled) {
                    checkpoint = std::move(*assembled);
                    end = AttemptsEnd::Assembled;
                    break;
                }
                draft = support::unexpected(assembled.error());
            }
            rejections.push_back(draft.error());
            if (attempt + 1 < attempts) {
                ++repairs;
                append_checkpoint_repair_transcript(turn_messages, std::move(result.answer),
                                                    agent_calls(result.tool_calls), draft.error());
                continue;
            }
            end = AttemptsEnd::DraftsRejected;
        }

        RunAccounting& accounting = *cx.accounting;
        if (estimated_attempts > 0) {
            // The estimated inputs stand for the missing usage of those attempts.
            usage.cache_hit_input_tokens.reset();
            usage.cache_miss_input_tokens.reset();
        }
        accounting.account_compaction_attempt(usage, input_tokens, estimated_attempts,
                                              attempts_made, 1);
        accounting.checkpoint_estimated_usages =
            add(accounting.checkpoint_estimated_usages, estimated_attempts);
        accounting.compaction_repair_count = add(accounting.compaction_repair_count, repairs);
        for (const auto& rejection : rejections)
            accounting.count_checkpoint_rejection(rejection.code());

        // 7. After the attempts.
        switch (end) {
            case AttemptsEnd::Assembled:
                break;
            case AttemptsEnd::DraftsRejected:
                if (soft) {
                    store_soft_threshold(plan, estimate, usable);
                    send_warning(cx, "checkpointDraftRejected",
                                 chinese(cx) ? "模型上下文已压缩，以保持在本次运行的输入预算内。"
                                             : "The model context was compacted to stay within "
                                               "this run's input budget.",
                                 std::nullopt);
                    return CompactionOutcome::retry();
                }
                fallback = std::string(rejections.back().code());
                break;
            case AttemptsEnd::ProviderContextLimit: {
                const auto limit = failure->model->context_limit_tokens();
                const ContextLimitRecovery recovery =
                    plan.recover_context_limit(limit, add(projected, reserve));
                accounting.note_context_limit(limit, recovery.lowered,
                                              recovery.used_reported_limit);
                if (!recovery.lowered) return support::unexpected(std::move(*failure));
                send_warning(cx, "contextLimitRecovered", std::nullopt,
                             nlohmann::json{{"configuredTokens", plan.configured_window},
                                            {"effectiveTokens", plan.effective_window},
                                            {"attempt", plan.recoveries},
                                            {"semanticFallback", true}});
                fallback = "providerContextLimit";
                break;
            }
            case AttemptsEnd::ProviderFailure:
                if (soft) {
                    store_soft_threshold(plan, estimate, usable);
                    return CompactionOutcome::retry();
                }
                warn(cx, "semantic checkpoint request failed; using deterministic fallback",
                     {{"category", std::string("context_compaction")},
                      {"session_id", cx.params->session_id},
                      {"run_id", cx.params->run_id},
                      {"error", failure->model ? std::string(failure->model->code())
                                               : std::string("runtime")}});
                fallback = "checkpointProviderFailure";
                break;
        }
    }

    // 8. The deterministic checkpoint.
    if (!checkpoint) {
        capacity = plan.capacity();
        const std::uint64_t budget = tail_budget(capacity, fixed_overhead);
        if (fallback == "providerContextLimit") {
            boundary = context_compaction::plan_compaction_boundary(source, cx.query_message_id,
                                                                    cx.query_text, budget);
            if (!boundary) return too_large("recoveredWindowTooSmall", budget);
        }
        cx.accounting->semantic_fallback_count = add(cx.accounting->semantic_fallback_count, 1);
        std::string identity = settings.model.provider_id;
        identity.push_back('\0');
        identity += settings.model.model_id;
        auto built = context_compaction::deterministic_checkpoint(
            *boundary, cx.params->session_id, identity,
            fallback ? *fallback : std::string("semanticFallback"), budget);
        if (!built) return too_large("checkpointTooLarge", budget);
        checkpoint = std::move(*built);
    }

    // 9. Baseline.
    const AgentMessage checkpoint_message{AgentMessage::ContextCheckpoint{*checkpoint}};
    const std::uint64_t checkpoint_tokens = [&] {
        const std::uint64_t raw =
            add(token_estimator::estimate_messages(std::span(&checkpoint_message, 1)), 24);
        const std::uint64_t product = mul(raw, 11'200);
        return product / 10'000 + (product % 10'000 != 0 ? 1 : 0);
    }();
    Messages rebased = context_compaction::rebased_messages(*checkpoint, boundary->kept);
    const std::uint64_t post_estimate =
        estimator.request(cx.tools, cx.transcript->render_rebased(canonical, rebased));
    if (post_estimate > capacity.usable_input) {
        return too_large("baselineAboveTarget", post_estimate);
    }
    const bool above_target = post_estimate > capacity.compaction_target;

    // 10. Rebase in the store.
    if (cx.store) {
        // The store takes the checkpoint's covered-through message as the rebase's source.
        auto rebase = cx.store->rebase_agent_context(
            cx.workspace_id, cx.params->session_id, "contextCompaction", tail,
            checkpoint->covered_through_message_id, std::nullopt, rebased);
        if (!rebase) {
            CoreError error;
            error.kind = CoreError::Kind::SessionStore;
            error.session_store = std::move(rebase.error());
            return support::unexpected(std::move(error));
        }
    }

    // 11. Rebase the run.
    cx.transcript->rebase(canonical, rebased);
    *cx.messages = rebased;
    if (cx.reset_continuation) cx.reset_continuation();
    plan.compactions = add(plan.compactions, 1);
    plan.provider_rejected = false;
    plan.window_lowered = false;
    plan.soft_threshold.reset();
    RunAccounting& accounting = *cx.accounting;
    accounting.compaction_count = add(accounting.compaction_count, 1);
    accounting.last_compaction_trigger = compaction_trigger_name(trigger);
    accounting.last_compaction_fallback_reason = fallback;
    accounting.source_estimated_tokens = estimate;
    accounting.checkpoint_estimated_tokens = checkpoint_tokens;
    accounting.post_compaction_estimated_tokens = post_estimate;
    accounting.messages_covered = boundary->compacted.size();
    accounting.messages_retained = boundary->kept.size();
    accounting.evidence_receipts_retained = checkpoint->evidence_receipts.size();
    accounting.compaction_duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started).count());
    accounting.estimated_avoided_input_tokens =
        add(accounting.estimated_avoided_input_tokens, sub(estimate, post_estimate));

    // 12. Announce.
    send_warning(cx, "contextCompressed",
                 chinese(cx) ? "较早的对话轮次已从当前模型上下文中省略；近期持久消息仍然可用。"
                             : "Older conversation turns were omitted from the active model "
                               "context; recent durable messages remain available.",
                 nlohmann::json{
                     {"trigger", compaction_trigger_name(trigger)},
                     {"messagesCovered", boundary->compacted.size()},
                     {"messagesRetained", boundary->kept.size()},
                     {"evidenceReceiptsRetained", checkpoint->evidence_receipts.size()},
                     {"sourceEstimatedTokens", estimate},
                     {"checkpointEstimatedTokens", checkpoint_tokens},
                     {"postCompactionEstimatedTokens", post_estimate},
                     {"semanticFallback", fallback.has_value()},
                     {"fallbackReason", fallback ? nlohmann::json(*fallback) : nlohmann::json()},
                 });

    // 13.
    return above_target ? CompactionOutcome::exhausted("baselineAboveTarget")
                        : CompactionOutcome::retry();
}

}  // namespace kesto::core::compaction
