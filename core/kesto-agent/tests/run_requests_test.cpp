#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/host_services.h"
#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-agent/transport.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-protocol/run.h"
#include "kesto-support/deadline.h"

namespace kesto::agent::server {
namespace {

using core::CoreError;
using core::CoreResult;
using core::test_support::error_of;
using nlohmann::json;

// Records what the run handlers hand over; refuses with `refusal` when one is set. Every other
// operation is a fault of the handler under test.
class RunRequestsFakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::vector<std::string> calls;
    std::optional<CoreError> refusal;
    std::optional<protocol::RunStartParams> started;
    std::shared_ptr<core::EventSink> events;
    std::shared_ptr<core::HostServices> host;
    // Asked of the host while a start is registered, as a run does before its first model turn.
    std::optional<support::CancellationToken> credential_token;
    std::optional<CoreResult<std::optional<std::string>>> credential;

    CoreResult<void> start_run(protocol::RunStartParams params,
                               std::shared_ptr<core::EventSink> sink,
                               std::shared_ptr<core::HostServices> services) override {
        started = std::move(params);
        return record("start_run " + started->run_id, std::move(sink), std::move(services));
    }
    CoreResult<void> continue_run(protocol::RunContinuationStartParams params,
                                  std::shared_ptr<core::EventSink> sink,
                                  std::shared_ptr<core::HostServices> services) override {
        return record("continue_run " + params.run_id + " " + params.control_id, std::move(sink),
                      std::move(services));
    }
    CoreResult<void> revise_query(protocol::QueryRevisionStartParams params,
                                  std::shared_ptr<core::EventSink> sink,
                                  std::shared_ptr<core::HostServices> services) override {
        return record("revise_query " + params.run_id + " " + params.target_message_id,
                      std::move(sink), std::move(services));
    }
    CoreResult<void> start_aside(protocol::AsideStartParams params,
                                 std::shared_ptr<core::EventSink> sink,
                                 std::shared_ptr<core::HostServices> services) override {
        return record("start_aside " + params.aside_id, std::move(sink), std::move(services));
    }
    CoreResult<void> cancel_session_run(std::string_view session_id,
                                        std::string_view run_id) override {
        calls.push_back("cancel_session_run " + std::string(session_id) + " " +
                        std::string(run_id));
        return outcome();
    }
    CoreResult<void> cancel_aside(std::string_view session_id, std::string_view aside_id) override {
        calls.push_back("cancel_aside " + std::string(session_id) + " " + std::string(aside_id));
        return outcome();
    }

  protected:
    void on_default_call(std::string_view) override {
        ADD_FAILURE() << "the run handlers called an unrelated runtime operation";
    }

  private:
    CoreResult<void> record(std::string call, std::shared_ptr<core::EventSink> sink,
                            std::shared_ptr<core::HostServices> services) {
        calls.push_back(std::move(call));
        events = std::move(sink);
        host = std::move(services);
        if (credential_token && host) {
            credential = host->credential("p1", "s1", "r1", *credential_token);
        }
        return outcome();
    }
    CoreResult<void> outcome() const {
        if (refusal) return support::unexpected(*refusal);
        return {};
    }
};

class NullSink final : public core::EventSink {
  public:
    void emit_agent_event(core::RunEvent) override {}
    void emit_session_event(core::StoredEvent) override {}
};

struct Fixture {
    std::shared_ptr<RunRequestsFakeRuntime> runtime = std::make_shared<RunRequestsFakeRuntime>();
    ServerState state{test_support::server_services(runtime)};
    std::shared_ptr<EventSink> sink = std::make_shared<NullSink>();
    std::shared_ptr<HostServices> host;

    Fixture() { state.lifecycle.state = protocol::LifecycleState::Ready; }

    std::string call(std::string method, json params) {
        protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), state, sink, host,
                                         support::CancellationToken::none());
        return protocol::RpcMessage::encode(response).value();
    }
};

json model() {
    return json::parse(R"({
        "providerId": "p1", "providerName": "Provider", "apiType": "anthropic",
        "endpoint": "https://models.invalid/v1", "modelId": "m-1", "contextWindowTokens": 200000,
        "thinkingMode": "providerDefault", "reasoningEffort": "providerDefault",
        "authenticationMode": "apiKey", "imageInputEnabled": true})");
}

