// "agent/event" notifications: the parameters with their per-type rules, the budget object and
// the event type list.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;

json event(const char* type) {
    return {{"sessionId", "s1"},
            {"runId", "r1"},
            {"sequence", 1},
            {"timestamp", "2024-05-01T10:00:00Z"},
            {"type", type}};
}

json plan() {
    return json::array({{{"step", "a"}, {"status", "completed"}},
                        {{"step", "b"}, {"status", "inProgress"}},
                        {{"step", "c"}, {"status", "pending"}}});
}

bool params_valid(const json& params) {
    return KAPContract::validate_agent_event_params(params);
}

TEST(AgentEventParams, ParamsMustBeAnObjectWithTheEnvelopeKeys) {
    EXPECT_TRUE(params_valid(event("status")));
    EXPECT_FALSE(params_valid(json::object()));
    EXPECT_FALSE(params_valid(json::array()));
    EXPECT_FALSE(params_valid(json("status")));
    EXPECT_FALSE(params_valid(json(nullptr)));
    for (const char* key : {"sessionId", "runId", "sequence", "timestamp", "type"}) {
        json params = event("status");
        params.erase(key);
        EXPECT_FALSE(params_valid(params)) << key;
    }
}

TEST(AgentEventParams, IsOpenAndChecksPerTypeKeysOnlyForTheirType) {
    json params = event("status");
    params["anything"] = json::array({1, "x"});
    EXPECT_TRUE(params_valid(params));
    params["step"] = 42;  // the step rule belongs to liveStep only
    EXPECT_TRUE(params_valid(params));
    EXPECT_FALSE(params_valid(event("liveStep")));
}

TEST(AgentEventParams, EnvelopeKeyRules) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"sequence", 0, false},
        {"sequence", -1, false},
        {"sequence", 2.5, false},
        {"sequence", "1", false},
        {"sequence", true, false},
        {"sequence", 1.0, true},
        {"sequence", std::numeric_limits<std::uint64_t>::max(), true},
        {"timestamp", "not a date", true},  // its text is not examined
        {"timestamp", 17, false},
        {"sessionId", "..", false},
        {"runId", std::string(101, 'r'), false},
        {"type", "AsideCancelled", false},
        {"type", "aside", false},
        {"type", "liveStep ", false},
        {"usage", json::object(), true},
        {"usage", {{"inputTokens", -1}}, false},
    };
    for (const Case& c : cases) {
        json params = event("warning");
        params[c.key] = c.value;
        EXPECT_EQ(params_valid(params), c.accepted) << c.key << " " << c.value.dump();
    }
}

TEST(AgentEventParams, PerTypeRequirements) {
    struct Case {
        const char* what;
        const char* type;
        json extra;
        bool accepted;
    };
    const json step = {{"id", "s"},           {"timestamp", "2024-05-01T10:00:00Z"},
                       {"kind", "model"},     {"state", "info"},
                       {"title", "Thinking"}, {"modelTurn", 1}};
    const json progress = {{"id", "a"},
                           {"question", "q"},
                           {"state", "queued"},
                           {"elapsedMs", 0},
                           {"modelTurns", 0},
                           {"toolCalls", 0},
                           {"lastActivityAt", "2024-05-01T10:00:00Z"}};
    const Case cases[] = {
        {"live step", "liveStep", {{"step", step}}, true},
        {"live step with a bad step", "liveStep", {{"step", {{"id", "s"}}}}, false},
        {"subagent progress", "subagentProgress", {{"subagent", progress}}, true},
        {"subagent progress without subagent", "subagentProgress", json::object(), false},
        {"plan", "planUpdated", {{"modelTurn", 2}, {"plan", plan()}}, true},
        {"plan without model turn", "planUpdated", {{"plan", plan()}}, false},
        {"plan of two items",
         "planUpdated",
         {{"modelTurn", 2}, {"plan", json::array({plan()[0], plan()[1]})}},
         false},
        {"candidate reset", "answerCandidateReset", {{"modelTurn", 3}}, true},
        {"candidate reset at turn 0", "answerCandidateReset", {{"modelTurn", 0}}, false},
        {"candidate delta", "answerCandidateDelta", {{"modelTurn", 1}, {"text", " "}}, true},
        {"empty candidate delta", "answerCandidateDelta", {{"modelTurn", 1}, {"text", ""}}, false},
        {"usage", "usage", {{"usage", {{"inputTokens", 5}}}}, true},
        {"usage without usage", "usage", json::object(), false},
        {"warning with bad usage", "warning", {{"usage", {{"cost", -1}}}}, false},
        {"change", "workspaceChanged", {{"path", "a.txt"}, {"operation", "create"}}, true},
        {"change of an empty path",
         "workspaceChanged",
         {{"path", ""}, {"operation", "create"}},
         false},
        {"change of a long path",
         "workspaceChanged",
         {{"path", std::string(4097, 'p')}, {"operation", "update"}},
         false},
        {"change of another operation",
         "workspaceChanged",
         {{"path", "a"}, {"operation", "Delete"}},
         false},
        {"change without operation", "workspaceChanged", {{"path", "a"}}, false},
        {"answer delta with no text", "answerDelta", json::object(), true},
    };
    for (const Case& c : cases) {
        json params = event(c.type);
        params.update(c.extra);
        EXPECT_EQ(params_valid(params), c.accepted) << c.what;
    }

    std::string wide;
    for (int i = 0; i < 4096; ++i) wide += "\xF0\x9F\x98\x80";
    json params = event("workspaceChanged");
    params.update(json{{"path", wide}, {"operation", "delete"}});
    EXPECT_TRUE(params_valid(params));
}

