#include <gtest/gtest.h>

#include "kesto-core/run/run_metrics.h"

namespace kesto::core {
namespace {

using models::ModelUsage;

ModelUsage usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output = {}) {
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
    ModelUsage cached = usage(100);
    cached.cache_hit_input_tokens = 60;
    cached.cache_miss_input_tokens = 40;
    ModelUsage cached_small = usage(10);
    cached_small.cache_hit_input_tokens = 1;
    cached_small.cache_miss_input_tokens = 9;
    ModelUsage cached_sum = usage(110);
    cached_sum.cache_hit_input_tokens = 61;
    cached_sum.cache_miss_input_tokens = 49;
    ModelUsage timed = usage(std::nullopt, 10);
    timed.output_duration_ms = 400;
    ModelUsage timed_small = usage(std::nullopt, 5);
    timed_small.output_duration_ms = 100;
    ModelUsage timed_sum = usage(std::nullopt, 15);
    timed_sum.output_duration_ms = 500;
    ModelUsage priced = usage(1);
    priced.cost = 0.5;
    ModelUsage priced_other = usage(std::nullopt, 2);
    priced_other.cost = 0.25;
    ModelUsage priced_sum = usage(1, 2);
    priced_sum.cost = 0.75;
    ModelUsage cost_only;
    cost_only.cost = 0.125;
    ModelUsage full = cached;
    full.output_tokens = 7;
    full.output_duration_ms = 30;
    full.cost = 0.01;
    ModelUsage with_context = usage(5);
    with_context.context = models::ContextUsage{1, 2, 3};
    ModelUsage with_context_sum = usage(105);
    with_context_sum.context = models::ContextUsage{1, 2, 3};
    const std::vector<Case> cases = {
        {"cache pair lost to a record without it", cached, usage(50), usage(150)},
        {"cache pairs summed", cached, cached_small, cached_sum},
        {"into empty copies everything", ModelUsage{}, full, full},
        {"duration lost to a record without it", timed, usage(std::nullopt, 5),
         usage(std::nullopt, 15)},
        {"durations summed", timed, timed_small, timed_sum},
        {"cost lost to tokens without cost", priced, usage(std::nullopt, 2), usage(1, 2)},
        {"costs summed", priced, priced_other, priced_sum},
        {"cost kept when the source brings no tokens", priced, ModelUsage{}, priced},
        {"cost taken when into had no tokens", ModelUsage{}, cost_only, cost_only},
        {"context of into kept", with_context, usage(100), with_context_sum},
        {"saturates", usage(UINT64_MAX - 1), usage(5), usage(UINT64_MAX)},
    };
    for (const auto& c : cases) {
        ModelUsage into = c.into;
        run_metrics::merge_usage(into, c.from);
        EXPECT_EQ(into, c.expected) << c.name << ": " << models::describe(into);
    }
}

TEST(RunAccounting, CountsReportedOrEstimatedInput) {
    RunAccounting accounting;
    ModelUsage reported = usage(100, 10);
    reported.cache_hit_input_tokens = 30;
    reported.cache_miss_input_tokens = 70;
    EXPECT_EQ(accounting.account_agent_result(reported, 999), 100u);
    ModelUsage unreported = usage(std::nullopt, 5);
    unreported.cache_hit_input_tokens = 1;
    unreported.cache_miss_input_tokens = 2;
    EXPECT_EQ(accounting.account_agent_result(unreported, 40), 40u);

    EXPECT_EQ(accounting.model_turns, 2u);
    EXPECT_EQ(accounting.agent_turns, 2u);
    EXPECT_EQ(accounting.input_tokens_used, 140u);
    EXPECT_EQ(accounting.reported_input_attempts, 1u);
    EXPECT_EQ(accounting.estimated_input_attempts, 1u);
    EXPECT_EQ(accounting.last_reported_input, std::nullopt);
    EXPECT_EQ(accounting.agent_usage, usage(140, 15));
    EXPECT_EQ(accounting.total_usage, usage(140, 15));
}

TEST(RunAccounting, CompactionAttemptsWithEstimatesCarryTheGivenInput) {
    RunAccounting accounting;
    ModelUsage reported = usage(300, 20);
    reported.cache_hit_input_tokens = 100;
    reported.cache_miss_input_tokens = 200;
    accounting.account_compaction_attempt(reported, 300, 0, 1, 1);
    accounting.account_compaction_attempt(usage(std::nullopt, 4), 50, 1, 3, 1);
    EXPECT_EQ(accounting.model_turns, 4u);
    EXPECT_EQ(accounting.compaction_turns, 4u);
    EXPECT_EQ(accounting.compaction_attempts, 2u);
    EXPECT_EQ(accounting.compaction_input_tokens, 350u);
    EXPECT_EQ(accounting.input_tokens_used, 350u);
    EXPECT_EQ(accounting.estimated_input_attempts, 1u);
    EXPECT_EQ(accounting.reported_input_attempts, 3u);
    EXPECT_EQ(accounting.compaction_usage, usage(350, 24));
    EXPECT_EQ(accounting.total_usage, usage(350, 24));
    EXPECT_EQ(accounting.agent_usage, ModelUsage{});
}

}  // namespace
}  // namespace kesto::core