json with_settings(json identifiers) {
    identifiers.update(json::parse(R"({
        "overlayGeneration": 0,
        "answerPreferences": {"evidenceDepth": "deep", "verbosity": "concise",
                              "register": "plain", "visualization": "avoid"},
        "workspaceWriteEnabled": false, "responseLanguage": "en", "recordLlmLog": false,
        "requestPolicy": {"requestTimeoutMs": 120000, "streamIdleTimeoutMs": 60000,
                          "maxRequestRetries": 2},
        "exploration": {"maxConcurrent": 4}})"));
    identifiers["model"] = model();
    return identifiers;
}

json run_start(json scope = {{"type", "workspace"}, {"workspaceId", "w1"}}) {
    return with_settings({{"sessionId", "s1"},
                          {"runId", "Run-7.a_b"},
                          {"queryMessageId", "q1"},
                          {"prompt", "Why?"},
                          {"imageInputs", json::array()},
                          {"scope", std::move(scope)}});
}

json run_continue() {
    return with_settings(
        {{"sessionId", "s1"}, {"runId", "r2"}, {"controlId", "c1"}, {"interruptedRunId", "r1"}});
}

json query_revise() {
    return with_settings({{"sessionId", "s1"},
                          {"runId", "r3"},
                          {"queryMessageId", "q2"},
                          {"targetMessageId", "q1"},
                          {"prompt", "Why not?"}});
}

json aside_start() {
    return {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"asideId", "a1"}, {"prompt", "Quick?"}};
}

std::string requests_success(const json& result) {
    return json{{"jsonrpc", "2.0"}, {"id", "r1"}, {"result", result}}.dump();
}

std::string invalid_params(std::string_view reason, std::string_view code) {
    return json{{"jsonrpc", "2.0"},
                {"id", "r1"},
                {"error",
                 {{"code", -32602},
                  {"message", "Invalid params"},
                  {"data", {{"reason", reason}, {"reasonCode", code}}}}}}
        .dump();
}

