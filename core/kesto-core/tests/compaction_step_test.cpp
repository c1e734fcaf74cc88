#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto-core/compaction/compaction_runtime.h"
#include "kesto-models/tests/support/scripted_provider.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::core::compaction {
namespace {

using models::AgentMessage;
using models::AgentToolCall;
using models::ModelError;
using models::testing::ScriptedAttempt;
using models::testing::ScriptedProvider;
using nlohmann::json;
using Messages = std::vector<AgentMessage>;
using StepKind = CompactionOutcome::Kind;

AgentMessage step_user(std::string id, std::string text) {
    return {AgentMessage::User{std::move(id), std::move(text), {}}};
}
AgentMessage step_assistant(std::string id, std::string text,
                            std::vector<AgentToolCall> calls = {}) {
    return {AgentMessage::Assistant{std::move(id), std::move(text), std::move(calls)}};
}
AgentMessage step_tool(std::string call_id, std::string content) {
    return {AgentMessage::Tool{std::move(call_id), std::move(content)}};
}
AgentToolCall step_call(std::string id) {
    return {std::move(id), "workspace_read", json{{"path", "src/a.cpp"}}};
}
std::string step_words(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "token" + std::to_string(i % 97) + " ";
    return text;
}

// Each query opens the run "run-" + its id; a final answer carries the id the store derives for
// that run, an assistant turn that calls tools a derived "m:" id.
std::string run_of(std::string_view query_id) {
    return "run-" + std::string(query_id);
}
AgentMessage final_answer(std::string_view query_id, std::string text) {
    return step_assistant(store::identity::run_response_message_id(run_of(query_id)),
                          std::move(text));
}
AgentMessage tool_turn(std::uint64_t n, std::string call_id) {
    return step_assistant(store::test_support::derived_id(n), "", {step_call(std::move(call_id))});
}

// Three answered runs, then the query q (index 6) whose run is still going: assistant turns at
// 7, 9, 11 and 13, a large result at 8.
Messages conversation(std::size_t recent_result_words = 0) {
    return {
        step_user("a0", "first question"),
        final_answer("a0", "first answer"),
        step_user("a2", "second question"),
        final_answer("a2", "second answer"),
        step_user("a4", "an aside"),
        final_answer("a4", "noted"),
        step_user("q", "the query"),
        tool_turn(7, "c7"),
        step_tool("c7", step_words(3'000)),
        tool_turn(9, "c9"),
        step_tool("c9", "{}"),
        tool_turn(11, "c11"),
        step_tool("c11", recent_result_words ? step_words(recent_result_words) : std::string("{}")),
        tool_turn(13, "c13"),
        step_tool("c13", "{}"),
    };
}

// Writes `conversation` the way runs write it: a query's intent, then its run's start; turns and
// results as they come; a final answer only after its run committed it.
void commit_conversation(store::SessionRepository& log, std::string_view session,
                         const Messages& conversation) {
    std::string run;
    for (const auto& message : conversation) {
        if (const auto* query = std::get_if<AgentMessage::User>(&message.value)) {
            run = run_of(query->message_id);
            auto intent = log.append_agent_message("w1", session, message);
            ASSERT_TRUE(intent) << intent.error().message();
            auto started = log.start_run(
                "w1", session, run,
                store::test_support::query_message(query->message_id, run, query->content));
            ASSERT_TRUE(started) << started.error().message();
            continue;
        }
        const auto* turn = std::get_if<AgentMessage::Assistant>(&message.value);
        if (turn && turn->tool_calls.empty()) {
            auto finished = log.finish_run("w1", session, run, "completed",
                                           store::test_support::model_answer(run, turn->content));
            ASSERT_TRUE(finished) << finished.error().message();
        }
        auto appended = log.append_agent_message("w1", session, message);
        ASSERT_TRUE(appended) << appended.error().message();
    }
}

class EventRecorder final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    void emit_session_event(StoredEvent) override {}
    std::vector<json> warnings() const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& e : events_) {
            if (e.type == "warning") out.push_back(json(e.fields));
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
};

json draft(std::vector<std::string> ids = {"a0"}) {
    const json item = {{"text", "answer the query"}, {"sourceMessageIds", ids}};
    return {{"objective", item},
            {"userConstraints", json::array()},
            {"decisions", json::array()},
            {"rejectedAlternatives", json::array()},
            {"completedWork", json::array({{{"text", "read a.cpp"}, {"sourceMessageIds", ids}}})},
            {"openQuestions", json::array()},
            {"nextActions", json::array()}};
}

ScriptedAttempt reply(std::string text, std::vector<models::ModelToolCall> calls,
                      std::optional<std::uint64_t> input_tokens = 500) {
    models::ModelResult result;
    result.answer = std::move(text);
    result.tool_calls = std::move(calls);
    result.finish_reason =
        result.tool_calls.empty() ? models::FinishReason::Stop : models::FinishReason::ToolCalls;
    result.usage.input_tokens = input_tokens;
    result.usage.output_tokens = 40;
    ScriptedAttempt attempt;
    if (!result.answer.empty())
        attempt.deltas.push_back(models::ModelStreamDelta::text(result.answer));
    attempt.outcome = std::move(result);
    return attempt;
}

ScriptedAttempt submission(json arguments = draft(),
                           std::string name = "submit_context_checkpoint") {
    return reply("", {{"k1", std::move(name), std::move(arguments)}});
}

struct Step {
    store::testing::TempFolder folder;
    std::shared_ptr<store::JsonlSessionRepository> log;
    protocol::RunStartParams params;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    Messages messages;
    RunTranscript transcript = RunTranscript::with_inherited({});
    RunAccounting accounting;
    ContextPlanner plan = ContextPlanner::for_window(8'000);
    std::vector<LogEvent> logged;
    int continuation_resets = 0;
    CompactionContext cx;

    // The conversation is the session's agent log in the real store, unless `with_store` is off.
    explicit Step(const Messages& conversation, bool with_store = true) : messages(conversation) {
        params.session_id = "s1";
        if (with_store) {
            log = std::make_shared<store::JsonlSessionRepository>(
                folder.path(), [](const store::StoreLogEvent&) {});
            auto created = log->create("w1", "Compaction");
            EXPECT_TRUE(created) << created.error().message();
            params.session_id = created->projection.id;
            commit_conversation(*log, params.session_id, conversation);
        }
        params.run_id = run_of("q");
        params.query_message_id = "q";
        params.prompt = "the query";
        params.settings.model.provider_id = "p";
        params.settings.model.model_id = "m";
        params.settings.budget.max_model_turns = 50;
        params.settings.request_policy.request_timeout_ms = 60'000;
        params.settings.request_policy.stream_idle_timeout_ms = 60'000;
        cx.params = &params;
        cx.workspace_id = "w1";
        cx.query_message_id = "q";
        cx.query_text = "the query";
        cx.instructions = "You answer questions about code.";
        cx.provider = provider;
        cx.events = RunEventContext::create(params.session_id, params.run_id, recorder);
        cx.store = log;
        cx.messages = &messages;
        cx.transcript = &transcript;
        cx.accounting = &accounting;
        cx.input_limit = 1'000'000;
        cx.reset_continuation = [this] { ++continuation_resets; };
        cx.log = [this](const LogEvent& e) { logged.push_back(e); };
    }

    Messages stored() const {
        auto read = log->read_agent_messages("w1", params.session_id);
        EXPECT_TRUE(read) << read.error().message();
        return read ? read->messages : Messages{};
    }

    support::Expected<CompactionOutcome, CoreError> run(std::uint64_t estimate) {
        return CompactionRuntime::run(cx, plan, estimate);
    }
    std::uint64_t usable() const { return plan.capacity().usable_input; }
    std::uint64_t trigger() const { return plan.capacity().compaction_trigger; }
    const models::ContextCheckpointV1& checkpoint() const {
        return std::get<AgentMessage::ContextCheckpoint>(messages.front().value).checkpoint;
    }
};

TEST(CompactionStep, AModelCheckpointReplacesTheOlderConversation) {
    Step step(conversation());
    step.provider->push(submission());
    const auto outcome = step.run(step.usable() + 1);
    ASSERT_TRUE(outcome) << outcome.error().reason;
    EXPECT_EQ(*outcome, CompactionOutcome::retry());

    ASSERT_EQ(step.provider->calls(), 1u);
    const auto request = step.provider->requests()[0];
    EXPECT_EQ(request.purpose, models::ModelRequestPurpose::ContextCompaction);
    ASSERT_EQ(request.tools.size(), 1u);
    EXPECT_EQ(request.tools[0]["function"]["name"], "submit_context_checkpoint");
    const auto& control = std::get<AgentMessage::User>(request.messages.back().value);
    EXPECT_EQ(control.message_id.substr(0, 2), "i:");
    EXPECT_EQ(control.content.rfind("[Kesto runtime: checkpoint]", 0), 0u);
    EXPECT_EQ(request.messages.size(), conversation().size() + 1);
    EXPECT_EQ(request.identity.request_id.substr(0, 4), "llm_");

    // The store and the run both hold the checkpoint and the last two assistant turns.
    ASSERT_EQ(step.messages.size(), 5u);
    EXPECT_EQ(step.stored(), step.messages);
    const auto rebase = step.log->read_agent_process_page("w1", step.params.session_id, {}, 512);
    ASSERT_TRUE(rebase);
    const auto& last = rebase->events.back();
    EXPECT_EQ(last.type, "context.rebased");
    EXPECT_EQ(last.payload["sourceMessageId"], store::test_support::derived_id(9));
    EXPECT_EQ(last.payload["compactionRecord"]["messagesCovered"], 11);
    const auto& checkpoint = step.checkpoint();
    EXPECT_FALSE(checkpoint.semantic_fallback);
    EXPECT_EQ(checkpoint.objective->text, "answer the query");
    EXPECT_EQ(checkpoint.active_query->message_id, "q");
    EXPECT_EQ(step.continuation_resets, 1);
    EXPECT_EQ(step.plan.compactions, 1u);

    const auto warnings = step.recorder->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["code"], "contextCompressed");
    EXPECT_EQ(warnings[0]["message"],
              "Older conversation turns were omitted from the active model context; recent "
              "durable messages remain available.");
    const json& context = warnings[0]["context"];
    EXPECT_EQ(context["trigger"], "hard");
    EXPECT_EQ(context["messagesCovered"], 11);
    EXPECT_EQ(context["messagesRetained"], 4);
    EXPECT_EQ(context["sourceEstimatedTokens"], step.usable() + 1);
    EXPECT_EQ(context["semanticFallback"], false);
    EXPECT_TRUE(context["fallbackReason"].is_null());

    const RunAccounting& a = step.accounting;
    EXPECT_EQ(a.compaction_count, 1u);
    EXPECT_EQ(a.compaction_turns, 1u);
    EXPECT_EQ(a.model_turns, 1u);
    EXPECT_EQ(a.compaction_input_tokens, 500u);
    EXPECT_EQ(a.messages_covered, 11u);
    EXPECT_EQ(a.last_compaction_trigger, "hard");
    EXPECT_FALSE(a.last_compaction_fallback_reason);
    EXPECT_EQ(a.post_compaction_estimated_tokens, context["postCompactionEstimatedTokens"]);
}

TEST(CompactionStep, ARejectedDraftIsRepairedOnce) {
    Step step(conversation());
    step.provider->push(reply("Here is my summary.", {}));
    step.provider->push(submission());
    const auto outcome = step.run(step.usable() + 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, CompactionOutcome::retry());
    const auto requests = step.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The rejected answer and the repair instruction follow the first request's messages.
    ASSERT_EQ(requests[1].messages.size(), requests[0].messages.size() + 2);
    const auto& rejected = std::get<AgentMessage::Assistant>(requests[1].messages.end()[-2].value);
    EXPECT_EQ(rejected.content, "Here is my summary.");
    const auto& repair = std::get<AgentMessage::User>(requests[1].messages.back().value);
    EXPECT_NE(repair.content.find("failed with code invalidType"), std::string::npos);
    EXPECT_FALSE(step.checkpoint().semantic_fallback);
    EXPECT_EQ(step.accounting.compaction_repair_count, 1u);
    EXPECT_EQ(step.accounting.compaction_turns, 2u);
    EXPECT_EQ(step.accounting.checkpoint_validation_error_codes,
              (std::map<std::string, std::uint64_t>{{"invalidType", 1}}));
}

TEST(CompactionStep, RejectedDraftsOfAHardTriggerFallBackToADeterministicCheckpoint) {
    Step step(conversation());
    step.provider->push(submission(draft(), "workspace_read"));
    step.provider->push(reply("", {}, std::nullopt));
    const auto outcome = step.run(step.usable() + 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, CompactionOutcome::retry());
    const auto& checkpoint = step.checkpoint();
    EXPECT_TRUE(checkpoint.semantic_fallback);
    EXPECT_EQ(checkpoint.loss_notes.back(), "semantic fallback: missingSubmission");
    const json context = step.recorder->warnings().back()["context"];
    EXPECT_EQ(context["semanticFallback"], true);
    EXPECT_EQ(context["fallbackReason"], "missingSubmission");
    const RunAccounting& a = step.accounting;
    EXPECT_EQ(a.semantic_fallback_count, 1u);
    EXPECT_EQ(a.checkpoint_tool_misuse_count, 2u);
    EXPECT_EQ(a.estimated_input_attempts, 1u);
    EXPECT_EQ(a.reported_input_attempts, 1u);
    EXPECT_EQ(a.last_compaction_fallback_reason, "missingSubmission");
}

TEST(CompactionStep, ASoftTriggerDefersInsteadOfFallingBack) {
    Step step(conversation());
    step.provider->push(reply("no", {}));
    step.provider->push(reply("still no", {}));
    const std::uint64_t estimate = step.trigger();
    const auto outcome = step.run(estimate);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, CompactionOutcome::retry());
    EXPECT_EQ(step.plan.soft_threshold, estimate + step.usable() * 5 / 100);
    EXPECT_EQ(step.stored(), conversation());  // nothing rebased
    const auto warnings = step.recorder->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["code"], "checkpointDraftRejected");
    EXPECT_EQ(warnings[0]["message"],
              "The model context was compacted to stay within this run's input budget.");

