#include "kesto-core/orchestrator/finalization.h"

#include <algorithm>
#include <utility>

#include "kesto-core/orchestrator/token_math.h"
#include "kesto-core/orchestrator/transcript.h"

namespace kesto::core::orchestrator {

namespace {

using models::FinishReason;
using OutputFailure = CoreError::OutputFailure;

std::string_view verdict_text(language::LanguageVerdict verdict) {
    switch (verdict) {
        case language::LanguageVerdict::Mismatch:
            return "mismatched";
        case language::LanguageVerdict::NoMismatch:
            return "matched";
        default:
            return "indeterminate";
    }
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

}  // namespace

void TurnContext::info(std::string message, std::vector<LogField> fields) const {
    if (!log) return;
    LogEvent event;
    event.level = LogLevel::Info;
    event.target = std::string(kTurnLogTarget);
    event.message = std::move(message);
    event.fields = std::move(fields);
    log(event);
}

void send_warning(RunEventEmitter& events, std::string code, std::optional<std::string> message,
                  std::optional<nlohmann::json> context) {
    nlohmann::json::object_t payload;
    payload["code"] = std::move(code);
    if (message) payload["message"] = std::move(*message);
    if (context) payload["context"] = std::move(*context);
    events::send_run_event(events, "warning", std::move(payload));
}

std::string_view reason_text(FinalizationReason reason) noexcept {
    switch (reason) {
        case FinalizationReason::WallTimeHeadroom:
            return "wallTimeHeadroom";
        case FinalizationReason::InputBudgetHeadroom:
            return "inputBudgetHeadroom";
        case FinalizationReason::ModelTurnLimit:
            return "modelTurnLimit";
        case FinalizationReason::Stalled:
            return "stalled";
        case FinalizationReason::Capacity:
            return "capacity";
        case FinalizationReason::OutputTruncation:
            return "outputTruncation";
        case FinalizationReason::ToolFreeFallback:
            return "toolFreeFallback";
        case FinalizationReason::RetryAdmission:
            return "retryAdmission";
    }
    return "capacity";
}

TurnOutcome TurnOutcome::failure(CoreError error) {
    TurnOutcome outcome;
    outcome.kind = Kind::Error;
    outcome.error = std::move(error);
    return outcome;
}

CoreError budget_exhausted(std::string resource, std::uint64_t used, std::uint64_t limit) {
    CoreError error;
    error.kind = CoreError::Kind::BudgetExhausted;
    error.reason = std::move(resource);
    error.used = used;
    error.limit = limit;
    return error;
}

std::optional<TurnOutcome> ModelTurnRuntime::reject_finalization_tool_response(
    const TurnContext& context, RunRepairs& repairs, std::uint32_t model_turn_index,
    std::uint64_t requested_calls, bool tools_open, bool tool_definitions_included) {
    const std::uint64_t n = std::uint64_t{model_turn_index} + 1;
    if (tools_open || !tool_definitions_included || n >= context.budget().max_model_turns) {
        return std::nullopt;
    }
    repairs.tool_free_fallbacks = token_math::add(repairs.tool_free_fallbacks, 1);
    context.info("finalization response requested tools; retrying without tool definitions",
                 {{"category", std::string("model_turn")},
                  {"session_id", context.params.session_id},
                  {"run_id", context.params.run_id},
                  {"model_turn", n},
                  {"tool_calls", requested_calls}});
    TurnOutcome outcome;
    outcome.kind = TurnOutcome::Kind::Continue;
    outcome.tool_free_fallback = true;
    return outcome;
}

TurnOutcome ModelTurnRuntime::classify(const TurnContext& context, const TurnClassification& turn,
                                       RunRepairs& repairs, std::vector<TranscriptTurn>& steps,
                                       std::optional<std::string>& result_repair_text) {
    const auto& result = turn.result;
    const std::uint32_t n = turn.model_turn;
    const std::uint64_t max_turns = context.budget().max_model_turns;
    const bool has_calls = !result.tool_calls.empty();
    const bool malformed = result.malformed_tool_calls > 0;
    const FinishReason finish = result.finish_reason;
    const std::uint64_t requested =
        token_math::add(result.tool_calls.size(), result.malformed_tool_calls);
    const auto fallback_or = [&](std::string message) {
        if (auto fallback = reject_finalization_tool_response(context, repairs, n == 0 ? 0 : n - 1,
                                                              requested, turn.tools_open,
                                                              turn.tool_definitions_included)) {
            return std::move(*fallback);
        }
        return TurnOutcome::failure(
            CoreError::final_result(OutputFailure::Invalid, std::move(message)));
    };

    TurnOutcome outcome;
    if (malformed || (finish == FinishReason::Length && has_calls)) {
        if (finish == FinishReason::Length) repairs.output_truncation_detected = true;
        if (turn.tools_open && !repairs.repair_used && n < max_turns) {
            repairs.repair_used = true;
            repairs.repair_attempts = token_math::add(repairs.repair_attempts, 1);
            if (malformed) {
                repairs.malformed_call_repairs = token_math::add(repairs.malformed_call_repairs, 1);
            }
            if (finish == FinishReason::Length) {
                repairs.output_truncation_repairs =
                    token_math::add(repairs.output_truncation_repairs, 1);
            }
            send_warning(
                context.events,
                finish == FinishReason::Length ? "outputTruncated" : "malformedToolCallRepair",
                std::string(texts::kMalformedRepair.in(context.language())),
                nlohmann::json{{"modelTurn", n}, {"repairAttempt", 1}});
            result_repair_text = std::string(texts::kToolResponseRepair);
            outcome.kind = TurnOutcome::Kind::Continue;
        } else {
            outcome = fallback_or(
                "provider tool response remained incomplete or malformed after the bounded tool "
                "retry, or tools were already closed");
        }
    } else if (has_calls) {
        if (finish == FinishReason::ContentFilter || finish == FinishReason::Interrupted ||
            finish == FinishReason::Unknown) {
            outcome = TurnOutcome::failure(CoreError::final_result(
                OutputFailure::Invalid,
                "provider tool response ended with an unusable finish reason: " +
                    std::string(models::as_str(finish))));
        } else if (turn.tools_open) {
            outcome.kind = TurnOutcome::Kind::ToolBatch;
        } else {
            outcome =
                fallback_or("the provider emitted a tool call after workspace tools were closed");
        }
    } else if (finish == FinishReason::Length) {
        repairs.output_truncation_detected = true;
        if (repairs.truncation_retry_used || n >= max_turns) {
            outcome = TurnOutcome::failure(CoreError::final_result(
                OutputFailure::Truncated,
                "provider output remained truncated after the bounded final-answer retry"));
        } else {
            repairs.repair_attempts = token_math::add(repairs.repair_attempts, 1);
            repairs.truncation_retry_used = true;
            repairs.output_truncation_repairs =
                token_math::add(repairs.output_truncation_repairs, 1);
            send_warning(context.events, "outputTruncated",
                         std::string(texts::kTruncationRetry.in(context.language())),
                         nlohmann::json{{"modelTurn", n}, {"repairAttempt", 1}});
            steps.push_back(
                transcript::result_repair_step(result.answer, {}, texts::kOutputTruncationRepair));
            outcome.kind = TurnOutcome::Kind::Continue;
            outcome.reason = FinalizationReason::OutputTruncation;
        }
    } else if (finish != FinishReason::Stop) {
        outcome = TurnOutcome::failure(CoreError::final_result(
            OutputFailure::Invalid,
            "provider text response ended with an unusable finish reason: " +
                std::string(models::as_str(finish))));
    } else if (blank(result.answer)) {
        outcome = TurnOutcome::failure(CoreError::final_result(
            OutputFailure::NoAnswerCandidate,
            "the final plain-text response did not contain a usable answer"));
    } else {
        FinalAnswer answer;
        answer.text = result.answer;
        answer.verdict = language::text_language_verdict(result.answer, context.language());
        if (answer.verdict == language::LanguageVerdict::Mismatch) {
            repairs.answer_language_mismatched = true;
        }
        answer.source = turn.tools_open ? "naturalPlainText" : "forcedPlainText";
        answer.model_turn = n;
        answer.finish_reason = finish;
        events::update_live_step(context.events, "model-" + std::to_string(n), "Assistant",
                                 std::string(texts::kAnswerPromoted.in(context.language())),
                                 std::nullopt, LiveStepKind::Model, false, true,
                                 LiveStepState::Completed, n, std::nullopt);
        std::string streamed;
        for (const auto& chunk : turn.content_chunks) streamed += chunk;
        std::vector<std::string> chunks =
            streamed == answer.text ? turn.content_chunks : std::vector<std::string>{answer.text};
        if (turn.tools_open) {
            for (auto& chunk : chunks) {
                if (chunk.empty()) continue;
                events::send_run_event(context.events, "answerDelta",
                                       nlohmann::json::object_t{{"text", std::move(chunk)}});
            }
        } else {
            events::emit_answer_candidate_reset(context.events, n);
            for (auto& chunk : chunks) {
                if (chunk.empty()) continue;
                events::send_run_event(
                    context.events, "answerCandidateDelta",
                    nlohmann::json::object_t{{"modelTurn", n}, {"text", std::move(chunk)}});
            }
        }
        outcome.kind = TurnOutcome::Kind::FinalAnswer;
        outcome.answer = std::move(answer);
    }

    if (!turn.tools_open &&
        (outcome.kind == TurnOutcome::Kind::Error || outcome.kind == TurnOutcome::Kind::Continue)) {
        events::emit_answer_candidate_reset(context.events, n);
    }
    return outcome;
}

void forced_finalization_notice(const TurnContext& context, FinalizationState& finalization,
                                FinalizationReason reason, std::uint64_t model_turn,
                                std::uint64_t input_tokens_used) {
    finalization.force(reason);
    send_warning(context.events, "forcedFinalization",
                 std::string(texts::kNoticeFinalization.in(context.language())),
                 nlohmann::json{{"reason", reason_text(reason)},
                                {"modelTurn", model_turn},
                                {"inputTokensUsed", input_tokens_used},
                                {"inputTokenLimit", context.budget().max_input_tokens}});
}

void stalled_finalization(const TurnContext& context, FinalizationState& finalization,
                          std::uint64_t model_turn) {
    finalization.force(FinalizationReason::Stalled);
    send_warning(
        context.events, "forcedFinalization",
        std::string(texts::kStalledFinalization.in(context.language())),
        nlohmann::json{{"modelTurn", model_turn},
                       {"consecutiveStalledTurns", finalization.consecutive_stalled_turns}});
}

void capacity_finalization(const TurnContext& context, FinalizationState& finalization,
                           std::string code) {
    if (!finalization.capacity_code) finalization.capacity_code = code;
    finalization.force(FinalizationReason::Capacity);
    send_warning(context.events, "contextFinalization",
                 std::string(texts::kContextFinalization.in(context.language())),
                 nlohmann::json{{"reason", std::move(code)}});
}

bool check_wall_time_headroom(const TurnContext& context, FinalizationState& finalization,
                              std::uint64_t elapsed_ms, std::uint64_t model_turns_used) {
    const std::uint64_t wall = context.budget().max_wall_time_ms;
    const std::uint64_t margin =
        std::min<std::uint64_t>(std::max<std::uint64_t>(wall / 10, 1), 5000);
    const std::uint64_t headroom = std::min(
        wall / 2,
        token_math::add(context.params.settings.request_policy.request_timeout_ms, margin));
    if (elapsed_ms < token_math::sub(wall, headroom)) return false;
    finalization.force(FinalizationReason::WallTimeHeadroom);
    finalization.wall_time_trigger = true;
    send_warning(context.events, "forcedFinalization",
                 std::string(texts::kWallTimeFinalization.in(context.language())),
                 nlohmann::json{{"modelTurn", model_turns_used},
                                {"elapsedMs", elapsed_ms},
                                {"wallTimeLimitMs", wall},
                                {"reason", "wallTimeHeadroom"}});
    return true;
}

std::optional<CoreError> convert_turn_error(const TurnContext& context, CoreError error,
                                            FinalizationState& finalization,
                                            std::uint64_t model_turns_used,
                                            std::uint64_t input_tokens_used, bool tools_open,
                                            std::uint64_t elapsed_ms) {
    if (error.kind == CoreError::Kind::BudgetExhausted && error.reason == "inputTokens" &&
        tools_open && error.used < error.limit) {
        forced_finalization_notice(context, finalization, FinalizationReason::RetryAdmission,
                                   token_math::add(model_turns_used, 1), input_tokens_used);
        return std::nullopt;
    }
    if (error.kind == CoreError::Kind::Model && error.model && finalization.wall_time_trigger &&
        (error.model->kind() == models::ModelErrorKind::requestTimeout ||
         error.model->kind() == models::ModelErrorKind::streamIdleTimeout)) {
        return budget_exhausted("wallTime", elapsed_ms, context.budget().max_wall_time_ms);
    }
    return error;
}

CoreResult<CompletedRun> RunCompletionRuntime::run(const TurnContext& context,
                                                   const CompletionInputs& in) {
    if (!in.answer) {
        return support::unexpected(budget_exhausted("modelTurns", in.accounting.model_turns,
                                                    context.budget().max_model_turns));
    }
    const FinalAnswer& answer = *in.answer;
    const bool comparison_unread = context.params.scope.find_git_comparison().has_value() &&
                                   in.usage.successful_comparison_calls == 0 &&
                                   !in.comparison_optional;
    const std::uint64_t references = in.collected.items().size();
    if (references > 0 && in.collected.totals().read_calls == 0 && !comparison_unread) {
        send_warning(context.events, "noWorkspaceEvidenceUsed",
                     std::string(texts::kNoWorkspaceEvidence.in(context.language())),
                     nlohmann::json{{"startingContextReferences", references}});
    }
    const bool chinese = context.language() != protocol::ResponseLanguage::En;
    context.info("plain-text final result completed",
                 {{"category", std::string("result")},
                  {"session_id", context.params.session_id},
                  {"run_id", context.params.run_id},
                  {"answer_source", answer.source},
                  {"answer_model_turn", std::uint64_t{answer.model_turn}},
                  {"answer_bytes", std::uint64_t{answer.text.size()}},
                  {"response_language", std::string(chinese ? "zh-Hans" : "en")},
                  {"language_assessment", std::string(verdict_text(answer.verdict))},
                  {"finish_reason", std::string(models::as_str(answer.finish_reason))},
                  {"output_truncation_detected", in.repairs.output_truncation_detected},
                  {"output_truncation_repair_attempts", in.repairs.output_truncation_repairs},
                  {"malformed_tool_calls", in.repairs.malformed_tool_calls}});

    CompletedRun completed;
    if (comparison_unread) {
        const std::string message(texts::kComparisonUnread.in(context.language()));
        send_warning(context.events, "gitComparisonEvidenceUnavailable", message, std::nullopt);
        completed.warnings.push_back(message);
    }
    completed.answer = answer;
    completed.usage = in.accounting.total_usage;
    RunMetricsInput metrics = in.metrics;
    metrics.answer_model_turn = answer.model_turn;
    metrics.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 in.started)
               .count()));
    metrics.answer_source = answer.source;
    metrics.finish_reason = std::string(models::as_str(answer.finish_reason));
    metrics.response_language = context.language();
    metrics.response_language_assessment = std::string(verdict_text(answer.verdict));
    completed.metrics = in.accounting.build_metrics(metrics);
    completed.keep_continuation =
        !in.finalization.wall_time_trigger && !in.finalization.tool_free_fallback;
    return completed;
}

}  // namespace kesto::core::orchestrator
