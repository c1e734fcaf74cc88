// Runs through the core runtime, end to end with a scripted run step over the real session store:
// the run task's terminal branches, continuations and revisions built on earlier runs, and the
// title a new conversation's first question gets.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kesto-core/tests/support/runtime_harness.h"
#include "kesto-session-store/identity.h"
#include "kesto-support/testing/eventually.h"

namespace kesto::core {
namespace {

using LaunchKind = CoreError::Kind;
using models::testing::ScriptedAttempt;
using nlohmann::json;
using testing::error_of;
using testing::RuntimeHarness;

// A run step that records what each run was given and then answers, or holds its run until it is
// cancelled. Whether a run holds is chosen per run id.
class ScriptedStep {
  public:
    RunStep step() {
        return [this](orchestrator::RunStepInput input) -> CoreResult<RunOutcome> {
            bool hold = false;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(input.params);
                hold = held_.contains(input.params.run_id);
            }
            if (hold) {
                testing::await_token(input.cancel, std::chrono::seconds(20));
                ended_ = true;
                return support::unexpected(CoreError::of(LaunchKind::Cancelled));
            }
            RunOutcome outcome;
            outcome.answer = "Answer to " + input.params.prompt;
            outcome.usage.input_tokens = 1'000;
            outcome.usage.output_tokens = 20;
            ended_ = true;
            return outcome;
        };
    }
    void hold(std::string run_id) {
        std::lock_guard lock(mutex_);
        held_.insert(std::move(run_id));
    }
    std::vector<protocol::RunStartParams> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Whether the last step had returned (the run task waits for it before its terminal state).
    bool ended() const { return ended_; }

