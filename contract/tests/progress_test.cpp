// Live run steps, subagent progress, run plans, model and context usage and recovery advice.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using fixtures::scalars;
using nlohmann::json;
using test_support::valid;

json step(const char* kind) {
    return {{"id", "s1"},         {"timestamp", "2024-05-01T10:00:00Z"},
            {"kind", kind},       {"state", "started"},
            {"title", "Reading"}, {"modelTurn", 1}};
}

const json kActivity = {{"action", "read"}, {"targets", json::array()}};

TEST(LiveRunStep, ModelStepsCarryNoActivity) {
    json model = step("model");
    EXPECT_TRUE(valid("liveRunStep", model));
    model["activity"] = kActivity;
    EXPECT_FALSE(valid("liveRunStep", model));

    json tool = step("tool");
    tool["activity"] = kActivity;
    EXPECT_TRUE(valid("liveRunStep", tool));
    tool["activity"].erase("targets");
    EXPECT_FALSE(valid("liveRunStep", tool));
}

TEST(LiveRunStep, KeyRules) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"title", scalars(240), true},
        {"title", scalars(240, "\xF0\x9F\x98\x80"), true},
        {"title", scalars(241), false},
        {"title", "", false},
        {"id", "", false},
        {"id", scalars(10000), true},
        {"detail", scalars(1200), true},
        {"detail", scalars(1201), false},
        {"detail", "", true},
        {"contentDelta", scalars(65536), true},
        {"contentDelta", scalars(65537), false},
        {"reasoningDelta", scalars(65537), false},
        {"reasoningDelta", "", true},
        {"modelTurn", 0, false},
        {"modelTurn", 1.0, true},
        {"elapsedMs", 0, true},
        {"elapsedMs", -0.0, true},
        {"elapsedMs", -1, false},
        {"contentReset", 1, false},
        {"contentReset", nullptr, false},
        {"state", "running", false},
        {"kind", "Model", false},
        {"timestamp", "2024-05-01 10:00:00", false},
        {"timestamp", "2024-02-30T10:00:00Z", false},
        {"parentId", "s0", false},
    };
    for (const Case& c : cases) {
        json value = step("tool");
        value[c.key] = c.value;
        EXPECT_EQ(valid("liveRunStep", value), c.accepted) << c.key << " " << c.value.dump();
    }
    json value = step("tool");
    value.erase("timestamp");
    EXPECT_FALSE(valid("liveRunStep", value));
}

json subagent() {
    return {{"id", "a1"},
            {"question", "Where is the cache?"},
            {"state", "running"},
            {"elapsedMs", 1200},
            {"lastActivityAt", "2024-05-01T10:00:02.5+02:00"},
            {"modelTurns", 2},
            {"toolCalls", 0}};
}

TEST(SubagentProgress, OptionalKeysAndBounds) {
    EXPECT_TRUE(valid("subagentProgress", subagent()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"reason", "", true},
        {"reason", scalars(120), true},
        {"reason", scalars(121), false},
        {"phase", "summarizing", true},
        {"phase", "running", false},
        {"question", "", false},
        {"startedAt", "2024-05-01T10:00:00Z", true},
        {"startedAt", "yesterday", false},
        {"state", "paused", false},
        {"depth", 1, false},
    };
    for (const Case& c : cases) {
        json value = subagent();
        value[c.key] = c.value;
        EXPECT_EQ(valid("subagentProgress", value), c.accepted) << c.key << " " << c.value.dump();
    }
    json value = subagent();
    value.erase("lastActivityAt");
    EXPECT_FALSE(valid("subagentProgress", value));
}

json progress_plan(std::initializer_list<const char*> statuses) {
    json items = json::array();
    for (const char* status : statuses) items.push_back({{"step", "Look"}, {"status", status}});
    return items;
}

