// Side questions through the core runtime: a real session store, a main run held open by its run
// step, and the scripted model provider answering the aside's one request.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-core/runtime/aside.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-core/tests/support/runtime_harness.h"
#include "kesto-support/testing/eventually.h"
#include "kesto-support/utf8.h"

namespace kesto::core {
namespace {

using AsideKind = CoreError::Kind;
using models::testing::ScriptedAttempt;
using nlohmann::json;
using testing::answer_turn;
using testing::error_of;
using testing::RuntimeHarness;
using testing::stall_until_cancelled;

protocol::AsideStartParams aside(const std::string& session_id, std::string aside_id = "aside-1",
                                 std::string question = "Which file is it reading?") {
    return {"ws-1", session_id, std::move(aside_id), std::move(question)};
}

// A harness whose session runs "run-1", held open until cancelled.
struct RunningSession {
    explicit RunningSession(std::optional<std::string> title = std::string("Notes"))
        : harness(stall_until_cancelled(entered)) {
        session_id = harness.open_session(std::move(title));
        auto started = harness.runtime->start_run(harness.run_params(session_id, "run-1", "q-1"),
                                                  harness.sink, harness.host);
        EXPECT_TRUE(started) << started.error().display();
        EXPECT_TRUE(testing::await_token(entered));
    }
    CoreResult<void> start(protocol::AsideStartParams params) {
        return harness.runtime->start_aside(std::move(params), harness.sink, harness.host);
    }
    support::CancellationToken entered;
    RuntimeHarness harness;
    std::string session_id;
};

TEST(AsideOutputTokens, AnEighthOfTheWindowWithinItsBounds) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {200'000, 4'096}, {32'768, 4'096}, {16'000, 2'000}, {4'096, 1'024}, {0, 1'024}};
    for (const auto& [window, expected] : cases)
        EXPECT_EQ(runtime::aside_max_output_tokens(window), expected) << window;
}

TEST(AsideStart, RefusesWhatItCannotAnswer) {
    RuntimeHarness harness;
    const std::string session = harness.open_session();
    auto& runtime = *harness.runtime;
    ASSERT_TRUE(
        runtime.try_add_workspace(std::make_shared<test_support::FakeWorkspaceBackend>("ws-2")));
    struct Case {
        protocol::AsideStartParams params;
        std::string display;
    };
    const std::vector<Case> cases = {
        {{"ws-9", session, "a1", "Why?"}, "workspace not found: ws-9"},
        {{"ws-1", "s-unknown", "a1", "Why?"}, "session not found: s-unknown"},
        {{"ws-2", session, "a1", "Why?"}, "session and scope refer to different workspaces"},
        {{"ws-1", session, "a1", "Why?"}, "run not found: active session run"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(runtime.start_aside(c.params, harness.sink, harness.host)).display(),
                  c.display);
    }
    EXPECT_TRUE(harness.sink->agent_events().empty());
    EXPECT_EQ(harness.provider->calls(), 0U);
}

TEST(AsideTask, AnswersFromTheConversationWithoutTouchingTheRunOrTheStore) {
    for (const auto mode :
         {protocol::ModelAuthenticationMode::ApiKey, protocol::ModelAuthenticationMode::OAuth}) {
        SCOPED_TRACE(mode == protocol::ModelAuthenticationMode::OAuth ? "oauth" : "api key");
        support::CancellationToken entered;
        RuntimeHarness harness(stall_until_cancelled(entered));
        const std::string session = harness.open_session();
        auto params = harness.run_params(session, "run-1", "q-1");
        params.settings.model.authentication_mode = mode;
        // Only the maker's gateway signs in with OAuth.
        if (mode == protocol::ModelAuthenticationMode::OAuth)
            params.settings.model.endpoint = std::string(protocol::kOrvanelGatewayBaseUrl);
        params.settings.response_language = protocol::ResponseLanguage::ZhHans;
        ASSERT_TRUE(harness.runtime->start_run(params, harness.sink, harness.host));
        ASSERT_TRUE(testing::await_token(entered));
        const int host_requests_before = harness.host->requests();
        const auto stored_before = harness.store->read("ws-1", session);
        ASSERT_TRUE(stored_before);

        harness.provider->push(answer_turn("It reads README.md."));
        ASSERT_TRUE(harness.runtime->start_aside(aside(session), harness.sink, harness.host));
        ASSERT_TRUE(harness.wait_for_event("aside-1", "asideCompleted"));

        const auto events = harness.events_of("aside-1");
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[0].type, "asideStarted");
        EXPECT_EQ(events[0].sequence, 1U);
        EXPECT_EQ(events[0].session_id, session);
        const json started = events[0].fields;
        EXPECT_EQ(started.at("asideId"), "aside-1");
        EXPECT_EQ(started.at("mainRunId"), "run-1");
        EXPECT_EQ(started.at("modelTurns"), 0);
        EXPECT_EQ(started.at("completedToolCalls"), 0);
        EXPECT_TRUE(started.at("elapsedMs").is_number_unsigned());
        EXPECT_EQ(events[1].sequence, 2U);
        EXPECT_EQ(json(events[1].fields),
                  (json{{"asideId", "aside-1"}, {"answer", "It reads README.md."}}));

        ASSERT_EQ(harness.provider->calls(), 1U);
        const auto request = harness.provider->requests()[0];
        EXPECT_EQ(request.purpose, models::ModelRequestPurpose::Aside);
        EXPECT_EQ(request.identity.run_id, "aside-1");
        EXPECT_EQ(request.identity.turn, 1U);
        EXPECT_EQ(request.identity.request_id.rfind("aside-request-", 0), 0U);
        EXPECT_EQ(request.tools, json::array());
        EXPECT_EQ(request.max_output_tokens, 4'096U);
        EXPECT_EQ(request.request_timeout_ms, 60'000U);
        EXPECT_EQ(request.stream_idle_timeout_ms, 30'000U);
        EXPECT_EQ(request.max_request_retries, 0U);
        EXPECT_FALSE(request.record_llm_log);
        EXPECT_EQ(request.instructions.rfind("Answer only the user's side question", 0), 0U);
        EXPECT_NE(request.instructions.find("Simplified Chinese (zh-Hans)"), std::string::npos)
            << request.instructions;
        // The conversation so far, then the status and the question.
        ASSERT_GE(request.messages.size(), 2U);
        const auto* first = std::get_if<models::AgentMessage::User>(&request.messages[0].value);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->message_id, "q-1");
        const auto* last = std::get_if<models::AgentMessage::User>(&request.messages.back().value);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->message_id.rfind("aside-input-", 0), 0U);
        const std::string status_line =
            last->content.substr(last->content.find('\n') + 1,
                                 last->content.find("\n\n") - last->content.find('\n') - 1);
        const json status = json::parse(status_line);
        EXPECT_EQ(status_line, status.dump());  // written with its members sorted
        EXPECT_EQ(status.at("mainRunId"), "run-1");
        EXPECT_EQ(status.at("status"), "running");
        EXPECT_EQ(last->content.substr(0, last->content.find('\n')),
                  "[Kesto runtime: main-run-status]");
        EXPECT_EQ(last->content.substr(last->content.find("\n\n")),
                  "\n\n[Side question]\nWhich file is it reading?");

        const bool oauth = mode == protocol::ModelAuthenticationMode::OAuth;
        EXPECT_EQ(harness.host->requests() - host_requests_before, oauth ? 0 : 1);
        EXPECT_EQ(request.api_key.has_value(), !oauth);
        if (request.api_key) {
            EXPECT_EQ(request.api_key->expose(), "sk-test");
        }

        // The run goes on, alone with its own events; the store saw nothing of the aside.
        EXPECT_TRUE(harness.runtime->run_registered("run-1"));
        EXPECT_TRUE(harness.events_of("run-1").empty());
        const auto stored_after = harness.store->read("ws-1", session);
        ASSERT_TRUE(stored_after);
        EXPECT_EQ(stored_after->turns.size(), stored_before->turns.size());
        // The aside leaves the registry just after its final event.
        EXPECT_TRUE(support::testing::eventually(
            [&] { return !harness.runtime->cancel_aside(session, "aside-1"); }));
        EXPECT_EQ(error_of(harness.runtime->cancel_aside(session, "aside-1")).display(),
                  "run not found: aside-1");
        ASSERT_TRUE(harness.runtime->cancel_session_run(session, "run-1"));
        ASSERT_TRUE(harness.wait_for_event("run-1", "cancelled"));
    }
}

TEST(AsideTask, AnswersThatAreNotOnePlainTextFailInTheRunsLanguage) {
    struct Case {
        std::string name;
        ScriptedAttempt attempt;
        protocol::ResponseLanguage language;
        std::string message;
        std::string category;
    };
    std::vector<Case> cases;
    cases.push_back({"blank", answer_turn(" \n\t "), protocol::ResponseLanguage::En,
                     "The side question could not be completed.", "invalidOutput"});
    cases.push_back({"tool calls",
                     testing::tool_turn({{"c1", "workspace_read", json::object()}}, "Let me look."),
                     protocol::ResponseLanguage::ZhHans, "旁路提问暂时无法完成。",
                     "invalidOutput"});
    cases.push_back({"cut off", answer_turn("It reads", models::FinishReason::Length),
                     protocol::ResponseLanguage::En, "The side question could not be completed.",
                     "invalidOutput"});
    cases.push_back(
        {"provider failure", ScriptedAttempt::failure(models::ModelError::http(500, std::nullopt)),
         protocol::ResponseLanguage::En, "The side question could not be completed.", "provider"});
    cases.push_back({"rejected key", ScriptedAttempt::failure(models::ModelError::authentication()),
                     protocol::ResponseLanguage::ZhHans, "旁路提问暂时无法完成。",
                     "authentication"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::CancellationToken entered;
        RuntimeHarness harness(stall_until_cancelled(entered));
        const std::string session = harness.open_session();
        auto params = harness.run_params(session, "run-1", "q-1");
        params.settings.response_language = c.language;
        ASSERT_TRUE(harness.runtime->start_run(params, harness.sink, harness.host));
        harness.provider->push(std::move(c.attempt));
        ASSERT_TRUE(harness.runtime->start_aside(aside(session), harness.sink, harness.host));
        ASSERT_TRUE(harness.wait_for_event("aside-1", "asideFailed"));
        const auto events = harness.events_of("aside-1");
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(events[1].sequence, 2U);
        EXPECT_EQ(json(events[1].fields),
                  (json{{"asideId", "aside-1"}, {"message", c.message}, {"category", c.category}}));
        // No retry, whatever the run's policy says.
        EXPECT_EQ(harness.provider->calls(), 1U);
    }
}

// A host that holds the credential request until the request is cancelled.
class WaitingHost final : public HostServices {
  public:
    CoreResult<std::optional<std::string>> credential(
        std::string_view, std::string_view, std::string_view,
        const support::CancellationToken& token) override {
        asked.cancel();
        testing::await_token(token, std::chrono::seconds(20));
        return support::unexpected(CoreError::with_reason(AsideKind::HostService, "cancelled"));
    }
    support::CancellationToken asked;
};

TEST(AsideTask, CancellationEndsItWithItsCancelledEvent) {
    // Cancelled inside the model request, and while the host is still asked for the credential.
    for (const bool at_credential : {false, true}) {
        SCOPED_TRACE(at_credential ? "at the credential" : "in the model request");
        RunningSession running;
        auto& harness = running.harness;
        auto host = std::make_shared<WaitingHost>();
        harness.provider->push(ScriptedAttempt::hanging());
        ASSERT_TRUE(harness.runtime->start_aside(
            aside(running.session_id), harness.sink,
            at_credential ? std::static_pointer_cast<HostServices>(host) : harness.host));
        if (at_credential) {
            ASSERT_TRUE(testing::await_token(host->asked));
        } else {
            ASSERT_TRUE(harness.provider->wait_for_streaming(1));
        }
        EXPECT_EQ(error_of(harness.runtime->cancel_aside("s-other", "aside-1")).kind,
                  AsideKind::ScopeWorkspaceMismatch);
        ASSERT_TRUE(harness.runtime->cancel_aside(running.session_id, "aside-1"));
        ASSERT_TRUE(harness.wait_for_event("aside-1", "asideCancelled"));
        const auto events = harness.events_of("aside-1");
        ASSERT_EQ(events.size(), 2U);
        EXPECT_EQ(json(events[1].fields), (json{{"asideId", "aside-1"}}));
        EXPECT_EQ(harness.provider->calls(), at_credential ? 0U : 1U);
        EXPECT_EQ(harness.provider->streaming(), 0U);
        // The run was not touched.
        EXPECT_TRUE(harness.runtime->run_registered("run-1"));
    }
}

TEST(AsideStart, OneIdIsOneAside) {
    RunningSession running;
    auto& harness = running.harness;
    harness.provider->push(ScriptedAttempt::hanging());
    ASSERT_TRUE(running.start(aside(running.session_id)));
    ASSERT_TRUE(harness.provider->wait_for_streaming(1));
    // The same start again changes nothing; the same id for another question is refused.
    EXPECT_TRUE(running.start(aside(running.session_id)));
    EXPECT_EQ(error_of(running.start(aside(running.session_id, "aside-1", "Another?"))).display(),
              "run ID already exists: aside-1");
    // Two asides of one session run side by side under their own ids.
    harness.provider->push(answer_turn("Yes."));
    ASSERT_TRUE(running.start(aside(running.session_id, "aside-2", "Is it done?")));
    ASSERT_TRUE(harness.wait_for_event("aside-2", "asideCompleted"));
    ASSERT_TRUE(harness.runtime->cancel_aside(running.session_id, "aside-1"));
    ASSERT_TRUE(harness.wait_for_event("aside-1", "asideCancelled"));
    EXPECT_EQ(harness.provider->calls(), 2U);
    EXPECT_EQ(harness.events_of("aside-1").size(), 2U);
}

TEST(AsideTask, ClosingTheSessionEndsItWithoutAFinalEvent) {
    RunningSession running;
    auto& harness = running.harness;
    harness.provider->push(ScriptedAttempt::hanging());
    ASSERT_TRUE(running.start(aside(running.session_id)));
    ASSERT_TRUE(harness.provider->wait_for_streaming(1));
    ASSERT_TRUE(harness.runtime->close_session("ws-1", running.session_id));
    // Closing joined the aside: it is over, with its start and nothing after.
    EXPECT_EQ(harness.provider->streaming(), 0U);
    const auto events = harness.events_of("aside-1");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].type, "asideStarted");
    EXPECT_EQ(error_of(harness.runtime->cancel_aside(running.session_id, "aside-1")).kind,
              AsideKind::RunNotFound);
}

// A provider whose answer waits for the test to let it go.
class HeldProvider final : public models::ModelProvider {
  public:
    explicit HeldProvider(std::shared_ptr<models::ModelProvider> inner)
        : inner_(std::move(inner)) {}
    nlohmann::json llm_log_request(const models::ModelRequest& request) const override {
        return inner_->llm_log_request(request);
    }
    support::Expected<models::ContinuationTokenOverhead, models::ModelError>
    continuation_token_overhead(const models::ModelRequest& request,
                                const models::TokenEstimator& estimator) const override {
        return inner_->continuation_token_overhead(request, estimator);
    }
    support::Expected<models::ModelResult, models::ModelError> stream(
        const models::ModelRequest& request, models::ModelStreamSender events,
        const support::CancellationToken& token, bool include_log_payload) const override {
        reached.cancel();
        const support::CancellationToken either;
        auto on_release = released.on_cancel([either] { either.cancel(); });
        auto on_cancel = token.on_cancel([either] { either.cancel(); });
        testing::await_token(either, std::chrono::seconds(20));
        return inner_->stream(request, std::move(events), token, include_log_payload);
    }
    support::CancellationToken reached;
    support::CancellationToken released;

  private:
    std::shared_ptr<models::ModelProvider> inner_;
};

TEST(AsideTask, CompletesAfterItsMainRunHasEnded) {
    support::CancellationToken entered;
    auto scripted = std::make_shared<models::testing::ScriptedProvider>();
    auto held = std::make_shared<HeldProvider>(scripted);
    RuntimeHarness harness(stall_until_cancelled(entered),
                           std::make_shared<testing::ScriptedProviderFactory>(held));
    const std::string session = harness.open_session();
    ASSERT_TRUE(harness.runtime->start_run(harness.run_params(session, "run-1", "q-1"),
                                           harness.sink, harness.host));
    scripted->push(answer_turn("Still here."));
    ASSERT_TRUE(harness.runtime->start_aside(aside(session), harness.sink, harness.host));
    ASSERT_TRUE(testing::await_token(held->reached));
    ASSERT_TRUE(harness.runtime->cancel_session_run(session, "run-1"));
    ASSERT_TRUE(harness.wait_for_event("run-1", "cancelled"));
    held->released.cancel();
    ASSERT_TRUE(harness.wait_for_event("aside-1", "asideCompleted"));
}

}  // namespace
}  // namespace kesto::core