    // Below the stored threshold nothing happens; at it, compaction starts again.
    EXPECT_EQ(*step.run(estimate + 1), CompactionOutcome::proceed());
    EXPECT_EQ(step.provider->calls(), 2u);
    step.provider->push(submission());
    EXPECT_EQ(*step.run(*step.plan.soft_threshold), CompactionOutcome::retry());
    EXPECT_FALSE(step.plan.soft_threshold);
    EXPECT_EQ(step.plan.compactions, 1u);
}

TEST(CompactionStep, WithoutTurnsLeftASoftTriggerWaitsAndAHardOneFallsBack) {
    Step soft(conversation());
    soft.accounting.model_turns = 49;
    EXPECT_EQ(*soft.run(soft.trigger()), CompactionOutcome::retry());
    EXPECT_TRUE(soft.plan.soft_threshold);
    EXPECT_EQ(soft.provider->calls(), 0u);
    EXPECT_EQ(*soft.run(soft.trigger() + 1), CompactionOutcome::proceed());

    Step hard(conversation());
    hard.accounting.model_turns = 49;
    EXPECT_EQ(*hard.run(hard.usable() + 1), CompactionOutcome::retry());
    EXPECT_EQ(hard.provider->calls(), 0u);
    EXPECT_EQ(hard.checkpoint().loss_notes.back(), "semantic fallback: insufficientModelTurns");

    Step closed(conversation());
    closed.cx.workspace_tools_open = false;
    EXPECT_EQ(*closed.run(closed.trigger()), CompactionOutcome::retry());
    EXPECT_EQ(closed.checkpoint().loss_notes.back(), "semantic fallback: toolFreeFinalization");

    Step cramped(conversation());
    cramped.cx.input_limit = 100;
    EXPECT_EQ(*cramped.run(cramped.trigger()),
              CompactionOutcome::exhausted("compactionBudgetHeadroom"));
    EXPECT_TRUE(cramped.logged.empty());
}

