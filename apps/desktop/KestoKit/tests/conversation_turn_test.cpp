#include <gtest/gtest.h>

#include "Agent/ConversationTurn.h"

namespace kesto {
namespace {

using nlohmann::json;

json minimalTurn(const char* role = "assistant") {
    return {{"id", "m1"},
            {"role", role},
            {"text", "Hello"},
            {"createdAt", "2026-01-02T03:04:05Z"},
            {"state", "complete"}};
}

TEST(ConversationTurnTest, OptionalMembersDefaultAndNullsReadAsAbsent) {
    const auto turn = ConversationTurn::fromStored(minimalTurn());
    ASSERT_TRUE(turn);
    EXPECT_TRUE(turn->context.empty() && turn->images.empty() && turn->workspaceMutations.empty());
    EXPECT_FALSE(turn->workspaceWriteEnabled);
    EXPECT_FALSE(turn->responseKind || turn->runtimeNotice || turn->runID || turn->usage ||
                 turn->warnings);

    auto nulls = minimalTurn();
    nulls["workspaceWriteEnabled"] = nullptr;
    nulls["context"] = nullptr;
    nulls["warnings"] = json::array();
    nulls["runId"] = "ignored";
    const auto read = ConversationTurn::fromStored(nulls);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->warnings, std::vector<std::string>());
    EXPECT_FALSE(read->runID);
}

TEST(ConversationTurnTest, AnythingMalformedFailsTheTurn) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"state", "partial"},
        {"role", "Assistant"},
        {"createdAt", 5},
        {"responseKind", "human"},
        {"usage", {{"outputDurationMs", -1}}},
        {"runtimeNotice", {{"runId", "R"}}},
        {"context", {{{"type", "set"}, {"workspaceId", "W"}}}},
        {"warnings", {1}},
    };
    for (const auto& [key, bad] : cases) {
        auto turn = minimalTurn();
        turn[key] = bad;
        EXPECT_FALSE(ConversationTurn::fromStored(turn)) << key;
    }
    auto missing = minimalTurn();
    missing.erase("text");
    EXPECT_FALSE(ConversationTurn::fromStored(missing));
}

TEST(ConversationTurnTest, HtmlArtifactsOnlyForModelAnswersWithoutNotice) {
    auto answer = ConversationTurn::fromStored(minimalTurn()).value();
    answer.responseKind = TurnResponseKind::model;
    EXPECT_TRUE(answer.allowsHTMLArtifactPresentation());
    auto notice = answer;
    notice.runtimeNotice = RuntimeNoticeMetadata{"R", "failed", "runtime", "x"};
    EXPECT_FALSE(notice.allowsHTMLArtifactPresentation());
    auto runtime = answer;
    runtime.responseKind = TurnResponseKind::runtime;
    EXPECT_FALSE(runtime.allowsHTMLArtifactPresentation());
    auto noKind = answer;
    noKind.responseKind.reset();
    EXPECT_FALSE(noKind.allowsHTMLArtifactPresentation());
    auto user = answer;
    user.role = TurnRole::user;
    EXPECT_FALSE(user.allowsHTMLArtifactPresentation());
    EXPECT_FALSE(answer.hasGitComparisonContext());
    answer.context = {TurnContext{ScopeKind::file, "W", "a"},
                      TurnContext{ScopeKind::gitComparison, "W"}};
    EXPECT_TRUE(answer.hasGitComparisonContext());
    auto later = answer;
    later.createdAt += std::chrono::seconds(1);
    EXPECT_NE(later, answer);
}

TEST(UsageRecordTest, DerivedFiguresNeverDivideByZero) {
    EXPECT_EQ((UsageRecord{std::nullopt, 500, 2000u}.outputTokensPerSecond()), 250.0);
    EXPECT_FALSE((UsageRecord{std::nullopt, 500, 0u}.outputTokensPerSecond()));
    EXPECT_FALSE((UsageRecord{std::nullopt, std::nullopt, 2000u}.outputTokensPerSecond()));
    EXPECT_FALSE((ContextUsageRecord{140000, 200000, 150000}.isNearlyFull()));
    EXPECT_TRUE((ContextUsageRecord{140001, 200000, 150000}.isNearlyFull()));
    EXPECT_EQ((ContextUsageRecord{250000, 200000, 150000}.usedFraction()), 1.0);
    EXPECT_EQ((ContextUsageRecord{5, 0, 0}.usedFraction()), 0.0);
    EXPECT_FALSE((ContextUsageRecord{5, 0, 0}.isNearlyFull()));
    EXPECT_EQ((ContextUsageRecord{-5, 100, 0}.usedFraction()), 0.0);
    EXPECT_TRUE((ContextUsageRecord{10, 0, 10}.reachesCompactionThreshold()));
    EXPECT_FALSE(
        UsageRecord::fromStored(json{{"context", {{"usedTokens", 1}, {"windowTokens", 2}}}}));
    EXPECT_EQ(UsageRecord::fromStored(json::object()), UsageRecord{});
    EXPECT_FALSE(UsageRecord::fromStored(json{{"inputTokens", "5"}}));
    EXPECT_FALSE(liveRunStepStateFromRawValue("Started"));
}

TEST(UsageRecordTest, LatestContextPrefersTheLiveRunThenTheNewestAnswer) {
    const ContextUsageRecord live{1, 10, 5};
    const ContextUsageRecord earlier{2, 10, 5};
    auto turn = [](TurnRole role, std::optional<UsageRecord> usage) {
        ConversationTurn t;
        t.role = role;
        t.usage = usage;
        return t;
    };
    const UsageRecord withContext{
        1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, earlier};
    std::vector<ConversationTurn> turns = {
        turn(TurnRole::user, withContext), turn(TurnRole::assistant, std::nullopt),
        turn(TurnRole::assistant, UsageRecord{3}), turn(TurnRole::user, std::nullopt)};
    const UsageRecord liveWithout{7};
    EXPECT_FALSE(latestContextUsage(liveWithout, turns));
    turns.insert(turns.begin(), turn(TurnRole::assistant, withContext));
    EXPECT_EQ(latestContextUsage(liveWithout, turns), earlier);
    const UsageRecord liveWith{
        1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, live};
    EXPECT_EQ(latestContextUsage(liveWith, turns), live);
}

}  // namespace
}  // namespace kesto
