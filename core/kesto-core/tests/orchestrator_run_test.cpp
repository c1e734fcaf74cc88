// Runs from the run step to the completed answer over real parts: a LocalWorkspace on a temporary
// Git repository, the real tool executors and the scripted model provider.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kesto-core/context/failure_texts.h"
#include "kesto-core/orchestrator/run_step.h"
#include "kesto-core/orchestrator/tool_batch.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-support/task.h"

namespace kesto::core::orchestrator {
namespace {

using models::FinishReason;
using models::ModelToolCall;
using nlohmann::json;
using testing::answer_turn;
using testing::RunStepFixture;
using testing::tool_turn;

ModelToolCall run_read_call(std::string id, std::string path) {
    return {std::move(id), "workspace_read", json{{"items", {{{"path", std::move(path)}}}}}};
}

ModelToolCall search_call(std::string id, std::string query) {
    return {std::move(id), "workspace_search", json{{"query", std::move(query)}, {"path", ""}}};
}

// The tool messages a request carries, as (call id, envelope).
std::vector<std::pair<std::string, json>> tool_messages(const models::ModelRequest& request) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& message : request.messages) {
        if (const auto* tool = std::get_if<models::AgentMessage::Tool>(&message.value)) {
            // The model sees each result in its rendered form: compared as text.
            out.emplace_back(tool->call_id, json(tool->content));
        }
    }
    return out;
}

bool mentions(const models::ModelRequest& request, std::string_view text) {
    return std::any_of(request.messages.begin(), request.messages.end(), [&](const auto& message) {
        if (const auto* user = std::get_if<models::AgentMessage::User>(&message.value)) {
            return user->content.find(text) != std::string::npos;
        }
        return false;
    });
}

void expect_gap_free(const testing::RecordingEventSink& sink) {
    const auto events = sink.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, i + 1) << events[i].type;
        EXPECT_EQ(events[i].run_id, "run-1");
    }
}

TEST(OrchestratorRun, AnswersAfterAReadAndASearchTurn) {
    RunStepFixture run;
    run.provider->push(
        tool_turn({run_read_call("c1", "src/engine.cpp"), search_call("c2", "start")}, "Looking."));
    run.provider->push(answer_turn("`start` returns 42 (`src/engine.cpp:1`)."));

    auto outcome = run.run();
    ASSERT_TRUE(outcome) << static_cast<int>(outcome.error().kind) << outcome.error().reason;
    EXPECT_EQ(outcome->answer, "`start` returns 42 (`src/engine.cpp:1`).");
    EXPECT_EQ(outcome->metrics.at("sessionContinuationCacheCheckout"), "providerUnsupported");
    EXPECT_TRUE(outcome->warnings.empty());
    EXPECT_EQ(run.host->requests(), 1);

    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_TRUE(requests[0].api_key);
    EXPECT_EQ(requests[0].api_key->expose(), "sk-test");
    EXPECT_TRUE(requests[0].workspace_tools_enabled);
    EXPECT_FALSE(requests[0].tools.empty());
    EXPECT_TRUE(mentions(requests[0], "question"));
    // The second turn sees both results in call order, each read from the repository.
    const auto results = tool_messages(requests[1]);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, "c1");
    EXPECT_EQ(results[1].first, "c2");
    EXPECT_NE(results[0].second.dump().find("return 42"), std::string::npos);
    EXPECT_NE(results[1].second.dump().find("src/engine.cpp"), std::string::npos);

    expect_gap_free(*run.sink);
    const auto types = run.sink->types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
              (std::vector<std::string>{"status", "status", "status"}));
    const auto statuses = run.sink->of_type("status");
    EXPECT_EQ(statuses[0],
              (json{{"status", "framingTask"}, {"summary", "Framing the reading task"}}));
    EXPECT_EQ(statuses[2].at("summary"), "Synthesizing a code-grounded answer");
    EXPECT_EQ(types.back(), "answerDelta");
    EXPECT_EQ(run.sink->of_type("answerDelta").back().at("text"),
              "`start` returns 42 (`src/engine.cpp:1`).");
    EXPECT_EQ(run.sink->of_type("usage").size(), 2u);

    // Tool steps: announced (info) by the turn, then started and finished by the batch.
    std::vector<std::pair<std::string, std::string>> tool_steps;
    for (const auto& step : run.sink->of_type("liveStep")) {
        const auto& s = step.at("step");
        if (s.at("kind") == "tool") tool_steps.emplace_back(s.at("id"), s.at("state"));
    }
    // Groups finish in whatever order they complete; everything is announced before that.
    ASSERT_EQ(tool_steps.size(), 6u) << json(tool_steps).dump();
    EXPECT_EQ(std::vector(tool_steps.begin(), tool_steps.begin() + 4),
              (std::vector<std::pair<std::string, std::string>>{{"tool-1-0", "info"},
                                                                {"tool-1-1", "info"},
                                                                {"tool-1-0", "started"},
                                                                {"tool-1-1", "started"}}));
    std::vector finished(tool_steps.begin() + 4, tool_steps.end());
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::pair<std::string, std::string>>{
                            {"tool-1-0", "completed"}, {"tool-1-1", "completed"}}));
    std::lock_guard lock(run.progress->mutex);
    EXPECT_EQ(run.progress->completed_tool_calls, 2u);
    EXPECT_EQ(run.progress->model_turns, 2u);
    EXPECT_TRUE(run.progress->budget);
}