TEST(RunRequests, StartsAnswerTheSentIdentifierOnceTheRuntimeAcceptedAndShareSinkAndHost) {
    const struct {
        const char* method;
        json params;
        std::string call;
        std::string answer;
    } cases[] = {
        {"agent/run.start", run_start(), "start_run Run-7.a_b",
         R"({"id":"r1","jsonrpc":"2.0","result":{"accepted":true,"runId":"Run-7.a_b"}})"},
        {"agent/run.continue", run_continue(), "continue_run r2 c1",
         R"({"id":"r1","jsonrpc":"2.0","result":{"accepted":true,"runId":"r2"}})"},
        {"agent/query.revise", query_revise(), "revise_query r3 q1",
         R"({"id":"r1","jsonrpc":"2.0","result":{"accepted":true,"runId":"r3"}})"},
        {"agent/aside.start", aside_start(), "start_aside a1",
         R"({"id":"r1","jsonrpc":"2.0","result":{"accepted":true,"asideId":"a1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Fixture fixture;
        auto [transport, writer] = OutboundTransport::create();
        fixture.host = std::make_shared<HostServices>(transport);
        EXPECT_EQ(fixture.call(c.method, c.params), c.answer);
        EXPECT_EQ(fixture.runtime->calls, std::vector<std::string>{c.call});
        EXPECT_EQ(fixture.runtime->events, fixture.sink);
        EXPECT_NE(fixture.runtime->host, nullptr);
    }
}

TEST(RunRequests, RunStartHandsTheWholeRecordOver) {
    Fixture fixture;
    fixture.call("agent/run.start",
                 run_start({{"type", "file"}, {"workspaceId", "w1"}, {"path", "src/main.rs"}}));
    ASSERT_TRUE(fixture.runtime->started);
    EXPECT_EQ(fixture.runtime->started->query_message_id, "q1");
    EXPECT_EQ(fixture.runtime->started->prompt, "Why?");
    EXPECT_EQ(fixture.runtime->started->scope.path, std::optional<std::string>("src/main.rs"));
    EXPECT_EQ(fixture.runtime->started->settings.request_policy.request_timeout_ms, 120000u);
}

TEST(RunRequests, CancellationsPassSessionAndIdentifierAndIgnoreTheReason) {
    Fixture fixture;
    EXPECT_EQ(fixture.call("agent/run.cancel",
                           {{"sessionId", "s1"}, {"runId", "r9"}, {"reason", "user pressed stop"}}),
              requests_success({{"accepted", true}}));
    EXPECT_EQ(fixture.call("agent/aside.cancel", {{"sessionId", "s1"}, {"asideId", "a4"}}),
              requests_success({{"accepted", true}}));
    EXPECT_EQ(fixture.runtime->calls,
              (std::vector<std::string>{"cancel_session_run s1 r9", "cancel_aside s1 a4"}));
}

TEST(RunRequests, UnreadableParamsAreAnsweredWithTheReadersMessageAndReachNoRuntime) {
    const struct {
        const char* method;
        json params;
        std::string reason;
    } cases[] = {
        {"agent/run.start", nullptr, "invalid type: null, expected struct RunStartParams"},
        {"agent/aside.cancel", {{"sessionId", "s1"}}, "missing field `asideId`"},
        {"agent/run.cancel",
         {{"sessionId", "s1"}, {"runId", 7}, {"reason", ""}},
         "invalid type: integer `7`, expected a string"},
        {"agent/aside.start",
         [] {
             json params = aside_start();
             params["extra"] = true;
             return params;
         }(),
         "unknown field `extra`, expected one of `workspaceId`, `sessionId`, `asideId`, `prompt`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Fixture fixture;
        EXPECT_EQ(fixture.call(c.method, c.params), json({{"jsonrpc", "2.0"},
                                                          {"id", "r1"},
                                                          {"error",
                                                           {{"code", -32602},
                                                            {"message", "Invalid params"},
                                                            {"data", {{"reason", c.reason}}}}}})
                                                        .dump());
        EXPECT_TRUE(fixture.runtime->calls.empty());
    }
}

TEST(RunRequests, FailedValidationIsAnsweredWithReasonAndCodeAndReachesNoRuntime) {
    json slow = run_start();
    slow["requestPolicy"]["requestTimeoutMs"] = 1;
    json empty_prompt = run_start();
    empty_prompt["prompt"] = "";
    const struct {
        const char* name;
        const char* method;
        json params;
        std::string answer;
    } cases[] = {
        {"timeout below its minimum", "agent/run.start", slow,
         invalid_params("requestTimeoutMs is outside the supported range", "invalidParams")},
        {"empty prompt", "agent/run.start", empty_prompt,
         invalid_params("prompt must not be empty", "promptNotEmpty")},
        {"aside id ..",
         "agent/aside.cancel",
         {{"sessionId", "s1"}, {"asideId", ".."}},
         invalid_params("sessionId and asideId must be valid durable identifiers",
                        "invalidParams")},
        {"run id with a slash",
         "agent/run.cancel",
         {{"sessionId", "s1"}, {"runId", "r/1"}, {"reason", ""}},
         invalid_params("sessionId and runId must be valid durable identifiers", "invalidParams")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        EXPECT_EQ(fixture.call(c.method, c.params), c.answer);
        EXPECT_TRUE(fixture.runtime->calls.empty());
    }
}

// Every failure that the application tells apart answers with its own reason code beside its text.
TEST(RunRequests, EveryReasonCodeTravelsWithItsMessage) {
    const std::string oid(40, 'a');
    const json commit = {{"kind", "commit"}, {"label", "HEAD"}, {"oid", oid}};
    const auto comparison = [&](json base, json head = nullptr) {
        return json{{"type", "gitComparison"},
                    {"workspaceId", "w1"},
                    {"revision",
                     {{"mode", "commit"},
                      {"base", std::move(base)},
                      {"head", head.is_null() ? commit : std::move(head)}}}};
    };
    const json file = {{"type", "file"}, {"workspaceId", "w1"}, {"path", "a.txt"}};
    const json range = {{"start", {{"line", 2}, {"character", 0}}},
                        {"end", {{"line", 1}, {"character", 0}}}};
    const auto scope = [](json node) { return [node](json& p) { p["scope"] = node; }; };
    const auto model_member = [](const char* key, json value) {
        return [key, value](json& p) { p["model"][key] = value; };
    };
    const struct {
        std::function<void(json&)> edit;
        const char* reason;
        const char* code;
    } cases[] = {
        {[](json& p) { p["prompt"] = " \n"; }, "prompt must not be empty", "promptNotEmpty"},
        {model_member("providerId", ""), "providerId, providerName, and modelId must be valid",
         "modelSelection"},
        {model_member("endpoint", ""),
         "model endpoint must be non-empty and at most 2048 characters", "modelEndpoint"},
        {[](json& p) {
             p["model"]["endpoint"] = std::string(protocol::kOrvanelGatewayBaseUrl) + "/";
             p["model"]["apiType"] = "openai";
         },
         "Orvanel provider does not support OpenAI Chat Completions", "orvanelApiType"},
        {model_member("authenticationMode", "oauth"),
         "OAuth authentication requires the built-in Orvanel provider", "authenticationMode"},
        {scope({{"type", "selection"}, {"workspaceId", "w1"}, {"path", "a.txt"}}),
         "selection scope requires a range", "selectionScopeRange"},
        {scope({{"type", "selection"}, {"workspaceId", "w1"}, {"range", range}}),
         "selection scope requires a path and no items", "selectionScopeShape"},
        {scope({{"type", "selection"}, {"workspaceId", "w1"}, {"path", "a.txt"}, {"range", range}}),
         "selection range end must not precede start", "selectionRangeOrder"},
        {scope({{"type", "file"}, {"workspaceId", "w1"}}),
         "file scope requires only a non-empty path", "fileScopeShape"},
        {scope({{"type", "directory"}, {"workspaceId", "w1"}}),
         "directory scope requires only a path", "directoryScopeShape"},
        {scope({{"type", "workspace"}, {"workspaceId", "w1"}, {"path", "a.txt"}}),
         "none/workspace scope cannot be nested or carry path/range/items", "scopeShape"},
        {scope({{"type", "set"}, {"workspaceId", "w1"}, {"items", json::array()}}),
         "set scope requires 1-64 items and no path/range", "scopeSetShape"},
        {scope({{"type", "set"},
                {"workspaceId", "w1"},
                {"items", {{{"type", "file"}, {"workspaceId", "w2"}, {"path", "a.txt"}}}}}),
         "all set items must use the same workspaceId", "scopeSetWorkspace"},
        {scope({{"type", "gitComparison"}, {"workspaceId", "w1"}}),
         "Git comparison scope requires a valid revision descriptor", "gitComparisonRevision"},
        {scope([&] {
             json node = comparison(commit);
             node["path"] = "a.txt";
             return node;
         }()),
         "Git comparison scope requires only a revision descriptor", "gitComparisonScopeShape"},
        {scope(comparison({{"kind", "commit"}, {"label", ""}, {"oid", oid}})),
         "Git comparison labels must contain 1-240 characters", "gitComparisonLabel"},
        {scope(comparison({{"kind", "commit"}, {"label", "main"}, {"oid", "abc"}})),
         "Git commit tree requires a full object ID", "gitCommitOid"},
        {scope(comparison({{"kind", "emptyTree"}, {"label", "empty"}, {"oid", oid}})),
         "working-tree/empty-tree targets cannot carry an object ID", "gitNonCommitOid"},
        {scope(comparison({{"kind", "workingTree"}, {"label", "work"}, {"oid", nullptr}})),
         "Git comparison requires a fixed base and a commit head", "gitComparisonTrees"},
        {scope({{"type", "set"},
                {"workspaceId", "w1"},
                {"items", {comparison(commit), comparison(commit)}}}),
         "scope can contain at most one Git comparison", "gitComparisonCount"},
        {[](json& p) { p["requestPolicy"]["maxRequestRetries"] = 6; },
         "maxRequestRetries is outside the supported range", "invalidParams"},
        {scope(file), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "valid");
        json params = run_start();
        c.edit(params);
        Fixture fixture;
        const std::string answer = fixture.call("agent/run.start", params);
        if (!c.reason) {
            EXPECT_EQ(answer, requests_success({{"accepted", true}, {"runId", "Run-7.a_b"}}));
            continue;
        }
        EXPECT_EQ(answer, invalid_params(c.reason, c.code));
        EXPECT_TRUE(fixture.runtime->calls.empty());
    }
}

// Where a scope's path leads is for the workspace backend to judge: the handler checks shapes only.
TEST(RunRequests, ScopePathsAreLeftToTheRuntime) {
    const json scopes[] = {
        {{"type", "file"}, {"workspaceId", "w1"}, {"path", "../../etc/passwd"}},
        {{"type", "directory"}, {"workspaceId", "w1"}, {"path", "/etc"}},
        {{"type", "directory"}, {"workspaceId", "w1"}, {"path", ""}},
        {{"type", "selection"},
         {"workspaceId", "w1"},
         {"path", "/etc/passwd"},
         {"range",
          {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 0}}}}}},
        {{"type", "set"},
         {"workspaceId", "w1"},
         {"items",
          {{{"type", "file"}, {"workspaceId", "w1"}, {"path", "ok.txt"}},
           {{"type", "file"}, {"workspaceId", "w1"}, {"path", "../../etc/passwd"}}}}},
    };
    for (const json& scope : scopes) {
        SCOPED_TRACE(scope.dump());
        Fixture fixture;
        EXPECT_EQ(fixture.call("agent/run.start", run_start(scope)),
                  requests_success({{"accepted", true}, {"runId", "Run-7.a_b"}}));
        EXPECT_EQ(fixture.runtime->calls.size(), 1u);
    }
}

