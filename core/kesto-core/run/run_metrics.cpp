#include "kesto-core/run/run_metrics.h"

#include <algorithm>
#include <cstdint>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/run/saturating.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::core {

namespace {

using models::ModelUsage;

bool has_cache_pair(const ModelUsage& usage) {
    return usage.cache_hit_input_tokens.has_value() && usage.cache_miss_input_tokens.has_value();
}

std::optional<std::uint64_t> sum_if_both(const std::optional<std::uint64_t>& a,
                                         const std::optional<std::uint64_t>& b) {
    if (a && b) return saturating_add(*a, *b);
    return std::nullopt;
}

}  // namespace

void run_metrics::merge_usage(ModelUsage& into, const ModelUsage& from) {
    const bool into_had_tokens = into.input_tokens || into.output_tokens;
    const bool from_has_tokens = from.input_tokens || from.output_tokens;

    if (into.input_tokens) {
        if (from.input_tokens) {
            const bool complete = has_cache_pair(into) && has_cache_pair(from);
            into.cache_hit_input_tokens =
                complete ? sum_if_both(into.cache_hit_input_tokens, from.cache_hit_input_tokens)
                         : std::nullopt;
            into.cache_miss_input_tokens =
                complete ? sum_if_both(into.cache_miss_input_tokens, from.cache_miss_input_tokens)
                         : std::nullopt;
        } else if (!has_cache_pair(into)) {
            into.cache_hit_input_tokens.reset();
            into.cache_miss_input_tokens.reset();
        }
    } else if (from.input_tokens && has_cache_pair(from)) {
        into.cache_hit_input_tokens = from.cache_hit_input_tokens;
        into.cache_miss_input_tokens = from.cache_miss_input_tokens;
    } else {
        into.cache_hit_input_tokens.reset();
        into.cache_miss_input_tokens.reset();
    }

    if (into.output_tokens) {
        if (from.output_tokens) {
            into.output_duration_ms = sum_if_both(into.output_duration_ms, from.output_duration_ms);
        }
    } else {
        into.output_duration_ms = from.output_tokens ? from.output_duration_ms : std::nullopt;
    }

    const auto add = [](std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
        if (a && b) {
            a = saturating_add(*a, *b);
        } else if (b) {
            a = b;
        }
    };
    add(into.input_tokens, from.input_tokens);
    add(into.output_tokens, from.output_tokens);

    if (into_had_tokens) {
        if (from_has_tokens) {
            into.cost = into.cost && from.cost ? std::optional<double>(*into.cost + *from.cost)
                                               : std::nullopt;
        }
    } else {
        into.cost = from.cost;
    }
}

std::uint64_t RunAccounting::account_agent_result(const ModelUsage& usage, std::uint64_t estimate) {
    model_turns = saturating_add(model_turns, 1);
    agent_turns = saturating_add(agent_turns, 1);
    std::uint64_t input = estimate;
    if (usage.input_tokens) {
        input = *usage.input_tokens;
        reported_input_attempts = saturating_add(reported_input_attempts, 1);
    } else {
        estimated_input_attempts = saturating_add(estimated_input_attempts, 1);
    }
    last_reported_input = usage.input_tokens;
    input_tokens_used = saturating_add(input_tokens_used, input);

    ModelUsage record = usage;
    if (!record.input_tokens) {
        record.input_tokens = estimate;
        record.cache_hit_input_tokens.reset();
        record.cache_miss_input_tokens.reset();
    }
    run_metrics::merge_usage(agent_usage, record);
    run_metrics::merge_usage(total_usage, record);
    return input;
}

void RunAccounting::account_compaction_attempt(const ModelUsage& usage, std::uint64_t input_tokens,
                                               std::uint64_t estimated_attempts,
                                               std::uint64_t attempts,
                                               std::uint64_t compaction_attempts_made) {
    model_turns = saturating_add(model_turns, attempts);
    compaction_turns = saturating_add(compaction_turns, attempts);
    compaction_attempts = saturating_add(compaction_attempts, compaction_attempts_made);
    compaction_input_tokens = saturating_add(compaction_input_tokens, input_tokens);
    input_tokens_used = saturating_add(input_tokens_used, input_tokens);
    estimated_input_attempts = saturating_add(estimated_input_attempts, estimated_attempts);
    reported_input_attempts =
        saturating_add(reported_input_attempts, saturating_sub(attempts, estimated_attempts));

    ModelUsage record = usage;
    if (estimated_attempts != 0) {
        record.input_tokens = input_tokens;
        record.cache_hit_input_tokens.reset();
        record.cache_miss_input_tokens.reset();
    }
    run_metrics::merge_usage(compaction_usage, record);
    run_metrics::merge_usage(total_usage, record);
}