TEST(OrchestratorRun, MergedReadsRunOnceAndEachCallGetsItsMessage) {
    RunStepFixture run;
    run.provider->push(
        tool_turn({run_read_call("a", "README.md"), run_read_call("b", "README.md")}));
    run.provider->push(answer_turn("It starts at start()."));
    ASSERT_TRUE(run.run());
    const auto results = tool_messages(run.provider->requests()[1]);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, "a");
    EXPECT_EQ(results[1].first, "b");
    EXPECT_NE(results[1].second.dump().find(kRepeatedResultMessage), std::string::npos)
        << results[1].second.dump();
    // One group: one "usingWorkspaceTool" status for the two calls.
    int using_tool = 0;
    for (const auto& status : run.sink->of_type("status")) {
        if (status.at("status") == "usingWorkspaceTool") ++using_tool;
    }
    EXPECT_EQ(using_tool, 1);
}

TEST(OrchestratorRun, TwoStalledBatchesForceAFinalAnswer) {
    RunStepFixture run;
    run.provider->push(tool_turn({search_call("s1", "start")}));
    run.provider->push(tool_turn({search_call("s2", "start")}));
    run.provider->push(tool_turn({search_call("s3", "start")}));
    run.provider->push(answer_turn("Final from what was found."));

    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(run.sink->warning_codes(),
              (std::vector<std::string>{"repeatedToolResult", "repeatedToolResult",
                                        "forcedFinalization"}));
    const auto warnings = run.sink->of_type("warning");
    EXPECT_EQ(warnings[0].at("context"),
              (json{{"modelTurn", 2}, {"consecutiveStalledTurns", 1}, {"repeatedResults", 1}}));
    EXPECT_EQ(warnings[2].at("context"), (json{{"modelTurn", 3}, {"consecutiveStalledTurns", 2}}));
    EXPECT_EQ(warnings[2].at("message"),
              "Workspace tools were disabled so the model can finish with the available code "
              "context.");

    const auto requests = run.provider->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[3].workspace_tools_enabled);
    EXPECT_TRUE(mentions(requests[3], "[Kesto runtime: finalization]"));
    const auto repeated = tool_messages(requests[2]).back().second.dump();
    EXPECT_NE(repeated.find(kRepeatedResultMessage), std::string::npos) << repeated;
    // A forced answer is streamed as a candidate of its turn.
    EXPECT_EQ(run.sink->of_type("answerCandidateReset").size(), 1u);
    EXPECT_EQ(run.sink->of_type("answerCandidateDelta").back(),
              (json{{"modelTurn", 4}, {"text", "Final from what was found."}}));
    EXPECT_TRUE(run.sink->of_type("answerDelta").empty());
    expect_gap_free(*run.sink);
}