TEST(RunPlan, CountAndAtMostOneInProgress) {
    EXPECT_TRUE(valid("runPlan", progress_plan({"completed", "inProgress", "pending"})));
    EXPECT_TRUE(valid("runPlan", progress_plan({"pending", "pending", "pending"})));
    EXPECT_TRUE(valid("runPlan", progress_plan({"completed", "completed", "completed", "completed",
                                                "completed", "completed"})));
    EXPECT_FALSE(valid("runPlan", progress_plan({"inProgress", "inProgress", "pending"})));
    EXPECT_FALSE(valid("runPlan", progress_plan({"pending", "pending"})));
    EXPECT_FALSE(valid("runPlan", progress_plan({"pending", "pending", "pending", "pending",
                                                 "pending", "pending", "pending"})));
    EXPECT_FALSE(valid("runPlan", json::array()));
    EXPECT_FALSE(valid("runPlan", progress_plan({"pending", "InProgress", "pending"})));
    EXPECT_FALSE(valid("runPlanItem", json{{"step", ""}, {"status", "pending"}}));
    EXPECT_FALSE(valid("runPlanItem", json{{"step", "a"}, {"status", "done"}}));
}

TEST(ModelUsage, EveryKeyOptionalAndClosed) {
    EXPECT_TRUE(valid("modelUsage", json::object()));
    EXPECT_TRUE(valid("modelUsage", json{{"cost", 0.25}}));
    EXPECT_TRUE(valid("modelUsage", json{{"cost", 0}}));
    EXPECT_FALSE(valid("modelUsage", json{{"cost", -0.01}}));
    EXPECT_FALSE(valid("modelUsage", json{{"cost", "0.25"}}));
    EXPECT_FALSE(valid("modelUsage", json{{"inputTokens", 1.5}}));
    EXPECT_FALSE(valid("modelUsage", json{{"inputTokens", nullptr}}));
    EXPECT_FALSE(valid("modelUsage", json{{"inputTokens", 18446744073709551616.0}}));
    EXPECT_TRUE(valid("modelUsage", json{{"outputDurationMs", 1500.0}}));
    EXPECT_FALSE(valid("modelUsage", json{{"totalTokens", 1}}));
    EXPECT_FALSE(valid("modelUsage", json::array()));
}

TEST(ContextUsage, WindowBoundsAndNoRelation) {
    const auto context = [](json used, json window, json threshold) {
        return json{{"usedTokens", used},
                    {"windowTokens", window},
                    {"compactionThresholdTokens", threshold}};
    };
    EXPECT_TRUE(valid("contextUsage", context(1, 4096, 0)));
    EXPECT_TRUE(valid("contextUsage", context(1, 10000000, 10000000)));
    EXPECT_FALSE(valid("contextUsage", context(1, 4095, 0)));
    EXPECT_FALSE(valid("contextUsage", context(1, 10000001, 0)));
    EXPECT_FALSE(valid("contextUsage", context(1, 8192, 10000001)));
    EXPECT_TRUE(valid("contextUsage", context(90000, 8192, 9000)));  // used may exceed the window
    EXPECT_FALSE(valid("modelUsage", json{{"context", context(1, 4095, 0)}}));
    EXPECT_FALSE(
        valid("modelUsage", json{{"context", {{"usedTokens", 1}, {"windowTokens", 8192}}}}));
}

TEST(RuntimeRecovery, ActionsAndProgress) {
    json recovery = {{"resumable", true}, {"durable", false}, {"recommendedAction", "startOver"}};
    EXPECT_TRUE(valid("runtimeRecovery", recovery));
    recovery["progress"] = json::object();
    EXPECT_TRUE(valid("runtimeRecovery", recovery));
    recovery["progress"] = {{"completedToolCalls", -1}};
    EXPECT_FALSE(valid("runtimeRecovery", recovery));
    recovery["progress"] = {{"elapsedMs", 10}, {"modelTurns", 2}, {"completedToolCalls", 3}};
    EXPECT_TRUE(valid("runtimeRecovery", recovery));
    recovery["progress"]["toolCalls"] = 3;
    EXPECT_FALSE(valid("runtimeRecovery", recovery));
    recovery["progress"] = nullptr;
    EXPECT_FALSE(valid("runtimeRecovery", recovery));

    recovery = {{"resumable", "true"}, {"durable", false}, {"recommendedAction", "resume"}};
    EXPECT_FALSE(valid("runtimeRecovery", recovery));
    recovery["resumable"] = true;
    recovery["recommendedAction"] = "Continue";
    EXPECT_FALSE(valid("runtimeRecovery", recovery));
}

}  // namespace
}  // namespace kesto::contract
