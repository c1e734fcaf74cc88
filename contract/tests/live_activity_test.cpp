// Live tool activities, their targets and line spans, and the run activity read parameters.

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

json activity(const char* action, json targets = json::array()) {
    return {{"action", action}, {"targets", std::move(targets)}};
}

TEST(LiveToolActivity, RequiredKeysAndTargetCount) {
    EXPECT_TRUE(valid("liveToolActivity", activity("search")));
    EXPECT_FALSE(valid("liveToolActivity", json{{"action", "search"}}));
    EXPECT_FALSE(valid("liveToolActivity", json{{"targets", json::array()}}));

    json targets = json::array();
    for (int i = 0; i < 8; ++i) targets.push_back({{"path", "f" + std::to_string(i)}});
    EXPECT_TRUE(valid("liveToolActivity", activity("read", targets)));
    targets.push_back({{"path", "f8"}});
    EXPECT_FALSE(valid("liveToolActivity", activity("read", targets)));
    // One bad target refuses the whole activity.
    EXPECT_FALSE(valid("liveToolActivity", activity("read", {{{"path", "a"}}, {{"path", 1}}})));
}

TEST(LiveToolActivity, ActionsAreExactLiterals) {
    for (const char* action : {"read", "gitComparisonDiff", "delegate", "other"}) {
        EXPECT_TRUE(valid("liveToolActivity", activity(action))) << action;
        EXPECT_TRUE(valid("liveToolAction", action)) << action;
    }
    for (const char* action : {"Read", "grep", "", "read "}) {
        EXPECT_FALSE(valid("liveToolActivity", activity(action))) << action;
        EXPECT_FALSE(valid("liveToolAction", action)) << action;
    }
}

TEST(LiveToolActivity, OptionalKeys) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"query", scalars(160), true},
        {"query", scalars(161), false},
        {"query", scalars(160, "\xF0\x9F\x98\x80"), true},
        {"query", "", false},
        {"symbol", scalars(161), false},
        {"skill", scalars(80), true},
        {"skill", scalars(81), false},
        {"resultCount", 0, true},
        {"resultCount", -1, false},
        {"resultCount", 2.5, false},
        {"omittedTargetCount", 3.0, true},
        {"failedCount", nullptr, false},
        {"truncated", 1, false},
        {"reused", false, true},
        {"gitCommand", "blame", true},  // no rule ties it to the action
        {"gitCommand", "push", false},
        {"resultUnit", "replacements", true},
        {"resultUnit", "Files", false},
        {"tool", "read", false},
    };
    for (const Case& c : cases) {
        json value = activity("read");
        value[c.key] = c.value;
        EXPECT_EQ(valid("liveToolActivity", value), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(LiveToolTarget, PathSideRevisionAndLines) {
    EXPECT_TRUE(valid("liveToolTarget", json{{"path", ""}}));
    EXPECT_TRUE(valid("liveToolTarget", json{{"path", scalars(1024)}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"path", scalars(1025)}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"path", "a"}, {"side", "left"}}));
    EXPECT_TRUE(valid("liveToolTarget", json{{"path", "a"}, {"side", "head"}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"path", "a"}, {"revision", ""}}));
    EXPECT_TRUE(valid("liveToolTarget", json{{"path", "a"}, {"revision", scalars(64)}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"path", "a"}, {"revision", scalars(65)}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"path", "a"}, {"lines", {{"start", 1}}}}));
    EXPECT_FALSE(valid("liveToolTarget", json{{"side", "base"}}));
}

TEST(LiveToolLineSpan, BoundsWithoutOrdering) {
    EXPECT_TRUE(valid("liveToolLineSpan", json{{"start", 0}, {"end", 1}}));
    EXPECT_FALSE(valid("liveToolLineSpan", json{{"start", 0}, {"end", 0}}));
    EXPECT_TRUE(valid("liveToolLineSpan", json{{"start", 5}, {"end", 2}}));
    EXPECT_FALSE(valid("liveToolLineSpan", json{{"start", -1}, {"end", 2}}));
    EXPECT_FALSE(valid("liveToolLineSpan", json{{"start", 1}, {"end", 2}, {"column", 3}}));
}

TEST(RunActivityReadParams, LanguagesAndIdentifiers) {
    const json params = {
        {"workspaceId", "ws"}, {"sessionId", "s1"}, {"runId", "r1"}, {"language", "zh-Hans"}};
    EXPECT_TRUE(valid("runActivityReadParams", params));

    json changed = params;
    changed["language"] = "EN";
    EXPECT_FALSE(valid("runActivityReadParams", changed));
    changed = params;
    changed.erase("language");
    EXPECT_FALSE(valid("runActivityReadParams", changed));
    changed = params;
    changed["runId"] = scalars(101);
    EXPECT_FALSE(valid("runActivityReadParams", changed));
    changed = params;
    changed["workspaceId"] = scalars(101);
    EXPECT_TRUE(valid("runActivityReadParams", changed));
}

}  // namespace
}  // namespace kesto::contract
