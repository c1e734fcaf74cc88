#include <gtest/gtest.h>

#include "kesto-core/run/run_metrics.h"

namespace kesto::core {
namespace {

using models::ModelUsage;

ModelUsage metrics_usage(std::optional<std::uint64_t> input,
                         std::optional<std::uint64_t> output = {}) {
    ModelUsage u;
    u.input_tokens = input;
    u.output_tokens = output;
    return u;
}

TEST(MergeUsage, KeepsADetailOnlyWhileEveryContributorBroughtIt) {
    struct Case {
        const char* name;
        ModelUsage into;
        ModelUsage from;
        ModelUsage expected;
    };
    ModelUsage cached = metrics_usage(100);
    cached.cache_hit_input_tokens = 60;
    cached.cache_miss_input_tokens = 40;
    ModelUsage cached_small = metrics_usage(10);
    cached_small.cache_hit_input_tokens = 1;
    cached_small.cache_miss_input_tokens = 9;
    ModelUsage cached_sum = metrics_usage(110);
    cached_sum.cache_hit_input_tokens = 61;
    cached_sum.cache_miss_input_tokens = 49;
    ModelUsage timed = metrics_usage(std::nullopt, 10);
    timed.output_duration_ms = 400;
    ModelUsage timed_small = metrics_usage(std::nullopt, 5);
    timed_small.output_duration_ms = 100;
    ModelUsage timed_sum = metrics_usage(std::nullopt, 15);
    timed_sum.output_duration_ms = 500;
    ModelUsage priced = metrics_usage(1);
    priced.cost = 0.5;
    ModelUsage priced_other = metrics_usage(std::nullopt, 2);
    priced_other.cost = 0.25;
    ModelUsage priced_sum = metrics_usage(1, 2);
    priced_sum.cost = 0.75;
    ModelUsage cost_only;
    cost_only.cost = 0.125;
    ModelUsage full = cached;
    full.output_tokens = 7;
    full.output_duration_ms = 30;
    full.cost = 0.01;
    ModelUsage with_context = metrics_usage(5);
    with_context.context = models::ContextUsage{1, 2, 3};
    ModelUsage with_context_sum = metrics_usage(105);
    with_context_sum.context = models::ContextUsage{1, 2, 3};
    const std::vector<Case> cases = {
        {"cache pair lost to a record without it", cached, metrics_usage(50), metrics_usage(150)},
        {"cache pairs summed", cached, cached_small, cached_sum},
        {"into empty copies everything", ModelUsage{}, full, full},
        {"duration lost to a record without it", timed, metrics_usage(std::nullopt, 5),
         metrics_usage(std::nullopt, 15)},
        {"durations summed", timed, timed_small, timed_sum},
        {"cost lost to tokens without cost", priced, metrics_usage(std::nullopt, 2),
         metrics_usage(1, 2)},
        {"costs summed", priced, priced_other, priced_sum},
        {"cost kept when the source brings no tokens", priced, ModelUsage{}, priced},
        {"cost taken when into had no tokens", ModelUsage{}, cost_only, cost_only},
        {"context of into kept", with_context, metrics_usage(100), with_context_sum},
        {"saturates", metrics_usage(UINT64_MAX - 1), metrics_usage(5), metrics_usage(UINT64_MAX)},
    };
    for (const auto& c : cases) {
        ModelUsage into = c.into;
        run_metrics::merge_usage(into, c.from);
        EXPECT_EQ(into, c.expected) << c.name << ": " << models::describe(into);
    }
}

TEST(RunAccounting, CountsReportedOrEstimatedInput) {
    RunAccounting accounting;
    ModelUsage reported = metrics_usage(100, 10);
    reported.cache_hit_input_tokens = 30;
    reported.cache_miss_input_tokens = 70;
    EXPECT_EQ(accounting.account_agent_result(reported, 999), 100u);
    ModelUsage unreported = metrics_usage(std::nullopt, 5);
    unreported.cache_hit_input_tokens = 1;
    unreported.cache_miss_input_tokens = 2;
    EXPECT_EQ(accounting.account_agent_result(unreported, 40), 40u);

    EXPECT_EQ(accounting.model_turns, 2u);
    EXPECT_EQ(accounting.agent_turns, 2u);
    EXPECT_EQ(accounting.input_tokens_used, 140u);
    EXPECT_EQ(accounting.reported_input_attempts, 1u);
    EXPECT_EQ(accounting.estimated_input_attempts, 1u);
    EXPECT_EQ(accounting.last_reported_input, std::nullopt);
    EXPECT_EQ(accounting.agent_usage, metrics_usage(140, 15));
    EXPECT_EQ(accounting.total_usage, metrics_usage(140, 15));
}

TEST(RunAccounting, CompactionAttemptsWithEstimatesCarryTheGivenInput) {
    RunAccounting accounting;
    ModelUsage reported = metrics_usage(300, 20);
    reported.cache_hit_input_tokens = 100;
    reported.cache_miss_input_tokens = 200;
    accounting.account_compaction_attempt(reported, 300, 0, 1, 1);
    accounting.account_compaction_attempt(metrics_usage(std::nullopt, 4), 50, 1, 3, 1);
    EXPECT_EQ(accounting.model_turns, 4u);
    EXPECT_EQ(accounting.compaction_turns, 4u);
    EXPECT_EQ(accounting.compaction_attempts, 2u);
    EXPECT_EQ(accounting.compaction_input_tokens, 350u);
    EXPECT_EQ(accounting.input_tokens_used, 350u);
    EXPECT_EQ(accounting.estimated_input_attempts, 1u);
    EXPECT_EQ(accounting.reported_input_attempts, 3u);
    EXPECT_EQ(accounting.compaction_usage, metrics_usage(350, 24));
    EXPECT_EQ(accounting.total_usage, metrics_usage(350, 24));
    EXPECT_EQ(accounting.agent_usage, ModelUsage{});
}

TEST(RunMetrics, UsageSourceFollowsWhatTheProviderReported) {
    struct Case {
        std::vector<std::optional<std::uint64_t>> inputs;
        const char* source;
    };
    const Case cases[] = {
        {{100, 200}, "actual"},
        {{std::nullopt}, "estimated"},
        {{100, std::nullopt}, "mixed"},
    };
    for (const Case& c : cases) {
        RunAccounting accounting;
        for (const auto& input : c.inputs)
            accounting.account_agent_result(metrics_usage(input, 5), 50);
        const nlohmann::json metrics = accounting.build_metrics(RunMetricsInput{});
        EXPECT_EQ(metrics["usageSource"], c.source);
        EXPECT_EQ(metrics["providerUsageMissingTurns"], accounting.estimated_input_attempts);
        EXPECT_EQ(metrics["providerActualUsageTurns"], accounting.reported_input_attempts);
    }
}

TEST(RunMetrics, TheTerminalObjectIsFlatAndComplete) {
    RunAccounting accounting;
    accounting.account_agent_result(metrics_usage(800, 20), 1'000);
    accounting.account_compaction_attempt(metrics_usage(300, 10), 300, 0, 1, 1);
    accounting.estimator_raw_tokens = 1'000;
    accounting.count_checkpoint_rejection("wrongTool");
    accounting.count_checkpoint_rejection("invalidJson");
    accounting.count_checkpoint_rejection("invalidJson");
    accounting.note_context_limit(90'000, true, true);
    RunMetricsInput input;
    input.answer_model_turn = 2;
    input.elapsed_ms = 1'234;
    input.tool_calls = 3;
    input.response_language = protocol::ResponseLanguage::ZhHans;
    input.response_language_assessment = "mismatched";
    input.evidence_contract = {runtime::GitTarget::LocalHistory,
                               runtime::EvidenceContractReason::QueryLocalHistory};
    input.loaded_skill_ids = {"review"};
    input.finalization_reason = "wallTime";
    const nlohmann::json m = accounting.build_metrics(input);

    EXPECT_TRUE(m["exploration"].is_null());
    EXPECT_TRUE(m["pricingConfigured"].is_null());
    EXPECT_EQ(m["modelTurns"], 2);
    EXPECT_EQ(m["agentTurns"], 1);
    EXPECT_EQ(m["compactionTurns"], 1);
    EXPECT_EQ(m["durationMs"], 1'234);
    EXPECT_EQ(m["answerModelTurn"], 2);
    EXPECT_EQ(m["answerPreferenceVersion"], "10");
    EXPECT_EQ(m["answerEvidenceDepth"], "balanced");
    EXPECT_EQ(m["evidenceContractVersion"], "3");
    EXPECT_EQ(m["evidenceContract"], "gitChange");
    EXPECT_EQ(m["gitChangeTarget"], "localHistory");
    EXPECT_EQ(m["evidenceContractReason"], "queryLocalHistory");
    EXPECT_EQ(m["agentInputTokens"], 800);
    EXPECT_EQ(m["compactionInputTokens"], 300);
    EXPECT_TRUE(m["agentCost"].is_null());
    EXPECT_EQ(m["checkpointToolMisuseCount"], 1);
    EXPECT_EQ(m["checkpointDraftInvalidCount"], 2);
    EXPECT_EQ(m["checkpointValidationErrorCodes"],
              (nlohmann::json{{"invalidJson", 2}, {"wrongTool", 1}}));
    EXPECT_EQ(m["contextRecoveryStrategy"], "providerHint");
    EXPECT_EQ(m["providerLimitHintTokens"], 90'000);
    EXPECT_EQ(m["contextLimitRecoveryAttempts"], 1);
    EXPECT_EQ(m["estimatorRevision"], "o200k-base-continuation-v6");
    EXPECT_EQ(m["providerActualInputTokens"], 800);
    EXPECT_DOUBLE_EQ(m["estimatorErrorRatio"].get<double>(), 0.8);
    EXPECT_EQ(m["responseLanguage"], "zh-Hans");
    EXPECT_EQ(m["responseLanguageMismatchDetected"], true);
    EXPECT_EQ(m["estimatedNetInputSavingsAfterCompaction"], -300);
    EXPECT_EQ(m["finalizationReason"], "wallTime");
    EXPECT_EQ(m["loadedSkillIds"], nlohmann::json::array({"review"}));
    // Every member the run record names, each a plain member of one flat object.
    const char* names[] = {"exploration",
                           "pricingConfigured",
                           "costComplete",
                           "unknownCostAttempts",
                           "inputHeadroom",
                           "modelTurns",
                           "toolCalls",
                           "readBytes",
                           "inlineContextBytes",
                           "searchBytes",
                           "durationMs",
                           "uniqueDocumentsRead",
                           "reusedDocumentReads",
                           "fileSearchCalls",
                           "batchReadCalls",
                           "startingContextReferences",
                           "startingContextReads",
                           "startingContextIncluded",
                           "modelVisibleDocumentsOmitted",
                           "sessionContextRevision",
                           "resultRepairAttempts",
                           "malformedToolRepairAttempts",
                           "finalizationToolCallRejections",
                           "repeatedToolResults",
                           "consecutiveStalledTurns",
                           "outputTruncationDetected",
                           "outputTruncationRepairAttempts",
                           "malformedToolCalls",
                           "finishReason",
                           "skillCatalogVersion",
                           "loadedSkillIds",
                           "loadedSkillResourceIds",
                           "loadedSkillBytes",
                           "skillLoadCalls",
                           "skillResourceLoadCalls",
                           "repeatedSkillLoads",
                           "forcedFinalization",
                           "finalizationReason",
                           "finalizationToolFreeFallback",
                           "answerSource",
                           "answerModelTurn",
                           "promptVersion",
                           "answerPreferenceVersion",
                           "answerEvidenceDepth",
                           "answerVerbosity",
                           "answerRegister",
                           "answerVisualization",
                           "toolSchemaVersion",
                           "evidenceContractVersion",
                           "evidenceContract",
                           "gitChangeTarget",
                           "evidenceContractReason",
                           "agentTurns",
                           "compactionTurns",
                           "repairTurns",
                           "compactionCount",
                           "compactionRepairCount",
                           "checkpointDraftInvalidCount",
                           "checkpointToolMisuseCount",
                           "semanticFallbackCount",
                           "checkpointValidationErrorCodes",
                           "lastCompactionTrigger",
                           "lastCompactionFallbackReason",
                           "sourceEstimatedTokens",
                           "checkpointEstimatedTokens",
                           "postCompactionEstimatedTokens",
                           "messagesCovered",
                           "messagesRetained",
                           "evidenceReceiptsRetained",
                           "compactionDurationMs",
                           "estimatedAvoidedInputTokens",
                           "estimatedNetInputSavingsAfterCompaction",
                           "inputSavingsEstimated",
                           "compactionInputTokens",
                           "compactionOutputTokens",
                           "compactionCacheHitInputTokens",
                           "compactionCacheMissInputTokens",
                           "compactionCost",
                           "agentInputTokens",
                           "agentOutputTokens",
                           "agentCacheHitInputTokens",
                           "agentCacheMissInputTokens",
                           "agentCost",
                           "configuredContextWindowTokens",
                           "effectiveContextWindowTokens",
                           "providerLimitHintTokens",
                           "contextLimitErrorCount",
                           "contextLimitRecoveryAttempts",
                           "contextRecoveryStrategy",
                           "estimatorRawTokens",
                           "providerActualInputTokens",
                           "estimatorErrorRatio",
                           "estimatorRevision",
                           "providerUsageMissingTurns",
                           "providerActualUsageTurns",
                           "usageSource",
                           "reviewGitAttempts",
                           "reviewDiffAttempts",
                           "reviewReadAttempts",
                           "reviewGitSuccesses",
                           "reviewDiffSuccesses",
                           "reviewReadSuccesses",
                           "responseLanguage",
                           "responseLanguageAssessment",
                           "responseLanguageMismatchDetected"};
    for (const char* name : names) EXPECT_TRUE(m.contains(name)) << name;
    EXPECT_EQ(m.size(), std::size(names));

    // Without a reported input or a raw estimate there is no ratio.
    EXPECT_FALSE(RunAccounting{}.build_metrics({}).contains("estimatorErrorRatio"));
    // The exploration members come from the synchronised object.
    RunAccounting synced;
    synced.exploration = {{"pricingConfigured", true}, {"inputHeadroom", 5}};
    const nlohmann::json s = synced.build_metrics({});
    EXPECT_EQ(s["pricingConfigured"], true);
    EXPECT_EQ(s["inputHeadroom"], 5);
    EXPECT_TRUE(s["costComplete"].is_null());
}

}  // namespace
}  // namespace kesto::core
