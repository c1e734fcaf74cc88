// The orchestrator's rules one by one: the ordered commit of a batch and the repeat memory, the
// wall-time headroom, the transcript's repair step and the run texts.

#include <gtest/gtest.h>

#include "kesto-core/orchestrator/finalization.h"
#include "kesto-core/orchestrator/tool_batch.h"
#include "kesto-core/orchestrator/transcript.h"
#include "kesto-core/run/message_id.h"
#include "kesto-core/run/request.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-core/tools/tool_result.h"

namespace kesto::core::orchestrator {
namespace {

using models::AgentToolCall;
using nlohmann::json;

ToolResultSlot slot_of(const AgentToolCall& call, json value) {
    return ToolResultSlot{tools::tool_success(call, std::move(value)), std::nullopt, false};
}

struct CommitFixture {
    testing::RunStepFixture run;
    CollectedContext collected;
    SeenToolOutcomes seen;
    ToolResultCounters counters;
    ToolUsageCounters git;
    ToolBatchRuntime batch;

    CommitFixture() {
        batch.workspace = run.workspace;
        batch.params = &run.params;
        batch.progress = run.progress;
    }
    ToolBatchState state() { return ToolBatchState{collected, seen, counters, git}; }
};

TEST(OrchestratorCommit, ResultsCommitInCallOrderWhateverTheCompletionOrder) {
    CommitFixture f;
    const std::vector<AgentToolCall> calls = {
        {"c1", "workspace_search", {{"query", "a"}}},
        {"c2", "workspace_search", {{"query", "b"}}},
        {"c3", "workspace_search", {{"query", "a"}}},
    };
    std::vector<std::optional<ToolResultSlot>> slots(3);
    ToolBatchCommit commit;
    auto state = f.state();

    slots[2] = slot_of(calls[2], {{"matches", 1}});
    ASSERT_TRUE(f.batch.commit_available(calls, slots, commit, state));
    EXPECT_EQ(commit.cursor, 0u);
    EXPECT_TRUE(commit.tool_messages.empty());

    slots[0] = slot_of(calls[0], {{"matches", 1}});
    ASSERT_TRUE(f.batch.commit_available(calls, slots, commit, state));
    EXPECT_EQ(commit.cursor, 1u);

    slots[1] = slot_of(calls[1], {{"matches", 2}});
    ASSERT_TRUE(f.batch.commit_available(calls, slots, commit, state));
    ASSERT_EQ(commit.results.size(), 3u);
    std::vector<std::string> order;
    for (const auto& result : commit.results) order.push_back(result.call_id);
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3"}));
    // The third asks what the first asked and gets the same answer: nothing new.
    EXPECT_FALSE(commit.results[0].value.contains("meta"));
    EXPECT_FALSE(commit.results[1].value.contains("meta"));
    EXPECT_EQ(commit.results[2].value.at("meta"),
              (json{{"progress", "repeatedResult"}, {"message", kRepeatedResultMessage}}));
    EXPECT_EQ(commit.repeated, 1u);
    EXPECT_TRUE(commit.new_information);
    EXPECT_EQ(f.counters.repeated_tool_results, 1u);
    EXPECT_EQ(f.run.progress->completed_tool_calls, 3u);
    ASSERT_EQ(commit.tool_messages.size(), 3u);
    const auto& tool = std::get<models::AgentMessage::Tool>(commit.tool_messages[2].value);
    EXPECT_EQ(tool.call_id, "c3");
    EXPECT_EQ(tool.content, commit.results[2].value.dump());
}

TEST(OrchestratorCommit, PlansSkillLoadsFailuresAndForgottenResults) {
    CommitFixture f;
    const std::vector<AgentToolCall> calls = {
        {"p1", "update_plan", {{"plan", json::array()}}},
        {"k1", "load_skill", {{"skillId", "x"}}},
        {"e1", "workspace_stat", {{"path", "gone"}}},
        {"e2", "workspace_stat", {{"path", "gone"}}},
    };
    std::vector<std::optional<ToolResultSlot>> slots(4);
    slots[0] = slot_of(calls[0], {{"plan", {{{"step", "read"}, {"status", "inProgress"}}}}});
    slots[1] = slot_of(calls[1], {{"alreadyLoaded", true}});
    slots[2] =
        ToolResultSlot{tools::tool_error(calls[2], "notFound", "missing"), std::nullopt, false};
    slots[3] =
        ToolResultSlot{tools::tool_error(calls[3], "notFound", "missing"), std::nullopt, false};
    ToolBatchCommit commit;
    auto state = f.state();
    ASSERT_TRUE(f.batch.commit_available(calls, slots, commit, state));
    ASSERT_TRUE(commit.plan);
    EXPECT_EQ(commit.plan->size(), 1u);
    EXPECT_EQ((*commit.plan)[0].step, "read");
    // A skill loaded again and a failure repeated with the same error are both marked.
    EXPECT_TRUE(commit.results[1].value.contains("meta"));
    EXPECT_FALSE(commit.results[2].value.contains("meta"));
    EXPECT_TRUE(commit.results[3].value.contains("meta"));
    EXPECT_EQ(commit.repeated, 2u);
    EXPECT_EQ(f.counters.repeated_skill_loads, 1u);
    EXPECT_EQ(f.counters.skill_load_calls, 1u);
    EXPECT_EQ(f.counters.repeated_tool_results, 1u);
    EXPECT_TRUE(commit.non_plan_tool_called);

    // Once the first failure's message is out of sight, the same failure is new again.
    f.seen.retain_visible({});
    const std::vector<AgentToolCall> again = {{"e3", "workspace_stat", {{"path", "gone"}}}};
    std::vector<std::optional<ToolResultSlot>> later(1);
    later[0] =
        ToolResultSlot{tools::tool_error(again[0], "notFound", "missing"), std::nullopt, false};
    ToolBatchCommit next;
    ASSERT_TRUE(f.batch.commit_available(again, later, next, state));
    EXPECT_TRUE(next.new_information);
    EXPECT_EQ(next.repeated, 0u);
}

TEST(OrchestratorCommit, OnlyPlanUpdatesLeaveBothFlagsUnset) {
    CommitFixture f;
    const std::vector<AgentToolCall> calls = {{"p1", "update_plan", json::object()}};
    std::vector<std::optional<ToolResultSlot>> slots(1);
    slots[0] = slot_of(calls[0], {{"plan", "not a list"}});
    ToolBatchCommit commit;
    auto state = f.state();
    ASSERT_TRUE(f.batch.commit_available(calls, slots, commit, state));
    EXPECT_FALSE(commit.plan);
    EXPECT_FALSE(commit.new_information);
    EXPECT_FALSE(commit.non_plan_tool_called);
}

TEST(OrchestratorCommit, GitEvidenceCounters) {
    struct Case {
        AgentToolCall call;
        json envelope;
        ToolUsageCounters expected;
    };
    const json ok = {{"ok", true}, {"value", json::object()}};
    const json failed = {{"ok", false}, {"error", {{"code", "x"}, {"message", "y"}}}};
    const std::vector<Case> cases = {
        {{"g", "workspace_git", {{"arguments", {"diff", "HEAD"}}}}, ok, {1, 1, 0, 1, 1, 0, 0}},
        {{"g", "workspace_git", {{"arguments", {"log"}}}}, failed, {1, 0, 0, 0, 0, 0, 0}},
        {{"g", "workspace_git_comparison_overview", json::object()}, ok, {1, 0, 0, 1, 0, 0, 1}},
        {{"g", "workspace_git_comparison_diff", json::object()}, ok, {1, 1, 0, 1, 1, 0, 1}},
        {{"g", "workspace_read", {{"items", {{{"path", "a"}, {"revision", "HEAD"}}}}}},
         {{"ok", true}, {"value", {{"items", {{{"ok", true}, {"requestedRevision", "HEAD"}}}}}}},
         {0, 0, 1, 0, 0, 1, 0}},
        {{"g", "workspace_search", json::object()}, ok, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.name + c.envelope.dump());
        ToolUsageCounters counters;
        observe_git_evidence(counters, c.call, c.envelope);
        EXPECT_EQ(counters.git_calls, c.expected.git_calls);
        EXPECT_EQ(counters.git_diff_calls, c.expected.git_diff_calls);
        EXPECT_EQ(counters.pinned_reads, c.expected.pinned_reads);
        EXPECT_EQ(counters.successful_git_calls, c.expected.successful_git_calls);
        EXPECT_EQ(counters.successful_git_diff_calls, c.expected.successful_git_diff_calls);
        EXPECT_EQ(counters.successful_pinned_reads, c.expected.successful_pinned_reads);
        EXPECT_EQ(counters.successful_comparison_calls, c.expected.successful_comparison_calls);
    }
}

TEST(OrchestratorFinalization, WallTimeHeadroom) {
    struct Case {
        std::uint64_t wall;
        std::uint64_t request_timeout;
        std::uint64_t elapsed;
        bool forced;
    };
    const Case cases[] = {
        {60'000, 20'000, 34'999, false},
        {60'000, 20'000, 35'000, true},
        {10'000, 30'000, 4'999, false},
        {10'000, 30'000, 5'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wall) + "/" + std::to_string(c.elapsed));
        auto sink = std::make_shared<testing::RecordingEventSink>();
        auto events = RunEventContext::create("s", "r", sink);
        protocol::RunStartParams params;
        params.settings.budget.max_wall_time_ms = c.wall;
        params.settings.request_policy.request_timeout_ms = c.request_timeout;
        const LogSink log;
        const TurnContext context{params, *events, support::CancellationToken::none(), log};
        FinalizationState state;
        EXPECT_EQ(check_wall_time_headroom(context, state, c.elapsed, 3), c.forced);
        EXPECT_EQ(state.tools_closed, c.forced);
        EXPECT_EQ(state.wall_time_trigger, c.forced);
        if (!c.forced) continue;
        EXPECT_EQ(sink->of_type("warning")[0].at("context"),
                  (json{{"modelTurn", 3},
                        {"elapsedMs", c.elapsed},
                        {"wallTimeLimitMs", c.wall},
                        {"reason", "wallTimeHeadroom"}}));
        // The first reason stays.
        forced_finalization_notice(context, state, FinalizationReason::InputBudgetHeadroom, 4, 10);
        EXPECT_EQ(state.reason, FinalizationReason::WallTimeHeadroom);
    }
}

TEST(OrchestratorFinalization, FinalizationInstructionText) {
    const std::string body =
        "[Kesto runtime: finalization]\n"
        "Workspace tools are closed for this run. Return one complete, self-contained answer as "
        "ordinary assistant text using only the code context already present. Do not request "
        "another workspace action and do not emit a tool call. Format file mentions as inline "
        "code such as `path/to/file.rs:42` or `path/to/file.rs:42-58` so the host can make them "
        "navigable.\n";
    const std::pair<protocol::ResponseLanguage, std::string> cases[] = {
        {protocol::ResponseLanguage::En,
         "Output language reminder: write the answer in English (en), while preserving code "
         "identifiers, paths, API names, and source excerpts.\n"},
        {protocol::ResponseLanguage::ZhHans,
         "Output language reminder: write the answer in Simplified Chinese (zh-Hans), while "
         "preserving code identifiers, paths, API names, and source excerpts.\n"},
    };
    for (const auto& [language, reminder] : cases) {
        EXPECT_EQ(finalization_text(language), body + reminder);
    }
}

TEST(OrchestratorTranscript, RepairStepAndAssistantTurn) {
    const auto step = transcript::result_repair_step(
        "partial", {{"a", "workspace_read", json::array({1})}, {"b", "date", json::object()}},
        "fix it");
    EXPECT_EQ(step.answer, "partial");
    ASSERT_EQ(step.tool_calls.size(), 2u);
    EXPECT_EQ(step.tool_calls[0].arguments, json::object());
    EXPECT_EQ(
        step.results[0].result,
        (json{{"ok", false}, {"error", {{"code", "invalidFinalResult"}, {"message", "fix it"}}}}));
    EXPECT_EQ(step.results[1].call_id, "b");

    models::ModelResult result;
    result.tool_calls = {{"c1", "date", json::object()}};
    const auto message = transcript::agent_turn_message("run-1", 3, result);
    const auto& assistant = std::get<models::AgentMessage::Assistant>(message.value);
    EXPECT_EQ(assistant.message_id, message_id::derive("assistant-turn", "run-1", 3));
    EXPECT_EQ(assistant.content, "");
    EXPECT_EQ(assistant.tool_calls[0].call_id, "c1");
}

TEST(OrchestratorTranscript, RunTexts) {
    using protocol::ResponseLanguage;
    EXPECT_EQ(RunLocalizer::model_completion_detail(ResponseLanguage::En, 0),
              "The model returned a response without requesting another workspace action.");
    EXPECT_EQ(RunLocalizer::model_completion_detail(ResponseLanguage::En, 1),
              "The model requested 1 structured action.");
    EXPECT_EQ(RunLocalizer::model_completion_detail(ResponseLanguage::En, 3),
              "The model requested 3 structured actions.");
    EXPECT_EQ(RunLocalizer::model_completion_detail(ResponseLanguage::ZhHans, 1),
              "模型请求了 1 个结构化操作。");
    EXPECT_EQ(RunLocalizer::budget_notice(ResponseLanguage::En, "wallTime", 1'800'000, 1'800'000),
              "This run reached its 30-minute time limit before producing a final answer. "
              "Completed tool observations were preserved. Reply “continue” to resume the "
              "unfinished task.");
    EXPECT_EQ(RunLocalizer::budget_notice(ResponseLanguage::En, "wallTime", 90'000, 90'000),
              "This run reached its configured wallTime budget (90000/90000) before producing a "
              "final answer. Completed tool observations were preserved. Reply “continue” to "
              "resume the unfinished task.");
    EXPECT_EQ(
        RunLocalizer::budget_notice(ResponseLanguage::ZhHans, "modelTurns", 5, 5),
        "本次运行在生成最终回答前达到了配置的 modelTurns "
        "预算上限（5/5）。此前已完成的工具观察结果已保留。你可以回复“继续”以恢复未完成的任务。");
    EXPECT_EQ(RunLocalizer::failure_notice(ResponseLanguage::En, "The model failed."),
              "The run ended before producing a final answer. The model failed. Completed tool "
              "observations were preserved. You can retry or ask me to continue.");
    EXPECT_EQ(RunLocalizer::failure_notice(ResponseLanguage::ZhHans, "模型失败。"),
              "本次运行在生成最终回答前结束。模型失败。 "
              "此前已完成的工具观察结果已保留。你可以重试，或让我继续。");
}

}  // namespace
}  // namespace kesto::core::orchestrator
