// Delegated investigations through the whole run step: the parent's batch queues an explorer
// child, the child reads the workspace with its own model turns, and its result, progress card
// and subagent log come back to the parent. The parent and the child share one scripted model,
// which answers their requests in the order they arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kesto-core/orchestrator/delegation.h"
#include "kesto-core/tests/support/run_step_fixture.h"

namespace kesto::core::orchestrator {
namespace {

using models::AgentMessage;
using models::ModelError;
using models::testing::ScriptedAttempt;
using nlohmann::json;
using testing::answer_turn;
using testing::RunStepFixture;
using testing::tool_turn;

models::ModelToolCall delegation_call() {
    return {"d-1", "delegate_investigation",
            json{{"summary", "Find where the engine starts"},
                 {"question", "Which function starts the engine?"},
                 {"startingPaths", json::array({"src"})}}};
}

// The envelope the parent's request carries for the delegation.
json delegation_result(const models::ModelRequest& request) {
    for (const auto& message : request.messages) {
        if (const auto* tool = std::get_if<AgentMessage::Tool>(&message.value)) {
            if (tool->call_id == "d-1") return json::parse(tool->content, nullptr, false);
        }
    }
    return nullptr;
}

json last_card(const testing::RecordingEventSink& sink) {
    const auto cards = sink.of_type("subagentProgress");
    return cards.empty() ? json() : cards.back().at("subagent");
}

struct DelegatingRun : RunStepFixture {
    DelegatingRun() {
        params.settings.exploration.max_concurrent = 2;
        use_store({});
    }
};

TEST(OrchestratorDelegation, AChildReadsAFileAndItsAnswerReturnsToTheParent) {
    DelegatingRun run;
    run.provider->push(tool_turn({delegation_call()}));
    run.provider->push(
        tool_turn({{"r-1", "workspace_read", json{{"items", {{{"path", "src/engine.cpp"}}}}}}}));
    run.provider->push(answer_turn("start() in src/engine.cpp starts the engine."));
    run.provider->push(answer_turn("The engine starts in start()."));

    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(outcome->answer, "The engine starts in start().");

    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string child_id = requests[1].identity.run_id;
    EXPECT_EQ(child_id.rfind("child_", 0), 0u);
    for (const auto* child : {&requests[1], &requests[2]}) {
        EXPECT_EQ(child->identity.parent_run_id, "run-1");
        EXPECT_EQ(child->identity.run_id, child_id);
        EXPECT_EQ(std::get<AgentMessage::User>(child->messages.front().value).message_id,
                  child_id + ":question");
    }
    // The child's second turn saw its own read.
    EXPECT_TRUE(std::any_of(requests[2].messages.begin(), requests[2].messages.end(),
                            [](const AgentMessage& m) {
                                const auto* tool = std::get_if<AgentMessage::Tool>(&m.value);
                                return tool && tool->call_id == "r-1" &&
                                       tool->content.find("return 42") != std::string::npos;
                            }));

    const json result = delegation_result(requests[3]);
    ASSERT_TRUE(result.is_object()) << requests[3].messages.size();
    EXPECT_EQ(result.at("ok"), true);
    const json& value = result.at("value");
    EXPECT_EQ(value.at("status"), "completed");
    EXPECT_TRUE(value.at("reason").is_null());
    EXPECT_EQ(value.at("childId"), child_id);
    EXPECT_EQ(value.at("summary"), "start() in src/engine.cpp starts the engine.");
    EXPECT_EQ(value.at("stats").at("toolCalls"), 1);
    ASSERT_EQ(value.at("readLocations").size(), 1u);
    EXPECT_EQ(value.at("readLocations")[0].at("path"), "src/engine.cpp");

    const json card = last_card(*run.sink);
    EXPECT_EQ(card.at("id"), "tool-1-0");
    EXPECT_EQ(card.at("state"), "completed");
    EXPECT_EQ(card.at("modelTurns"), 2);
    EXPECT_EQ(card.at("toolCalls"), 1);

    // The child's log is in the session: its start, its two turns, its read, its end.
    auto page = run.store->read_subagent_page(run.params.scope.workspace_id, run.params.session_id,
                                              "run-1", child_id, std::nullopt, 100);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_FALSE(page->unfinished);
    std::vector<std::string> types;
    for (const auto& event : page->events) types.push_back(event.type);
    EXPECT_EQ(types,
              (std::vector<std::string>{"subagent.started", "message.appended", "message.appended",
                                        "message.appended", "subagent.finished"}));
    EXPECT_EQ(page->events[0].payload.at("toolCallId"), "d-1");
    EXPECT_EQ(page->events[0].payload.at("question"), "Which function starts the engine?");
    EXPECT_EQ(page->events.back().payload.at("status"), "completed");
    EXPECT_EQ(page->events.back().payload.at("metrics").at("modelTurns"), 2);
}

TEST(OrchestratorDelegation, AChildFailureBecomesTheStatusAndTheParentGoesOn) {
    struct Case {
        const char* name;
        ScriptedAttempt child;
        const char* status;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"provider failure", ScriptedAttempt::failure(ModelError::http(500, {})), "failed"});
    cases.push_back({"blank answer", answer_turn("  "), "incompleteResponse"});
    cases.push_back({"truncated answer", answer_turn("partial", models::FinishReason::Length),
                     "incompleteResponse"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelegatingRun run;
        run.provider->push(tool_turn({delegation_call()}));
        run.provider->push(std::move(c.child));
        run.provider->push(answer_turn("Answered without the child."));
        auto outcome = run.run();
        ASSERT_TRUE(outcome) << outcome.error().reason;
        EXPECT_EQ(outcome->answer, "Answered without the child.");
        const auto requests = run.provider->requests();
        ASSERT_EQ(requests.size(), 3u);
        const json result = delegation_result(requests[2]);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result.at("ok"), false);
        EXPECT_EQ(result.at("value").at("status"), c.status);
        EXPECT_EQ(result.at("value").at("reason"), c.status);
        EXPECT_EQ(result.at("value").at("summary"), "");
        EXPECT_EQ(last_card(*run.sink).at("state"), "failed");
        auto page = run.store->read_subagent_page(
            run.params.scope.workspace_id, run.params.session_id, "run-1",
            result.at("value").at("childId").get<std::string>(), std::nullopt, 100);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_FALSE(page->unfinished);
        EXPECT_EQ(page->events.back().payload.at("status"), c.status);
    }
}

TEST(OrchestratorDelegation, WithoutAStoreNoChildCanBeStarted) {
    RunStepFixture run;
    run.params.settings.exploration.max_concurrent = 2;
    run.provider->push(tool_turn({delegation_call()}));
    run.provider->push(answer_turn("No child."));
    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason;
    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const json result = delegation_result(requests[1]);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("value").at("status"), "rejected");
    EXPECT_EQ(result.at("value").at("reason"), "unavailable");
    EXPECT_EQ(last_card(*run.sink).at("state"), "failed");
}

