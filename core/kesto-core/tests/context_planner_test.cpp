#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "kesto-core/context/context_planner.h"

namespace kesto::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ContextPlanner, CapacitySplitsTheWindow) {
    struct Case {
        std::uint64_t window;
        ContextCapacity expected;
    };
    const Case cases[] = {
        {128'000, {16'000, 112'000, 2'240, 109'760, 98'784, 60'368}},
        {200'000, {16'384, 183'616, 3'672, 179'944, 161'950, 98'969}},
        {8'000, {1'024, 6'976, 2'048, 4'928, 4'436, 2'710}},
        {0, {1'024, 0, 2'048, 0, 0, 0}},
        {8'192, {1'024, 7'168, 2'048, 5'120, 4'608, 2'816}},
        {131'072, {16'384, 114'688, 2'293, 112'395, 101'156, 61'817}},
        // I = 102,400 gives exactly the lower margin; I = 819,200 exactly the upper one.
        {117'028, {14'628, 102'400, 2'048, 100'352, 90'317, 55'193}},
        {835'584, {16'384, 819'200, 16'384, 802'816, 722'535, 441'548}},
        {10'000'000, {16'384, 9'983'616, 16'384, 9'967'232, 8'970'509, 5'481'977}},
        // Products saturate before dividing.
        {kMax, {16'384, kMax - 16'384, 16'384, kMax - 32'768, kMax / 10 + 1, kMax / 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(context_capacity(c.window), c.expected);
    }
    // U = 1: the trigger rounds up, the target down.
    const ContextCapacity one = context_capacity(1'024 + 2'048 + 1);
    EXPECT_EQ(one.usable_input, 1u);
    EXPECT_EQ(one.compaction_trigger, 1u);
    EXPECT_EQ(one.compaction_target, 0u);
}

TEST(ContextPlanner, RecoveryTrustsOnlyAPlausibleReportedLimit) {
    struct Case {
        const char* name;
        std::uint64_t configured;
        std::uint64_t window;
        std::optional<std::uint64_t> limit;
        std::uint64_t requested;
        ContextLimitRecovery expected;
    };
    const Case cases[] = {
        {"limit below 95%", 200'000, 200'000, 150'000, 210'000, {true, 150'000, true}},
        {"window shrinks at least 5%", 200'000, 200'000, 199'000, 210'000, {true, 190'000, true}},
        {"limit 4,095 is ignored", 200'000, 200'000, 4'095, 150'000, {true, 100'000, false}},
        {"limit above configured", 200'000, 200'000, 250'000, 150'000, {true, 100'000, false}},
        {"80% of the request", 200'000, 200'000, std::nullopt, 100'000, {true, 80'000, false}},
        {"never below 4,096", 8'000, 8'000, std::nullopt, 1'000, {true, 4'096, false}},
        {"already at the floor", 4'096, 4'096, std::nullopt, 1'000, {false, 4'096, false}},
        {"saturating product", 200'000, 200'000, std::nullopt, kMax, {true, 100'000, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPlanner planner = ContextPlanner::for_window(c.configured);
        planner.effective_window = c.window;
        EXPECT_EQ(planner.recover_context_limit(c.limit, c.requested), c.expected);
        EXPECT_EQ(planner.effective_window, c.expected.lowered ? c.expected.window : c.window);
        EXPECT_EQ(planner.recoveries, c.expected.lowered ? 1u : 0u);
        EXPECT_EQ(planner.window_lowered, c.expected.lowered);
    }
}

TEST(ContextPlanner, TheFourthRecoveryChangesNothing) {
    ContextPlanner planner = ContextPlanner::for_window(1'000'000);
    std::uint64_t window = planner.effective_window;
    for (int i = 1; i <= 3; ++i) {
        const auto recovery = planner.recover_context_limit(std::nullopt, 10'000'000);
        EXPECT_TRUE(recovery.lowered);
        EXPECT_EQ(recovery.window, window / 2);
        window /= 2;
        EXPECT_EQ(planner.recoveries, static_cast<std::uint64_t>(i));
    }
    const auto fourth = planner.recover_context_limit(std::nullopt, 10'000'000);
    EXPECT_FALSE(fourth.lowered);
    EXPECT_EQ(fourth.window, window);
    EXPECT_EQ(planner.effective_window, window);
    EXPECT_EQ(planner.recoveries, 3u);
}

TEST(ContextPlanner, APlannerStartsAtItsConfiguredWindowAndNeverBelowTheFloor) {
    EXPECT_EQ(ContextPlanner::for_window(128'000).effective_window, 128'000u);
    const ContextPlanner small = ContextPlanner::for_window(1'000);
    EXPECT_EQ(small.configured_window, 1'000u);
    EXPECT_EQ(small.effective_window, 4'096u);
    EXPECT_EQ(small.output_reserve(), 1'024u);
    EXPECT_STREQ(compaction_trigger_name(CompactionTrigger::ProviderRejected), "providerRejected");
}

}  // namespace
}  // namespace kesto::core