TEST(AgentEventParams, BudgetForEveryType) {
    const auto with_budget = [](json budget) {
        json params = event("budgetExhausted");
        params["budget"] = std::move(budget);
        return params;
    };
    EXPECT_TRUE(params_valid(with_budget({{"reason", "wallTime"}, {"used", 0}, {"limit", 0}})));
    EXPECT_FALSE(params_valid(with_budget({{"reason", "wallTime"}, {"used", -1}, {"limit", 0}})));
    EXPECT_FALSE(params_valid(with_budget({{"reason", "wallTime"}, {"used", 0}, {"limit", 1.5}})));
    EXPECT_FALSE(params_valid(
        with_budget({{"reason", "wallTime"}, {"used", 0}, {"limit", 0}, {"extra", 0}})));
    EXPECT_FALSE(params_valid(with_budget({{"reason", "tokens"}, {"used", 0}, {"limit", 0}})));
    EXPECT_FALSE(params_valid(with_budget(nullptr)));
}

TEST(AgentEventTypes, EighteenExactNames) {
    const char* known[] = {"status",
                           "liveStep",
                           "subagentProgress",
                           "planUpdated",
                           "answerCandidateReset",
                           "answerCandidateDelta",
                           "answerDelta",
                           "usage",
                           "warning",
                           "workspaceChanged",
                           "completed",
                           "failed",
                           "cancelled",
                           "budgetExhausted",
                           "asideStarted",
                           "asideCompleted",
                           "asideFailed",
                           "asideCancelled"};
    for (const char* type : known)
        EXPECT_TRUE(KAPContract::is_known_agent_event_type(type)) << type;
    for (const char* type : {"AsideCancelled", "aside_cancelled", "", "aside", "progress"}) {
        EXPECT_FALSE(KAPContract::is_known_agent_event_type(type)) << type;
    }
}

TEST(AgentEventNotification, ClosedEnvelope) {
    const json notification = {
        {"jsonrpc", "2.0"}, {"method", "agent/event"}, {"params", event("status")}};
    EXPECT_TRUE(KAPContract::validate(notification, "agentEventNotification"));
    EXPECT_TRUE(KAPContract::validate(notification));

    json changed = notification;
    changed["id"] = "e1";
    EXPECT_FALSE(KAPContract::validate(changed, "agentEventNotification"));
    EXPECT_FALSE(KAPContract::validate(changed));
    changed = notification;
    changed["jsonrpc"] = "2.1";
    EXPECT_FALSE(KAPContract::validate(changed, "agentEventNotification"));
    changed = notification;
    changed["method"] = "session/event";
    EXPECT_FALSE(KAPContract::validate(changed, "agentEventNotification"));
    changed = notification;
    changed["params"]["type"] = "unknownType";
    EXPECT_FALSE(KAPContract::validate(changed, "agentEventNotification"));
}

}  // namespace
}  // namespace kesto::contract
