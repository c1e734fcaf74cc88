#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesto-core/orchestrator/transcript.h"
#include "kesto-core/run/model.h"
#include "kesto-core/runtime/run_task.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-core/tests/support/runtime_harness.h"

namespace kesto::core {
namespace {

using TaskKind = CoreError::Kind;
using models::RuntimeRecoveryAction;
using protocol::ResponseLanguage;
using testing::RuntimeHarness;

TEST(RunTerminalRecovery, AdviceFollowsTheTerminalAndCategory) {
    struct Case {
        std::string terminal;
        std::string category;
        bool resumable;
        RuntimeRecoveryAction action;
    };
    const std::vector<Case> cases = {
        {"cancelled", "cancelled", true, RuntimeRecoveryAction::Resume},
        {"budgetExhausted", "budget", true, RuntimeRecoveryAction::Continue},
        {"failed", "context", true, RuntimeRecoveryAction::ReopenWorkspace},
        {"failed", "workspace", true, RuntimeRecoveryAction::ReopenWorkspace},
        {"failed", "authentication", true, RuntimeRecoveryAction::OpenProviderSettings},
        {"failed", "sessionStore", false, RuntimeRecoveryAction::StartOver},
        {"failed", "provider", true, RuntimeRecoveryAction::Continue},
        {"failed", "internal", true, RuntimeRecoveryAction::Continue},
    };
    RunProgress progress;
    progress.model_turns = 3;
    progress.completed_tool_calls = 5;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        auto recovery = runtime::terminal_recovery(c.terminal, c.category, progress, start,
                                                   start + std::chrono::milliseconds(1500));
        EXPECT_EQ(recovery.resumable, c.resumable) << c.terminal << " " << c.category;
        EXPECT_TRUE(recovery.durable);
        EXPECT_EQ(recovery.recommended_action, c.action) << c.terminal << " " << c.category;
        ASSERT_TRUE(recovery.progress);
        EXPECT_EQ(recovery.progress->elapsed_ms, 1500U);
        EXPECT_EQ(recovery.progress->model_turns, 3U);
        EXPECT_EQ(recovery.progress->completed_tool_calls, 5U);
    }
    // A clock that reads earlier than the start gives 0, not a huge number.
    auto early = runtime::terminal_recovery("failed", "internal", progress, start,
                                            start - std::chrono::milliseconds(10));
    EXPECT_EQ(early.progress->elapsed_ms, 0U);
}

TEST(RunFailureCode, EachErrorKindHasItsCode) {
    const std::vector<std::pair<CoreError, std::string>> cases = {
        {workspace_not_found("w"), "workspace"},
        {CoreError::from_workspace(workspace::WorkspaceError::io("p", "x")), "workspace"},
        {CoreError::of(TaskKind::ScopeNotReadable), "invalidScope"},
        {CoreError::of(TaskKind::InvalidImageInput), "invalidImageInput"},
        {CoreError::of(TaskKind::Cancelled), "cancelled"},
        {CoreError::budget_exhausted("modelTurns", 1, 1), "budgetExhausted"},
        {CoreError::of(TaskKind::NoProgress), "noProgress"},
        {CoreError::of(TaskKind::FinalResultContract), "invalidOutput"},
        {CoreError::from_model(models::ModelError::http(502, std::nullopt)), "http"},
        {CoreError::from_model(models::ModelError::authentication()), "authentication"},
        {CoreError::from_store(store::SessionStoreError::io_message("x")), "sessionStore"},
        {CoreError::with_reason(TaskKind::SessionNotFound, "s"), "internal"},
        {CoreError::of(TaskKind::SessionRunActive), "internal"},
        {CoreError::with_reason(TaskKind::HostService, "x"), "internal"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(orchestrator::failure_code(error), code);
}

TEST(RunNotices, BudgetNoticesUseMinutesOnlyForWholeMinutesOfWallTime) {
    EXPECT_EQ(orchestrator::RunLocalizer::budget_notice(ResponseLanguage::En, "wallTime", 1'800'000,
                                                        1'800'000),
              "This run reached its 30-minute time limit before producing a final answer. "
              "Completed tool observations were preserved. Reply “continue” to resume the "
              "unfinished task.");
    EXPECT_EQ(
        orchestrator::RunLocalizer::budget_notice(ResponseLanguage::En, "wallTime", 90'000, 90'000),
        "This run reached its configured wallTime budget (90000/90000) before producing a "
        "final answer. Completed tool observations were preserved. Reply “continue” to "
        "resume the unfinished task.");
    EXPECT_EQ(
        orchestrator::RunLocalizer::budget_notice(ResponseLanguage::ZhHans, "modelTurns", 4, 4),
        "本次运行在生成最终回答前达到了配置的 modelTurns "
        "预算上限（4/4）。此前已完成的工具观察结果已保留。你可以回复“继续”以恢复未完成的任"
        "务。");
    EXPECT_EQ(
        orchestrator::RunLocalizer::failure_notice(ResponseLanguage::En, "The provider failed."),
        "The run ended before producing a final answer. The provider failed. Completed tool "
        "observations were preserved. You can retry or ask me to continue.");
}

// A run task whose session is not open can only report that nothing was stored.
TEST(RunTask, ACommitThatFailsSendsOneFailedEventThatIsNotDurable) {
    int steps = 0;
    RuntimeHarness harness([&](orchestrator::RunStepInput) -> CoreResult<RunOutcome> {
        ++steps;
        RunOutcome outcome;
        outcome.answer = "done";
        return outcome;
    });
    runtime::RunTaskInput input;
    input.session_id = "s-closed";
    input.run_id = "r-1";
    input.max_wall_time_ms = 60'000;
    input.language = ResponseLanguage::ZhHans;
    input.events = harness.sink;
    input.runtime = harness.runtime;
    input.state = std::make_shared<RunProgress>();
    input.step.state = input.state;
    auto [sender, receiver] = support::start_channel();
    support::TaskHandle task = support::spawn(
        "run", [&, receiver = receiver](const support::CancellationToken& abort) mutable {
            runtime::run_task(std::move(input), receiver, abort);
        });
    sender.send();
    task.join();

    EXPECT_EQ(steps, 1);
    auto events = harness.sink->agent_events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].type, "failed");
    EXPECT_EQ(events[0].sequence, 1U);
    EXPECT_EQ(events[0].run_id, "r-1");
    const nlohmann::json payload = events[0].fields;
    EXPECT_EQ(payload.at("durable"), false);
    EXPECT_EQ(payload.at("error").at("code"), "internal");
    EXPECT_EQ(
        payload.at("response"),
        "任务已经结束，但最终回答无法保存到对话历史中。这条临时提示会在应用关闭后消失。请先解决"
        "对话存储问题，然后重试。");
    EXPECT_FALSE(payload.contains("recovery"));
    EXPECT_FALSE(payload.contains("usage"));
    EXPECT_EQ(harness.log.named("terminal state could not be persisted").size(), 1U);
    EXPECT_TRUE(harness.log.named("run reached terminal state").empty());
}

TEST(RunTask, AStartSignalDroppedUnsentEndsTheTaskWithoutAnEffect) {
    int steps = 0;
    RuntimeHarness harness([&](orchestrator::RunStepInput) -> CoreResult<RunOutcome> {
        ++steps;
        return RunOutcome{};
    });
    runtime::RunTaskInput input;
    input.session_id = "s";
    input.run_id = "r";
    input.events = harness.sink;
    input.runtime = harness.runtime;
    input.state = std::make_shared<RunProgress>();
    auto channel = std::make_unique<std::pair<support::StartSender, support::StartReceiver>>(
        support::start_channel());
    support::StartReceiver receiver = channel->second;
    support::TaskHandle task =
        support::spawn("run", [&, receiver](const support::CancellationToken& abort) mutable {
            runtime::run_task(std::move(input), receiver, abort);
        });
    channel.reset();
    task.join();
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(harness.sink->agent_events().empty());
}

}  // namespace
}  // namespace kesto::core