TEST(OrchestratorRun, TurnLimitPreparesAToolFreeFinalTurn) {
    struct Case {
        const char* name;
        std::uint32_t max_turns;
        std::vector<models::testing::ScriptedAttempt> script;
        std::optional<CoreError::Kind> failure;
        std::size_t requests;
    };
    std::vector<Case> cases;
    cases.push_back({"no turn at all", 0, {}, CoreError::Kind::BudgetExhausted, 0});
    {
        Case c{"the second of three turns is final; its tool call gets a tool-free retry",
               3,
               {},
               std::nullopt,
               3};
        c.script.push_back(tool_turn({run_read_call("r1", "README.md")}));
        c.script.push_back(tool_turn({run_read_call("r2", "src/engine.cpp")}));
        c.script.push_back(answer_turn("Done."));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a one-turn run answers in its only, final turn", 1, {}, std::nullopt, 1};
        c.script.push_back(answer_turn("Only answer."));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a tool call in the last turn fails the run",
               2,
               {},
               CoreError::Kind::FinalResultContract,
               2};
        c.script.push_back(tool_turn({run_read_call("r1", "README.md")}));
        c.script.push_back(tool_turn({run_read_call("r2", "README.md")}));
        cases.push_back(std::move(c));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunStepFixture run;
        run.params.settings.budget.max_model_turns = c.max_turns;
        for (auto& attempt : c.script) run.provider->push(std::move(attempt));
        auto outcome = run.run();
        EXPECT_EQ(run.provider->calls(), c.requests);
        if (c.failure) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, *c.failure);
            if (c.max_turns == 0) {
                EXPECT_EQ(outcome.error().reason, "modelTurns");
                EXPECT_EQ(outcome.error().used, 0u);
                EXPECT_EQ(outcome.error().limit, 0u);
            }
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().reason;
        const auto requests = run.provider->requests();
        const auto& last = requests.back();
        EXPECT_FALSE(last.workspace_tools_enabled);
        EXPECT_TRUE(mentions(last, "[Kesto runtime: finalization]"));
        if (c.max_turns == 3) {
            // The final turn still offered the definitions; the retry offers none.
            EXPECT_FALSE(requests[1].workspace_tools_enabled);
            EXPECT_FALSE(requests[1].tools.empty());
            EXPECT_TRUE(last.tools.empty());
            EXPECT_EQ(run.sink->of_type("answerCandidateReset").size(), 2u);
        }
    }
}

TEST(OrchestratorRun, MalformedAndTruncatedOutputIsRepairedOnce) {
    struct Case {
        const char* name;
        std::vector<models::testing::ScriptedAttempt> script;
        std::vector<std::string> warnings;
        std::optional<std::string> failure;
        std::string code;  // the failure's terminal code
    };
    std::vector<Case> cases;
    {
        Case c{
            "malformed calls, then an answer", {}, {"malformedToolCallRepair"}, std::nullopt, {}};
        c.script.push_back(answer_turn("", FinishReason::ToolCalls, 2));
        c.script.push_back(answer_turn("Answer."));
        cases.push_back(std::move(c));
    }
    {
        Case c{"malformed twice",
               {},
               {"malformedToolCallRepair"},
               "provider tool response remained incomplete or malformed after the bounded tool "
               "retry, or tools were already closed",
               "invalidOutput"};
        c.script.push_back(answer_turn("", FinishReason::ToolCalls, 1));
        c.script.push_back(answer_turn("", FinishReason::ToolCalls, 1));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a truncated answer, then a whole one", {}, {"outputTruncated"}, std::nullopt, {}};
        c.script.push_back(answer_turn("Half an ans", FinishReason::Length));
        c.script.push_back(answer_turn("A whole answer."));
        cases.push_back(std::move(c));
    }
    {
        Case c{"truncated twice",
               {},
               {"outputTruncated"},
               "provider output remained truncated after the bounded final-answer retry",
               "outputTruncated"};
        c.script.push_back(answer_turn("Half", FinishReason::Length));
        c.script.push_back(answer_turn("Half again", FinishReason::Length));
        cases.push_back(std::move(c));
    }
    {
        Case c{"a blank answer",
               {},
               {},
               "the final plain-text response did not contain a usable answer",
               "noAnswerCandidate"};
        c.script.push_back(answer_turn("  \n"));
        cases.push_back(std::move(c));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunStepFixture run;
        for (auto& attempt : c.script) run.provider->push(std::move(attempt));
        auto outcome = run.run();
        EXPECT_EQ(run.sink->warning_codes(), c.warnings);
        if (!c.warnings.empty()) {
            EXPECT_EQ(run.sink->of_type("warning")[0].at("context"),
                      (json{{"modelTurn", 1}, {"repairAttempt", 1}}));
        }
        if (c.failure) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, CoreError::Kind::FinalResultContract);
            EXPECT_EQ(outcome.error().reason, *c.failure);
            EXPECT_EQ(util::terminal_failure_code(outcome.error()), c.code);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().reason;
        const auto requests = run.provider->requests();
        ASSERT_EQ(requests.size(), 2u);
        if (c.warnings[0] == "malformedToolCallRepair") {
            // The repair goes back to the model once, with the tools still open.
            EXPECT_TRUE(mentions(requests[1], "The tool response was incomplete or malformed."));
            EXPECT_TRUE(requests[1].workspace_tools_enabled);
        } else {
            // The retry is a dedicated final turn without workspace tools.
            EXPECT_FALSE(requests[1].workspace_tools_enabled);
            EXPECT_TRUE(mentions(requests[1], "[Kesto runtime: finalization]"));
        }
    }
}