void RunAccounting::count_checkpoint_rejection(std::string_view code) {
    auto& count = checkpoint_validation_error_codes[std::string(code)];
    count = saturating_add(count, 1);
    const bool misuse =
        code == "missingSubmission" || code == "wrongTool" || code == "multipleSubmissions";
    auto& counter = misuse ? checkpoint_tool_misuse_count : checkpoint_draft_invalid_count;
    counter = saturating_add(counter, 1);
}

void RunAccounting::note_context_limit(std::optional<std::uint64_t> reported_limit, bool lowered,
                                       bool used_reported_limit) {
    context_limit_error_count = saturating_add(context_limit_error_count, 1);
    if (reported_limit) provider_limit_hint_tokens = reported_limit;
    if (!lowered) return;
    context_limit_recovery_attempts = saturating_add(context_limit_recovery_attempts, 1);
    context_recovery_strategy = used_reported_limit ? "providerHint" : "exponentialBackoff";
}

namespace {

template <class E>
std::string_view enum_name(E value) {
    return protocol::read::EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json exploration_member(const nlohmann::json& exploration, const char* key) {
    if (!exploration.is_object()) return nullptr;
    const auto it = exploration.find(key);
    return it == exploration.end() ? nlohmann::json(nullptr) : *it;
}

void usage_members(nlohmann::json& out, const char* prefix, const ModelUsage& usage) {
    const std::string p(prefix);
    out[p + "InputTokens"] = optional_value(usage.input_tokens);
    out[p + "OutputTokens"] = optional_value(usage.output_tokens);
    out[p + "CacheHitInputTokens"] = optional_value(usage.cache_hit_input_tokens);
    out[p + "CacheMissInputTokens"] = optional_value(usage.cache_miss_input_tokens);
    out[p + "Cost"] = optional_value(usage.cost);
}

}  // namespace

nlohmann::json RunAccounting::build_metrics(const RunMetricsInput& in) const {
    nlohmann::json m = nlohmann::json::object();
    m["exploration"] = exploration;
    for (const char* key :
         {"pricingConfigured", "costComplete", "unknownCostAttempts", "inputHeadroom"}) {
        m[key] = exploration_member(exploration, key);
    }

    m["modelTurns"] = model_turns;
    m["toolCalls"] = in.tool_calls;
    m["readBytes"] = in.read_bytes;
    m["inlineContextBytes"] = in.inline_context_bytes;
    m["searchBytes"] = in.search_bytes;
    m["durationMs"] = in.elapsed_ms;
    m["uniqueDocumentsRead"] = in.unique_documents_read;
    m["reusedDocumentReads"] = in.reused_document_reads;
    m["fileSearchCalls"] = in.file_search_calls;
    m["batchReadCalls"] = in.batch_read_calls;

    m["startingContextReferences"] = in.starting_context_references;
    m["startingContextReads"] = in.starting_context_reads;
    m["startingContextIncluded"] = in.starting_context_included;
    m["modelVisibleDocumentsOmitted"] = in.model_visible_documents_omitted;
    m["sessionContextRevision"] = optional_value(in.session_context_revision);

    m["resultRepairAttempts"] = in.result_repair_attempts;
    m["malformedToolRepairAttempts"] = in.malformed_tool_repair_attempts;
    m["finalizationToolCallRejections"] = in.finalization_tool_call_rejections;
    m["repeatedToolResults"] = in.repeated_tool_results;
    m["consecutiveStalledTurns"] = in.consecutive_stalled_turns;
    m["outputTruncationDetected"] = in.output_truncation_detected;
    m["outputTruncationRepairAttempts"] = in.output_truncation_repair_attempts;
    m["malformedToolCalls"] = in.malformed_tool_calls;
    m["finishReason"] = optional_value(in.finish_reason);

    m["skillCatalogVersion"] = in.skill_catalog_version;
    m["loadedSkillIds"] = in.loaded_skill_ids;
    m["loadedSkillResourceIds"] = in.loaded_skill_resource_ids;
    m["loadedSkillBytes"] = in.loaded_skill_bytes;
    m["skillLoadCalls"] = in.skill_load_calls;
    m["skillResourceLoadCalls"] = in.skill_resource_load_calls;
    m["repeatedSkillLoads"] = in.repeated_skill_loads;

    m["forcedFinalization"] = in.forced_finalization;
    m["finalizationReason"] = optional_value(in.finalization_reason);
    m["finalizationToolFreeFallback"] = in.finalization_tool_free_fallback;
    m["answerSource"] = in.answer_source;
    m["answerModelTurn"] = in.answer_model_turn;
    m["promptVersion"] = in.prompt_version;
    m["answerPreferenceVersion"] = "10";
    m["answerEvidenceDepth"] = enum_name(in.answer_preferences.evidence_depth);
    m["answerVerbosity"] = enum_name(in.answer_preferences.verbosity);
    m["answerRegister"] = enum_name(in.answer_preferences.answer_register);
    m["answerVisualization"] = enum_name(in.answer_preferences.visualization);
    m["toolSchemaVersion"] = in.tool_schema_version;
    m["evidenceContractVersion"] = runtime::RunEvidenceContract::version;
    m["evidenceContract"] = in.evidence_contract.kind();
    m["gitChangeTarget"] = runtime::git_target_name(in.evidence_contract.target);
    m["evidenceContractReason"] =
        runtime::evidence_contract_reason_name(in.evidence_contract.reason);

    m["agentTurns"] = agent_turns;
    m["compactionTurns"] = compaction_turns;
    m["repairTurns"] = in.repair_turns;

    m["compactionCount"] = compaction_count;
    m["compactionRepairCount"] = compaction_repair_count;
    m["checkpointDraftInvalidCount"] = checkpoint_draft_invalid_count;
    m["checkpointToolMisuseCount"] = checkpoint_tool_misuse_count;
    m["semanticFallbackCount"] = semantic_fallback_count;
    m["checkpointValidationErrorCodes"] = checkpoint_validation_error_codes;
    m["lastCompactionTrigger"] = optional_value(last_compaction_trigger);
    m["lastCompactionFallbackReason"] = optional_value(last_compaction_fallback_reason);
    m["sourceEstimatedTokens"] = source_estimated_tokens;
    m["checkpointEstimatedTokens"] = checkpoint_estimated_tokens;
    m["postCompactionEstimatedTokens"] = post_compaction_estimated_tokens;
    m["messagesCovered"] = messages_covered;
    m["messagesRetained"] = messages_retained;
    m["evidenceReceiptsRetained"] = evidence_receipts_retained;
    m["compactionDurationMs"] = compaction_duration_ms;
    m["estimatedAvoidedInputTokens"] = estimated_avoided_input_tokens;
    // What compaction saved beyond what its checkpoint turns cost; may be negative.
    const std::uint64_t saved = estimated_avoided_input_tokens;
    const std::uint64_t spent = compaction_input_tokens;
    constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(INT64_MAX);
    m["estimatedNetInputSavingsAfterCompaction"] =
        saved >= spent
            ? nlohmann::json(saved - spent)
            : nlohmann::json(-static_cast<std::int64_t>(std::min(spent - saved, kInt64Max)));
    m["inputSavingsEstimated"] = compaction_count > 0;

    usage_members(m, "compaction", compaction_usage);
    usage_members(m, "agent", agent_usage);

    m["configuredContextWindowTokens"] = in.configured_context_window_tokens;
    m["effectiveContextWindowTokens"] = in.effective_context_window_tokens;
    m["providerLimitHintTokens"] = optional_value(provider_limit_hint_tokens);
    m["contextLimitErrorCount"] = context_limit_error_count;
    m["contextLimitRecoveryAttempts"] = context_limit_recovery_attempts;
    m["contextRecoveryStrategy"] = context_recovery_strategy;

    m["estimatorRawTokens"] = estimator_raw_tokens;
    m["providerActualInputTokens"] = optional_value(last_reported_input);
    if (last_reported_input && estimator_raw_tokens != 0) {
        m["estimatorErrorRatio"] =
            static_cast<double>(*last_reported_input) / static_cast<double>(estimator_raw_tokens);
    }
    m["estimatorRevision"] = token_estimator::kEstimatorRevision;
    m["providerUsageMissingTurns"] = estimated_input_attempts;
    m["providerActualUsageTurns"] = reported_input_attempts;
    m["usageSource"] = estimated_input_attempts == 0  ? "actual"
                       : reported_input_attempts == 0 ? "estimated"
                                                      : "mixed";

    m["reviewGitAttempts"] = in.review_git_attempts;
    m["reviewDiffAttempts"] = in.review_diff_attempts;
    m["reviewReadAttempts"] = in.review_read_attempts;
    m["reviewGitSuccesses"] = in.review_git_successes;
    m["reviewDiffSuccesses"] = in.review_diff_successes;
    m["reviewReadSuccesses"] = in.review_read_successes;

    m["responseLanguage"] =
        in.response_language == protocol::ResponseLanguage::ZhHans ? "zh-Hans" : "en";
    m["responseLanguageAssessment"] = in.response_language_assessment;
    m["responseLanguageMismatchDetected"] = in.response_language_assessment == "mismatched";
    return m;
}

}  // namespace kesto::core
