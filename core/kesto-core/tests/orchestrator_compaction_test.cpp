// A run whose inherited conversation outgrows a small context window: the turn loop compacts it
// through the real session store before its model turn and then completes the run.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kesto-core/tests/support/run_step_fixture.h"

namespace kesto::core::orchestrator {
namespace {

using models::AgentMessage;
using nlohmann::json;
using testing::answer_turn;
using testing::RunStepFixture;
using testing::tool_turn;

std::string long_text(std::size_t words, std::string_view topic) {
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        text += std::string(topic) + std::to_string(i % 89) + " ";
    }
    return text;
}

models::testing::ScriptedAttempt checkpoint_submission(std::string source_id) {
    const json item = {{"text", "explain how the engine starts"},
                       {"sourceMessageIds", json::array({std::move(source_id)})}};
    return tool_turn({{"cp-1", "submit_context_checkpoint",
                       json{{"objective", item},
                            {"userConstraints", json::array()},
                            {"decisions", json::array()},
                            {"rejectedAlternatives", json::array()},
                            {"completedWork", json::array({item})},
                            {"openQuestions", json::array()},
                            {"nextActions", json::array()}}}});
}

TEST(OrchestratorCompaction, ALongConversationIsCompactedAndTheRunCompletes) {
    RunStepFixture run;
    run.params.settings.model.context_window_tokens = 24'000;
    run.params.prompt = "How does the engine start?";
    std::vector<std::pair<std::string, std::string>> earlier;
    for (int i = 0; i < 6; ++i) {
        earlier.emplace_back("Tell me about part " + std::to_string(i),
                             long_text(1'200, "detail" + std::to_string(i) + "_"));
    }
    run.use_store(earlier);
    run.provider->push(checkpoint_submission("q-e0"));
    run.provider->push(
        tool_turn({{"c-1", "workspace_read", json{{"items", {{{"path", "src/engine.cpp"}}}}}}}));
    run.provider->push(answer_turn("The engine starts in start(), which returns 42."));

    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(outcome->answer, "The engine starts in start(), which returns 42.");

    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].purpose, models::ModelRequestPurpose::ContextCompaction);
    EXPECT_EQ(requests[1].purpose, models::ModelRequestPurpose::AgentRun);
    // The turns after the compaction open with the checkpoint; the earlier answers are gone.
    for (const auto* request : {&requests[1], &requests[2]}) {
        const auto first = std::find_if(
            request->messages.begin(), request->messages.end(), [](const AgentMessage& m) {
                return std::holds_alternative<AgentMessage::ContextCheckpoint>(m.value);
            });
        EXPECT_NE(first, request->messages.end());
        for (const auto& message : request->messages) {
            if (const auto* answer = std::get_if<AgentMessage::Assistant>(&message.value)) {
                EXPECT_EQ(answer->content.find("detail"), std::string::npos);
            }
        }
    }

    const auto warnings = run.sink->of_type("warning");
    ASSERT_EQ(run.sink->warning_codes(), std::vector<std::string>{"contextCompressed"});
    const json& context = warnings[0].at("context");
    EXPECT_EQ(context.at("semanticFallback"), false);
    EXPECT_EQ(context.at("messagesRetained"), 1);  // the query
    EXPECT_LT(context.at("postCompactionEstimatedTokens").get<std::uint64_t>(),
              context.at("sourceEstimatedTokens").get<std::uint64_t>());
    EXPECT_EQ(outcome->metrics.at("compactionCount"), 1);
    EXPECT_EQ(outcome->metrics.at("compactionTurns"), 1);
    EXPECT_EQ(outcome->metrics.at("lastCompactionTrigger"), context.at("trigger"));

    // The store holds the rebased context: the checkpoint, the query, then the run's own turn.
    auto stored =
        run.store->read_agent_messages(run.params.scope.workspace_id, run.params.session_id);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->messages.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<AgentMessage::ContextCheckpoint>(stored->messages[0].value));
    EXPECT_EQ(std::get<AgentMessage::User>(stored->messages[1].value).message_id, "q-1");
    EXPECT_EQ(std::get<AgentMessage::Assistant>(stored->messages[2].value).tool_calls.at(0).call_id,
              "c-1");
    EXPECT_EQ(std::get<AgentMessage::Tool>(stored->messages[3].value).call_id, "c-1");
}

}  // namespace
}  // namespace kesto::core::orchestrator