TEST(OrchestratorRun, ReusedToolCallIdentifierEndsTheRun) {
    RunStepFixture run;
    run.provider->push(tool_turn({run_read_call("same", "README.md")}));
    run.provider->push(tool_turn({run_read_call("same", "src/engine.cpp")}));
    auto outcome = run.run();
    ASSERT_FALSE(outcome);
    for (auto& w : run.sink->of_type("warning")) std::cerr << w.dump() << "\n";
    std::cerr << outcome.error().reason << " calls " << run.provider->calls() << "\n";
    ASSERT_EQ(outcome.error().kind, CoreError::Kind::Model);
    EXPECT_EQ(outcome.error().model->detail(), "provider reused a tool call identifier");
}

TEST(OrchestratorRun, CancellationMidStreamEndsTheRun) {
    RunStepFixture run;
    run.provider->push(
        models::testing::ScriptedAttempt::hanging({models::ModelStreamDelta::text("partial")}));
    auto task = support::spawn_with_result(
        "run", [&](const support::CancellationToken&) { return run.run(); });
    ASSERT_TRUE(run.provider->wait_for_streaming(1));
    run.cancel.cancel();
    auto ended = task.wait();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().kind, CoreError::Kind::RunCancelled);
    EXPECT_EQ(run.provider->streaming(), 0u);
    EXPECT_TRUE(run.sink->of_type("answerDelta").empty());
    expect_gap_free(*run.sink);
}

TEST(OrchestratorRun, ContextRejectionsLowerTheWindowThreeTimes) {
    RunStepFixture run;
    // The limits the provider reports leave room for the request each time; the fourth rejection
    // finds no recovery left.
    for (const std::uint64_t limit : {150'000u, 120'000u, 100'000u, 90'000u}) {
        run.provider->push(models::testing::ScriptedAttempt::failure(
            models::ModelError::context_window_exceeded(limit)));
    }
    auto outcome = run.run();
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().kind, CoreError::Kind::Model);
    EXPECT_EQ(outcome.error().model->kind(), models::ModelErrorKind::contextWindowExceeded);
    const auto warnings = run.sink->of_type("warning");
    ASSERT_EQ(warnings.size(), 3u);
    const std::uint64_t lowered[] = {150'000, 120'000, 100'000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(warnings[i].at("code"), "contextLimitRecovered");
        EXPECT_FALSE(warnings[i].contains("message"));
        const auto& context = warnings[i].at("context");
        EXPECT_EQ(context.at("attempt"), i + 1);
        EXPECT_EQ(context.at("configuredTokens"), 200'000);
        EXPECT_EQ(context.at("semanticFallback"), false);
        EXPECT_EQ(context.at("effectiveTokens"), lowered[i]);
    }
    EXPECT_EQ(run.provider->calls(), 4u);
}

TEST(OrchestratorRun, AWindowLoweredBelowTheRequestFinalizesForCapacity) {
    RunStepFixture run;
    // Without a reported limit the window shrinks under 80 % of what was sent; once the request
    // no longer fits and nothing can be compacted, the run finalizes for capacity without
    // sending it again.
    for (int i = 0; i < 4; ++i) {
        run.provider->push(models::testing::ScriptedAttempt::failure(
            models::ModelError::context_window_exceeded(std::nullopt)));
    }
    auto outcome = run.run();
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().kind, CoreError::Kind::FinalResultContract);
    EXPECT_EQ(outcome.error().reason, "contextTooLarge: minimal finalization context does not fit");
    EXPECT_EQ(util::terminal_failure_code(outcome.error()), "contextTooLarge");
    EXPECT_EQ(run.sink->warning_codes(),
              (std::vector<std::string>{"contextLimitRecovered", "contextLimitRecovered",
                                        "contextFinalization"}));
    const auto warnings = run.sink->of_type("warning");
    EXPECT_LT(warnings[1].at("context").at("effectiveTokens"),
              warnings[0].at("context").at("effectiveTokens"));
    EXPECT_EQ(warnings[2].at("context"), (json{{"reason", "tailNotCompactable"}}));
    EXPECT_EQ(run.provider->calls(), 2u);
    expect_gap_free(*run.sink);
}

}  // namespace
}  // namespace kesto::core::orchestrator