TEST(DelegationStatus, EveryChildErrorHasItsStatus) {
    const auto model = [](ModelError error) { return CoreError::from_model(std::move(error)); };
    const auto stored = [](store::SessionStoreError::Kind kind) {
        return CoreError::from_store(store::SessionStoreError::of(kind));
    };
    const std::vector<std::pair<CoreError, std::string_view>> cases = {
        {CoreError::of(CoreError::Kind::RunCancelled), "cancelled"},
        {CoreError::budget_exhausted("wallTime", 1, 1), "timeout"},
        {CoreError::budget_exhausted("modelTurns", 3, 3), "insufficientBudget"},
        {CoreError::budget_exhausted("inputTokens", 9, 8), "insufficientBudget"},
        {CoreError::with_reason(CoreError::Kind::FinalResultContract, "emptyChildResponse"),
         "incompleteResponse"},
        {model(ModelError::authentication()), "authentication"},
        {model(ModelError::request_timeout()), "timeout"},
        {model(ModelError::stream_idle_timeout()), "timeout"},
        {model(ModelError::missing_credential()), "failed"},
        {stored(store::SessionStoreError::Kind::StorageLimitExhausted), "storageLimit"},
        {stored(store::SessionStoreError::Kind::EventTooLarge), "storageLimit"},
        {stored(store::SessionStoreError::Kind::Io), "storageError"},
        {CoreError::with_reason(CoreError::Kind::HostService, "subagent writer failed: x"),
         "failed"},
    };
    for (const auto& [error, status] : cases) {
        EXPECT_EQ(delegation_status(error), status) << error.display();
    }
}

}  // namespace
}  // namespace kesto::core::orchestrator