TEST(CompactionStep, StopsBeforeAnyModelCallWhenCompactionCannotContinue) {
    Step below(conversation());
    EXPECT_EQ(*below.run(below.trigger() - 1), CompactionOutcome::proceed());

    Step ninth(conversation());
    ninth.plan.compactions = 8;
    EXPECT_EQ(*ninth.run(ninth.usable() + 1),
              CompactionOutcome::exhausted("compactionLimitReached"));
    ASSERT_EQ(ninth.logged.size(), 1u);
    const LogEvent& event = ninth.logged[0];
    EXPECT_EQ(event.message, "context compaction cannot continue the run");
    EXPECT_EQ(std::get<std::string>(event.field("detail")->value),
              "per-run context compaction limit reached");
    EXPECT_EQ(std::get<std::string>(event.field("trigger")->value), "hard");
    EXPECT_EQ(std::get<std::uint64_t>(event.field("compaction_count")->value), 8u);
    EXPECT_EQ(event.field("detail_tokens"), nullptr);

    Messages short_run = conversation();
    short_run.resize(11);  // two assistant turns after the query
    Step tail(short_run);
    EXPECT_EQ(*tail.run(tail.usable() + 1), CompactionOutcome::exhausted("tailNotCompactable"));
    Step soft_tail(short_run);
    EXPECT_EQ(*soft_tail.run(soft_tail.trigger()), CompactionOutcome::proceed());
    EXPECT_TRUE(soft_tail.plan.soft_threshold);

    for (const Step* step : {&below, &ninth, &tail, &soft_tail}) {
        EXPECT_EQ(step->provider->calls(), 0u);
        EXPECT_TRUE(step->recorder->warnings().empty());
        EXPECT_EQ(step->stored(), step->messages);
    }
}