TEST(RunRequests, RuntimeRefusalsAreAnsweredThroughTheCoreErrorMapping) {
    const struct {
        const char* method;
        json params;
        CoreError::Kind kind;
        std::string answer;
    } cases[] = {
        {"agent/run.start", run_start(), CoreError::Kind::SessionHasActiveRun,
         R"({"error":{"code":-32010,"message":"Session already has an active run"},"id":"r1","jsonrpc":"2.0"})"},
        {"agent/query.revise", query_revise(), CoreError::Kind::RunIdExists,
         R"({"error":{"code":-32010,"message":"Run ID already exists"},"id":"r1","jsonrpc":"2.0"})"},
        {"agent/run.cancel",
         {{"sessionId", "s2"}, {"runId", "r1"}, {"reason", "stop"}},
         CoreError::Kind::RunNotFound,
         R"({"error":{"code":-32003,"message":"Resource not found"},"id":"r1","jsonrpc":"2.0"})"},
        {"agent/aside.start", aside_start(), CoreError::Kind::SessionNotFound,
         R"({"error":{"code":-32003,"message":"Resource not found"},"id":"r1","jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Fixture fixture;
        fixture.runtime->refusal = error_of(c.kind);
        EXPECT_EQ(fixture.call(c.method, c.params), c.answer);
        EXPECT_EQ(fixture.runtime->calls.size(), 1u);
    }
}

TEST(RunRequests, TheRuntimesHostRequestsReachTheShellsHostServices) {
    // A credential the application answers.
    {
        Fixture fixture;
        auto [transport, writer] = OutboundTransport::create();
        auto host = std::make_shared<HostServices>(transport);
        fixture.host = host;
        fixture.runtime->credential_token.emplace();
        auto answered = std::async(std::launch::async, [&] {
            const auto deadline = support::Deadline::after(std::chrono::seconds(10));
            while (host->pending_count() == 0 && !deadline.expired()) std::this_thread::yield();
            host->complete_response(
                protocol::RpcResponse{"2.0", "core:1", json{{"credential", "secret"}}, {}});
        });
        fixture.call("agent/run.start", run_start());
        answered.get();
        ASSERT_TRUE(fixture.runtime->credential);
        ASSERT_TRUE(*fixture.runtime->credential);
        EXPECT_EQ(**fixture.runtime->credential, std::optional<std::string>("secret"));
    }
    // A closed channel is the runtime's host-service failure.
    {
        Fixture fixture;
        auto [transport, writer] = OutboundTransport::create();
        transport.fail("closed for the test");
        fixture.host = std::make_shared<HostServices>(transport);
        fixture.runtime->credential_token.emplace();
        fixture.call("agent/aside.start", aside_start());
        ASSERT_TRUE(fixture.runtime->credential);
        ASSERT_FALSE(*fixture.runtime->credential);
        EXPECT_EQ(fixture.runtime->credential->error().kind, CoreError::Kind::HostService);
        EXPECT_EQ(fixture.runtime->credential->error().reason, kHostChannelClosed);
    }
    // A wait ended by the run's own token is a cancelled run.
    {
        Fixture fixture;
        auto [transport, writer] = OutboundTransport::create();
        fixture.host = std::make_shared<HostServices>(transport);
        support::CancellationToken cancelled;
        cancelled.cancel();
        fixture.runtime->credential_token = cancelled;
        fixture.call("agent/run.continue", run_continue());
        ASSERT_TRUE(fixture.runtime->credential);
        ASSERT_FALSE(*fixture.runtime->credential);
        EXPECT_EQ(fixture.runtime->credential->error().kind, CoreError::Kind::RunCancelled);
    }
}

TEST(RunRequests, WithoutHostServicesTheRuntimeGetsNone) {
    Fixture fixture;
    fixture.call("agent/run.start", run_start());
    EXPECT_EQ(fixture.runtime->host, nullptr);
}

}  // namespace
}  // namespace kesto::agent::server
