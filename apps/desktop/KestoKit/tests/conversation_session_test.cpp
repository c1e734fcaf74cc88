#include <gtest/gtest.h>

#include "Agent/ConversationSession.h"

namespace kesto {
namespace {

using nlohmann::json;

json summary(const std::string& id = "S1") {
    return {{"id", id},
            {"title", "T"},
            {"createdAt", "2026-01-01T00:00:00Z"},
            {"updatedAt", "2026-01-01T00:00:01.5Z"},
            {"state", "idle"}};
}

json lineage() {
    return {{"rootSessionId", "R"},
            {"parentSessionId", "P"},
            {"forkedFromTurnId", "T"},
            {"forkedAt", "2026-01-01T00:00:00Z"},
            {"depth", 1}};
}

TEST(ConversationSessionTest, SummariesReadOptionalMembersAndRefuseBadOnes) {
    const auto plain = ConversationSessionSummary::fromStored(summary());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->pinnedAt || plain->archivedAt || plain->activeRunID || plain->lineage);
    auto nulls = summary();
    for (const char* key : {"pinnedAt", "archivedAt", "activeRunID", "lineage"})
        nulls[key] = nullptr;
    nulls["activeRunId"] = "R";
    EXPECT_EQ(ConversationSessionSummary::fromStored(nulls), plain);

    struct Case {
        const char* key;
        json value;
        bool reads;
    };
    auto deep = lineage();
    const std::vector<Case> cases = {
        {"state", "sleeping", false},
        {"lineage",
         [] {
             auto l = lineage();
             l["depth"] = -1;
             return l;
         }(),
         false},
        {"lineage",
         [] {
             auto l = lineage();
             l["depth"] = 4294967296ull;
             return l;
         }(),
         false},
        {"lineage",
         [] {
             auto l = lineage();
             l["depth"] = 4294967295ull;
             return l;
         }(),
         true},
        {"lineage",
         [] {
             auto l = lineage();
             l.erase("forkedAt");
             return l;
         }(),
         false},
        {"updatedAt", "not a date", false},
        {"pinnedAt", 5, false},
    };
    for (const auto& c : cases) {
        auto object = summary();
        object[c.key] = c.value;
        EXPECT_EQ(static_cast<bool>(ConversationSessionSummary::fromStored(object)), c.reads)
            << c.key << c.value.dump();
    }
    auto later = *plain;
    later.updatedAt += std::chrono::milliseconds(1);
    EXPECT_NE(later, *plain);
}

TEST(ConversationSessionTest, ConversationsStartWithTheEmptyDraftAndMatchTheirProjection) {
    auto object = summary();
    object["turns"] = json::array();
    const auto session = ConversationSession::fromStored(object);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->draft, ComposerDraft::empty());
    EXPECT_EQ(session->draft.answerPreferences, AnswerPreferences::defaults());
    EXPECT_EQ(ConversationSessionSummary::fromStored(summary())->emptyProjection(), *session);
    object["draft"] = nullptr;
    EXPECT_EQ(ConversationSession::fromStored(object), session);
    object.erase("turns");
    EXPECT_FALSE(ConversationSession::fromStored(object));
}

TEST(ConversationSessionTest, RunsStartedAgainstAGitComparison) {
    auto user = [](std::optional<std::string> run, bool comparison) {
        ConversationTurn turn;
        turn.role = TurnRole::user;
        turn.runID = std::move(run);
        if (comparison) turn.context = {TurnContext{ScopeKind::gitComparison, "W"}};
        return turn;
    };
    auto notice = [](const std::string& run) {
        ConversationTurn turn;
        turn.role = TurnRole::assistant;
        turn.runtimeNotice = RuntimeNoticeMetadata{run, "failed", "runtime", "x"};
        return turn;
    };
    ConversationSession session;
    EXPECT_FALSE(session.runHasGitComparisonContext("A"));
    session.turns = {user("A", false), notice("A")};
    EXPECT_FALSE(session.runHasGitComparisonContext("A"));
    session.turns = {user(std::nullopt, true), notice("A")};
    EXPECT_TRUE(session.runHasGitComparisonContext("A"));
    session.turns = {user("A", true), notice("B")};
    EXPECT_TRUE(session.runHasGitComparisonContext("A"));
    EXPECT_TRUE(session.runHasGitComparisonContext("B"));
    EXPECT_FALSE(session.runHasGitComparisonContext("C"));
}

TEST(ConversationSessionListTest, DecodingAndStructuralChecks) {
    auto result = [](std::vector<json> sessions, std::vector<json> issues) {
        return ConversationSessionListResult::fromStored(
            json{{"sessions", sessions}, {"recoveryIssues", issues}});
    };
    auto issue = [](const std::string& id) { return json{{"sessionId", id}, {"kind", "corrupt"}}; };
    auto pinnedAndArchived = summary("B");
    pinnedAndArchived["pinnedAt"] = "2026-01-01T00:00:00Z";
    pinnedAndArchived["archivedAt"] = "2026-01-01T00:00:00Z";
    auto untitled = summary("C");
    untitled["title"] = "";
    auto forked = summary("D");
    forked["lineage"] = lineage();
    struct Case {
        std::vector<json> sessions;
        std::vector<json> issues;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{summary("A"), pinnedAndArchived}, {}, false},
        {{summary("A"), summary("A")}, {}, false},
        {{summary("A")}, {issue("X"), issue("X")}, false},
        {{summary("A")}, {issue("A")}, false},
        {{summary("")}, {}, false},
        {{}, {issue("")}, false},
        {{untitled, forked}, {issue("X")}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto read = result(cases[i].sessions, cases[i].issues);
        ASSERT_TRUE(read) << "case " << i;
        EXPECT_EQ(read->isStructurallyValid(), cases[i].valid) << "case " << i;
    }
    EXPECT_FALSE(ConversationSessionListResult::fromStored(json{{"sessions", json::array()}}));
    EXPECT_FALSE(result({}, {json{{"sessionId", "X"}, {"kind", "missing"}}}));
    const auto ab = result({summary("A"), summary("B")}, {});
    const auto ba = result({summary("B"), summary("A")}, {});
    EXPECT_EQ(ab->isStructurallyValid(), ba->isStructurallyValid());
    EXPECT_NE(*ab, *ba);
}

}  // namespace
}  // namespace kesto