TEST(CompactionStep, AContextRejectionOfTheCheckpointTurnLowersTheWindow) {
    Step step(conversation());
    step.provider->push(ScriptedAttempt::failure(ModelError::context_window_exceeded(6'000)));
    const auto outcome = step.run(step.usable() + 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, CompactionOutcome::retry());
    EXPECT_EQ(step.plan.effective_window, 6'000u);
    EXPECT_FALSE(step.plan.window_lowered);  // cleared by the completed compaction
    const auto warnings = step.recorder->warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], (json{{"code", "contextLimitRecovered"},
                                 {"context",
                                  {{"configuredTokens", 8'000},
                                   {"effectiveTokens", 6'000},
                                   {"attempt", 1},
                                   {"semanticFallback", true}}}}));
    EXPECT_EQ(step.checkpoint().loss_notes.back(), "semantic fallback: providerContextLimit");
    EXPECT_EQ(step.accounting.context_limit_error_count, 1u);
    EXPECT_EQ(step.accounting.context_recovery_strategy, "providerHint");

    // A recent tail too large for the lowered window cannot be compacted.
    Step crowded(conversation(500));
    crowded.provider->push(ScriptedAttempt::failure(ModelError::context_window_exceeded({})));
    EXPECT_EQ(*crowded.run(crowded.usable() + 1),
              CompactionOutcome::exhausted("recoveredWindowTooSmall"));
    EXPECT_EQ(crowded.plan.effective_window, 4'096u);
    EXPECT_EQ(crowded.stored(), conversation(500));

    // With no recovery left the step fails with the provider's error.
    Step spent(conversation());
    spent.plan.recoveries = 3;
    spent.provider->push(ScriptedAttempt::failure(ModelError::context_window_exceeded({})));
    const auto failed = spent.run(spent.usable() + 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CoreError::Kind::Model);
    EXPECT_EQ(failed.error().model->kind(), models::ModelErrorKind::contextWindowExceeded);
}

TEST(CompactionStep, ProviderFailuresFallBackOrDefer) {
    Step hard(conversation());
    hard.provider->push(ScriptedAttempt::failure(ModelError::authentication()));
    EXPECT_EQ(*hard.run(hard.usable() + 1), CompactionOutcome::retry());
    EXPECT_EQ(hard.checkpoint().loss_notes.back(), "semantic fallback: checkpointProviderFailure");
    ASSERT_EQ(hard.logged.size(), 1u);
    EXPECT_EQ(hard.logged[0].message,
              "semantic checkpoint request failed; using deterministic fallback");

    Step soft(conversation());
    soft.provider->push(ScriptedAttempt::failure(ModelError::authentication()));
    EXPECT_EQ(*soft.run(soft.trigger()), CompactionOutcome::retry());
    EXPECT_TRUE(soft.plan.soft_threshold);
    EXPECT_EQ(soft.plan.compactions, 0u);
}

TEST(CompactionStep, AStaleAgentLogTailIsRefused) {
    Step step(conversation());
    support::CancellationToken cancel;
    step.cx.cancel = cancel;
    // Another tool round reaches the log while the checkpoint turn streams; the turn is then
    // cancelled, and the fallback's rebase no longer matches the log's tail.
    step.provider->push(ScriptedAttempt::hanging());
    std::optional<support::Expected<CompactionOutcome, CoreError>> outcome;
    std::thread runner([&] { outcome = step.run(step.usable() + 1); });
    const bool streaming = step.provider->wait_for_streaming(1);
    const bool late_turn = streaming && step.log->append_agent_message("w1", step.params.session_id,
                                                                       tool_turn(15, "c15"));
    const bool late_result = late_turn && step.log->append_agent_message(
                                              "w1", step.params.session_id, step_tool("c15", "{}"));
    cancel.cancel();
    runner.join();
    ASSERT_TRUE(streaming && late_turn && late_result);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().kind, CoreError::Kind::SessionStore);
    EXPECT_NE((*outcome).error().session_store.message().find("compare-and-swap"),
              std::string::npos);
    EXPECT_EQ(step.messages, conversation());
    EXPECT_EQ(step.stored().size(), conversation().size() + 2);
    EXPECT_EQ(step.plan.compactions, 0u);
    EXPECT_EQ(step.accounting.compaction_count, 0u);
    EXPECT_TRUE(step.recorder->warnings().empty());
}

TEST(CompactionStep, WithoutAStoreTheRunsOwnMessagesAreCompacted) {
    Step step(conversation(), false);
    step.params.settings.response_language = protocol::ResponseLanguage::ZhHans;
    step.provider->push(submission());
    EXPECT_EQ(*step.run(step.usable() + 1), CompactionOutcome::retry());
    EXPECT_EQ(step.messages.size(), 5u);
    EXPECT_EQ(step.recorder->warnings()[0]["message"],
              "较早的对话轮次已从当前模型上下文中省略；近期持久消息仍然可用。");
}

}  // namespace
}  // namespace kesto::core::compaction