  private:
    mutable std::mutex mutex_;
    std::vector<protocol::RunStartParams> seen_;
    std::unordered_set<std::string> held_;
    std::atomic<bool> ended_ = false;
};

const store::StoredMessage* turn_of(const store::SessionProjection& session, std::string_view id) {
    for (const auto& turn : session.turns) {
        if (turn.id == id) return &turn;
    }
    return nullptr;
}

// The run task lets its session go just after its terminal event.
bool released(RuntimeHarness& harness, const std::string& session) {
    auto snapshot = harness.runtime->session_snapshot(session);
    return snapshot && !snapshot->active_run_id && !harness.runtime->run_registered("run-1");
}

TEST(RunTaskThroughTheRuntime, EachEndIsStoredBeforeItsOneTerminalEvent) {
    struct Case {
        std::string name;
        bool hold;
        bool cancel;
        std::uint64_t wall_time_ms;
        std::string terminal;
        std::string recommended_action;
    };
    const std::vector<Case> cases = {
        {"answer", false, false, 600'000, "completed", ""},
        {"cancelled", true, true, 600'000, "cancelled", "resume"},
        {"wall time", true, false, 150, "budgetExhausted", "continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStep script;
        if (c.hold) script.hold("run-1");
        RuntimeHarness harness(script.step());
        const std::string session = harness.open_session();
        auto params = harness.run_params(session, "run-1", "q-1", "What starts the engine?");
        params.settings.budget.max_wall_time_ms = c.wall_time_ms;
        ASSERT_TRUE(harness.runtime->start_run(params, harness.sink, harness.host));
        EXPECT_EQ(harness.runtime->session_snapshot(session)->active_run_id, "run-1");
        if (c.cancel) {
            ASSERT_TRUE(support::testing::eventually([&] { return !script.seen().empty(); }));
            ASSERT_TRUE(harness.runtime->cancel_session_run(session, "run-1"));
            // Twice is harmless.
            EXPECT_TRUE(harness.runtime->cancel_session_run(session, "run-1"));
        }
        ASSERT_TRUE(harness.wait_for_event("run-1", c.terminal));
        EXPECT_TRUE(script.ended());

        const auto events = harness.events_of("run-1");
        ASSERT_FALSE(events.empty());
        for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
        const json terminal = events.back().fields;
        EXPECT_EQ(events.back().type, c.terminal);

        // What the event says is already in the store, under the run's response id.
        auto stored = harness.store->read("ws-1", session);
        ASSERT_TRUE(stored);
        const auto* response = turn_of(*stored, store::identity::run_response_message_id("run-1"));
        ASSERT_TRUE(response);
        EXPECT_FALSE(stored->active_run_id);
        if (c.terminal == "completed") {
            EXPECT_EQ(terminal.at("answer"), "Answer to What starts the engine?");
            EXPECT_EQ(terminal.at("metrics").at("sessionContinuationCacheCommit"), "notEligible");
            EXPECT_EQ(response->text, "Answer to What starts the engine?");
            EXPECT_FALSE(terminal.contains("recovery"));
        } else {
            ASSERT_TRUE(response->runtime_notice);
            EXPECT_EQ(response->runtime_notice->terminal, c.terminal);
            EXPECT_EQ(terminal.at("recovery").at("recommendedAction"), c.recommended_action);
            EXPECT_EQ(terminal.at("response"), response->text);
        }
        if (c.terminal == "budgetExhausted") {
            EXPECT_EQ(terminal.at("budget"),
                      (json{{"reason", "wallTime"}, {"used", 150}, {"limit", 150}}));
        }
        // Released right after the event: the session can run again.
        EXPECT_TRUE(support::testing::eventually([&] { return released(harness, session); }));
    }
}

TEST(RunContinuation, ContinuesAnInterruptedRunFromItsSourceQuestionOnce) {
    ScriptedStep script;
    script.hold("run-1");
    RuntimeHarness harness(script.step());
    const std::string session = harness.open_session();
    auto params = harness.run_params(session, "run-1", "q-1", "Where is start() defined?");
    params.scope.type = protocol::ScopeKind::File;
    params.scope.path = "src/engine.cpp";
    ASSERT_TRUE(harness.runtime->start_run(params, harness.sink, harness.host));
    ASSERT_TRUE(support::testing::eventually([&] { return !script.seen().empty(); }));

    protocol::RunContinuationStartParams continuation;
    continuation.session_id = session;
    continuation.run_id = "run-2";
    continuation.control_id = "ctl-1";
    continuation.interrupted_run_id = "run-1";
    continuation.settings = params.settings;
    // Not while the run it would continue still runs.
    EXPECT_EQ(
        error_of(harness.runtime->continue_run(continuation, harness.sink, harness.host)).kind,
        LaunchKind::SessionRunActive);
    ASSERT_TRUE(harness.runtime->cancel_session_run(session, "run-1"));
    ASSERT_TRUE(harness.wait_for_event("run-1", "cancelled"));
    ASSERT_TRUE(support::testing::eventually([&] { return released(harness, session); }));

    auto continued = harness.runtime->continue_run(continuation, harness.sink, harness.host);
    ASSERT_TRUE(continued) << continued.error().display();
    ASSERT_TRUE(harness.wait_for_event("run-2", "completed"));
    const auto seen = script.seen();
    ASSERT_EQ(seen.size(), 2U);
    // The source question's text, under the control message; the whole workspace as its scope.
    EXPECT_EQ(seen[1].prompt, "Where is start() defined?");
    EXPECT_EQ(seen[1].query_message_id, "ctl-1");
    EXPECT_EQ(seen[1].scope.type, protocol::ScopeKind::Workspace);
    EXPECT_EQ(seen[1].scope.workspace_id, "ws-1");
    // A title-less conversation would have been titled by its question, not by a continuation.
    EXPECT_EQ(harness.runtime->title_task_count(), 0U);

    ASSERT_TRUE(support::testing::eventually(
        [&] { return !harness.runtime->session_snapshot(session)->active_run_id; }));
    // The same continuation again changes nothing.
    const std::size_t events = harness.sink->agent_events().size();
    EXPECT_TRUE(harness.runtime->continue_run(continuation, harness.sink, harness.host));
    EXPECT_EQ(script.seen().size(), 2U);
    EXPECT_EQ(harness.sink->agent_events().size(), events);

    // The interrupted run is no longer the conversation's last word: it cannot be continued again.
    auto again = continuation;
    again.run_id = "run-3";
    again.control_id = "ctl-2";
    EXPECT_EQ(error_of(harness.runtime->continue_run(again, harness.sink, harness.host)).display(),
              "session store error: query revision target is not a visible user message");
}

TEST(RunRevision, AnswersAnEditedQuestionAnewAndRefusesWhatIsNoQuestion) {
    ScriptedStep script;
    RuntimeHarness harness(script.step());
    const std::string session = harness.open_session();
    ASSERT_TRUE(harness.runtime->start_run(harness.run_params(session, "run-1", "q-1"),
                                           harness.sink, harness.host));
    ASSERT_TRUE(harness.wait_for_event("run-1", "completed"));
    ASSERT_TRUE(support::testing::eventually([&] { return released(harness, session); }));

    auto revision_of = [&](std::string target, std::string query, std::string prompt) {
        protocol::QueryRevisionStartParams revision;
        revision.session_id = session;
        revision.run_id = "run-2";
        revision.query_message_id = std::move(query);
        revision.target_message_id = std::move(target);
        revision.prompt = std::move(prompt);
        revision.settings = harness.run_params(session, "x", "y").settings;
        return revision;
    };
    const struct {
        std::string target;
        std::string display;
    } refused[] = {
        {store::identity::run_response_message_id("run-1"),
         "session store error: query revision target is not a visible user message"},
        {"q-unknown", "session store error: message not found: q-unknown"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(error_of(harness.runtime->revise_query(revision_of(r.target, "q-2", "Edited?"),
                                                         harness.sink, harness.host))
                      .display(),
                  r.display);
    }

    const auto revision = revision_of("q-1", "q-2", "What does start() return?");
    ASSERT_TRUE(harness.runtime->revise_query(revision, harness.sink, harness.host));
    ASSERT_TRUE(harness.wait_for_event("run-2", "completed"));
    const auto seen = script.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].prompt, "What does start() return?");
    EXPECT_EQ(seen[1].query_message_id, "q-2");
    // The revised question took the place of the one it replaces, with its scope.
    auto stored = harness.store->read("ws-1", session);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(turn_of(*stored, "q-2"));
    EXPECT_EQ(turn_of(*stored, "q-2")->text, "What does start() return?");
    EXPECT_EQ(seen[1].scope.type, seen[0].scope.type);

    ASSERT_TRUE(support::testing::eventually(
        [&] { return !harness.runtime->session_snapshot(session)->active_run_id; }));
    // The same revision again is accepted and changes nothing; the same new id for another text
    // is refused.
    EXPECT_TRUE(harness.runtime->revise_query(revision, harness.sink, harness.host));
    EXPECT_EQ(script.seen().size(), 2U);
    EXPECT_EQ(error_of(harness.runtime->revise_query(revision_of("q-1", "q-2", "Other text"),
                                                     harness.sink, harness.host))
                  .display(),
              "session store error: query revision target is not a visible user message");
}

TEST(SessionTitleThroughTheRuntime, TheFirstQuestionOfANewConversationGetsAGeneratedTitle) {
    struct Case {
        std::string name;
        ScriptedAttempt answer;
        std::optional<std::string> title;  // none: the fallback title stays
        std::string log;
    };
    std::vector<Case> cases;
    cases.push_back({"fenced JSON",
                     testing::answer_turn("```json\n{\"title\":\"Engine start\"}\n```"),
                     "Engine start", "generated conversation title committed"});
    cases.push_back({"no valid title", testing::answer_turn("Engine start"), std::nullopt,
                     "conversation title generation returned no valid title"});
    cases.push_back({"provider failure",
                     ScriptedAttempt::failure(models::ModelError::http(503, std::nullopt)),
                     std::nullopt, "conversation title generation failed"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStep script;
        script.hold("run-1");
        RuntimeHarness harness(script.step());
        const std::string session = harness.open_session(std::nullopt);
        harness.provider->push(std::move(c.answer));
        ASSERT_TRUE(harness.runtime->start_run(
            harness.run_params(session, "run-1", "q-1", "How does the engine start?"), harness.sink,
            harness.host));
        ASSERT_TRUE(
            support::testing::eventually([&] { return !harness.log.named(c.log).empty(); }));
        ASSERT_TRUE(
            support::testing::eventually([&] { return harness.runtime->title_task_count() == 0; }));

        ASSERT_EQ(harness.provider->calls(), 1U);
        const auto request = harness.provider->requests()[0];
        EXPECT_EQ(request.purpose, models::ModelRequestPurpose::SessionTitle);
        EXPECT_EQ(request.identity.request_id.rfind("title_q-1_", 0), 0U);
        auto stored = harness.store->read("ws-1", session);
        ASSERT_TRUE(stored);
        std::size_t renames = 0;
        for (const auto& event : harness.sink->session_events())
            renames += event.type == "session.metadata.updated";
        if (c.title) {
            EXPECT_EQ(stored->title.text, *c.title);
            EXPECT_EQ(renames, 1U);
        } else {
            EXPECT_EQ(stored->title.text, "How does the engine start?");
            EXPECT_EQ(renames, 0U);
        }
        // The run went on untouched, with no event of the title's.
        EXPECT_TRUE(harness.runtime->run_registered("run-1"));
        EXPECT_TRUE(harness.events_of("run-1").empty());
    }
}

}  // namespace
}  // namespace kesto::core
