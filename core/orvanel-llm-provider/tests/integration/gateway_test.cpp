// The gateway client against a fake gateway and a private Secret Service: the refresh of a stored
// sign-in under the store's lock, and model turns of both identities with their headers, the one
// retry after a refused token, and the status checks.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "orvanel-llm-provider/gateway_providers.h"
#include "orvanel-llm-provider/provider_factory.h"
#include "orvanel-llm-provider/session_refresh.h"
#include "orvanel-llm-provider/tests/support/fake_gateway.h"
#include "orvanel-llm-provider/tests/support/secret_service_session.h"

namespace orvanel {
namespace {

namespace fs = std::filesystem;
using kesto::models::ModelError;
using kesto::models::ModelErrorKind;
using kesto::support::CancellationToken;
using nlohmann::json;
using testing::FakeGateway;
using testing::GatewayReply;
using Kind = OrvanelError::Kind;
using Identity = kesto::protocol::OrvanelClientIdentity;

const auto* const kGatewaySecretService = testing::SecretServiceEnvironment::install();

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr char kRefreshPath[] = "/v2/plugin/auth/token/refresh";
constexpr char kAccountsPath[] = "/v2/plugin/accounts";

std::string responses_stream(const std::string& text) {
    return kesto::models::testing::responses_event_stream(
        {{{"type", "response.output_text.delta"}, {"delta", text}},
         {{"type", "response.completed"}, {"response", {{"status", "completed"}}}}});
}

OrvanelSession stored_session(std::string access, std::int64_t expires_at_ms,
                              std::optional<std::int64_t> refresh_expires = std::nullopt) {
    OrvanelSession s;
    s.access_token = std::move(access);
    s.refresh_token = "refresh-1";
    s.expires_at_ms = expires_at_ms;
    s.refresh_expires_at_ms = refresh_expires;
    s.domain = "sso.example.test";
    s.uid = "u1";
    s.enterprise_id = "e1";
    return s;
}

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("kesto-gateway-" + std::to_string(::getpid()) + "-" + test_name());
        fs::remove_all(directory_);
        gateway_.script(kAccountsPath,
                        {FakeGateway::envelope(testing::account_list({{"u1", "e1"}}))});
        gateway_.script(kRefreshPath, {FakeGateway::envelope(testing::token_answer(
                                          "access-2", "refresh-2", kNow + 3'600'000))});
    }
    void TearDown() override {
        if (auto s = store()) {
            auto lock = store::lock_credentials(*s, CancellationToken());
            (void)s->remove();
        }
        fs::remove_all(directory_);
    }

    static std::string test_name() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    ProviderResult<OrvanelCredentialStore> store(Identity identity = Identity::VClaude) const {
        return OrvanelCredentialStore::create(directory_, "gw-" + test_name(), identity);
    }
    void sign_in(const OrvanelSession& session, Identity identity = Identity::VClaude) {
        auto s = store(identity).value();
        auto lock = store::lock_credentials(s, CancellationToken()).value();
        ASSERT_TRUE(store::write_session_blocking(s, std::move(lock), session));
    }
    std::optional<OrvanelSession> stored(Identity identity = Identity::VClaude) const {
        auto loaded = store::load_session_blocking(store(identity).value(), CancellationToken());
        return loaded ? std::move(loaded->session) : std::nullopt;
    }
    ProviderResult<OrvanelSession> refresh(std::optional<std::string_view> rejected = std::nullopt,
                                           bool force = false) const {
        const auto client = OrvanelOAuthClient::create(gateway_.endpoint(), Identity::VClaude);
        return service::refreshed_session(*client, store().value(), rejected, force,
                                          CancellationToken(), [] { return kNow; });
    }
    std::shared_ptr<kesto::models::ModelProvider> provider(Identity identity, bool sign_in) {
        auto made = OrvanelGateway::create(gateway_.endpoint(), directory_, "gw-" + test_name(),
                                           identity, sign_in, [] { return kNow; });
        if (identity == Identity::VCodex) return std::make_shared<VCodexProvider>(*made);
        return std::make_shared<VClaudeProvider>(*made);
    }
    static kesto::support::Expected<kesto::models::ModelResult, ModelError> turn(
        const kesto::models::ModelProvider& p, kesto::models::ModelRequest request) {
        auto channel = std::make_shared<kesto::models::ModelStreamChannel>(64);
        return p.stream(std::move(request), channel, CancellationToken(), false);
    }
    static kesto::models::ModelRequest request(std::string model = "claude-x") {
        auto r = kesto::models::testing::simple_request();
        r.model = std::move(model);
        r.identity.session_id = "conversation-1";
        r.api_key.reset();
        return r;
    }

    FakeGateway gateway_;
    fs::path directory_;
};

TEST_F(GatewayTest, ConcurrentCallersRefreshADueSessionOnce) {
    sign_in(stored_session("access-1", kNow + 60'000));
    std::vector<std::thread> callers;
    std::vector<ProviderResult<OrvanelSession>> results(4, fail(Kind::Transport));
    for (std::size_t i = 0; i < results.size(); ++i) {
        callers.emplace_back([&, i] { results[i] = refresh(); });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->access_token, "access-2");
        EXPECT_EQ(result->uid, "u1");
        EXPECT_EQ(result->enterprise_id, "e1");
    }
    EXPECT_EQ(gateway_.count(kRefreshPath), 1u);
    const auto sent = gateway_.received().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("x-refresh-token"), "refresh-1");
    EXPECT_EQ(sent.header("x-auth-refresh-source"), "plugin");
    EXPECT_EQ(sent.header("x-domain"), "sso.example.test");
    EXPECT_EQ(stored()->access_token, "access-2");
    EXPECT_EQ(stored()->refresh_token, "refresh-2");
}

TEST_F(GatewayTest, RefreshOnlyWhenDueForcedOrRejected) {
    sign_in(stored_session("access-1", kNow + 300'001));
    EXPECT_EQ(refresh()->access_token, "access-1");
    EXPECT_EQ(refresh("someone-elses-token", true)->access_token, "access-1");
    EXPECT_EQ(gateway_.count(kRefreshPath), 0u);
    EXPECT_EQ(refresh("access-1", true)->access_token, "access-2");
    EXPECT_EQ(gateway_.count(kRefreshPath), 1u);
    sign_in(stored_session("access-1", kNow + 300'000));
    EXPECT_EQ(refresh()->access_token, "access-2");
    EXPECT_EQ(gateway_.count(kRefreshPath), 2u);
}

TEST_F(GatewayTest, FailedRefreshesLeaveTheStoredSessionAsItWas) {
    struct Case {
        std::string name;
        std::function<void(FakeGateway&)> script;
        std::optional<std::int64_t> refresh_expiry;
        Kind kind;
    };
    const Case cases[] = {
        {"refresh token expired", [](FakeGateway&) {}, kNow, Kind::Authentication},
        {"user no longer listed",
         [](FakeGateway& g) {
             g.script(kAccountsPath,
                      {FakeGateway::envelope(testing::account_list({{"u2", "e1"}}))});
         },
         std::nullopt, Kind::Authentication},
        {"code other than 0 and 200",
         [](FakeGateway& g) { g.script(kRefreshPath, {FakeGateway::envelope(json::object(), 1)}); },
         std::nullopt, Kind::Transport},
        {"401 with a JSON object",
         [](FakeGateway& g) {
             g.script(kRefreshPath, {FakeGateway::envelope(nullptr, std::nullopt, 401)});
         },
         std::nullopt, Kind::Authentication},
        {"401 that is not JSON",
         [](FakeGateway& g) {
             g.script(kRefreshPath, {{401, "text/plain", "denied", {}}});
         },
         std::nullopt, Kind::InvalidResponse},
        {"answer without data",
         [](FakeGateway& g) {
             g.script(kRefreshPath, {{200, "application/json", "{}", {}}});
         },
         std::nullopt, Kind::InvalidResponse},
        {"body one byte over 4 MiB",
         [](FakeGateway& g) {
             std::string body = FakeGateway::envelope(json::object()).body;
             body.insert(body.size() - 1, std::string(4'194'305 - body.size(), ' '));
             g.script(kRefreshPath, {{200, "application/json", body, {}}});
         },
         std::nullopt, Kind::InvalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(stored_session("access-1", kNow, c.refresh_expiry));
        c.script(gateway_);
        EXPECT_EQ(refresh().error().kind, c.kind);
        EXPECT_EQ(stored()->access_token, "access-1");
        SetUp();  // the gateway's usual answers again
    }
}

TEST_F(GatewayTest, ARefusedTokenIsRefreshedOnceAndTheTurnSentAgain) {
    sign_in(stored_session("access-1", kNow + 3'600'000));
    gateway_.script("/v1/messages",
                    {{401, "application/json", "{}", {}},
                     FakeGateway::event_stream(testing::anthropic_text_answer("Hello"))});
    const auto claude = provider(Identity::VClaude, true);
    const auto result = turn(*claude, request("claude-x[1m]"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->answer, "Hello");
    EXPECT_EQ(gateway_.count(kRefreshPath), 1u);
    std::vector<testing::ReceivedRequest> turns;
    for (auto& r : gateway_.received()) {
        if (r.path() == "/v1/messages") turns.push_back(r);
    }
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].header("authorization"), "Bearer access-1");
    EXPECT_EQ(turns[1].header("authorization"), "Bearer access-2");
    const auto& sent = turns[1];
    EXPECT_EQ(sent.target, "/v1/messages?beta=true");
    EXPECT_EQ(json::parse(sent.body)["model"], "claude-x");
    EXPECT_EQ(sent.header("anthropic-beta"),
              "prompt-caching-scope-2026-01-05,context-1m-2025-08-07");
    EXPECT_EQ(sent.header("x-claude-code-session-id"), "conversation-1");
    EXPECT_EQ(sent.header("x-user-id"), "u1");
    EXPECT_EQ(sent.header("x-tenant-id"), "e1");
    EXPECT_NE(sent.header("x-request-trace-id"), "");
    EXPECT_EQ(sent.header("x-session-id"), "");
    EXPECT_NE(turns[0].header("x-request-id"), sent.header("x-request-id"));

    // A second refusal is final.
    gateway_.script("/v1/messages", {{401, "application/json", "{}", {}}});
    EXPECT_EQ(turn(*claude, request()).error().kind(), ModelErrorKind::authentication);
    EXPECT_EQ(gateway_.count(kRefreshPath), 2u);
}

TEST_F(GatewayTest, VCodexTurnsGoToResponsesUnderItsOwnHeaders) {
    sign_in(stored_session("access-1", kNow + 3'600'000), Identity::VCodex);
    gateway_.script("/responses", {FakeGateway::event_stream(responses_stream("Hi"))});
    auto r = request("gpt-x[1m]");
    r.reasoning_effort = kesto::protocol::ModelReasoningEffort::Minimal;
    const auto result = turn(*provider(Identity::VCodex, true), r);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->answer, "Hi");
    const auto sent = gateway_.received().back();
    EXPECT_EQ(sent.target, "/responses");
    EXPECT_EQ(json::parse(sent.body)["model"], "gpt-x[1m]");
    EXPECT_EQ(sent.header("x-session-id"), "conversation-1");
    EXPECT_NE(sent.header("x-trace-id"), "");
    EXPECT_EQ(sent.header("anthropic-beta"), "");
    EXPECT_EQ(sent.header("user-agent"), "VCodex/0.0.16 CLI/0.144.5");
}

TEST_F(GatewayTest, KeyCallsAndStatusChecks) {
    struct Case {
        std::string name;
        GatewayReply reply;
        ModelError expected;
    };
    const Case cases[] = {
        {"401 with a key is not retried",
         {401, "application/json", "{}", {}},
         ModelError::authentication()},
        {"403", {403, "application/json", "{}", {}}, ModelError::authentication()},
        {"429 seconds",
         {429, "application/json", "{}", {{"Retry-After", "30"}}},
         ModelError::rate_limited(30)},
        {"429 plus",
         {429, "application/json", "{}", {{"Retry-After", "+5"}}},
         ModelError::rate_limited(5)},
        {"429 date",
         {429, "application/json", "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
         ModelError::rate_limited(std::nullopt)},
        {"429 fraction",
         {429, "application/json", "{}", {{"Retry-After", "5.0"}}},
         ModelError::rate_limited(std::nullopt)},
        {"302 is not followed",
         {302, "text/plain", "", {{"Location", "/elsewhere"}}},
         ModelError::http(302, std::nullopt)},
        {"500", {500, "text/plain", "oops", {}}, ModelError::http(500, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_.script("/v1/messages", {c.reply});
        const std::size_t before = gateway_.count("/v1/messages");
        auto r = request();
        r.api_key.emplace(std::string("sk-key"));
        EXPECT_EQ(turn(*provider(Identity::VClaude, false), r).error(), c.expected);
        EXPECT_EQ(gateway_.count("/v1/messages"), before + 1);
        EXPECT_EQ(gateway_.received().back().header("x-api-key"), "sk-key");
    }
    // Without sign-in and without a key nothing is sent.
    const std::size_t before = gateway_.received().size();
    EXPECT_EQ(turn(*provider(Identity::VClaude, false), request()).error(),
              ModelError::missing_credential());
    EXPECT_EQ(gateway_.received().size(), before);
}

TEST_F(GatewayTest, RequestChecksComeBeforeAnyTraffic) {
    auto thinking = request();
    thinking.thinking_mode = kesto::protocol::ModelThinkingMode::Enabled;
    thinking.reasoning_effort = kesto::protocol::ModelReasoningEffort::Minimal;
    auto effort = request();
    effort.reasoning_effort = kesto::protocol::ModelReasoningEffort::Minimal;
    EXPECT_EQ(turn(*provider(Identity::VClaude, true), thinking).error(),
              ModelError::invalid_configuration(
                  "Responses and Anthropic models require provider-default thinking"));
    EXPECT_EQ(turn(*provider(Identity::VCodex, true), thinking).error().kind(),
              ModelErrorKind::invalidConfiguration);
    EXPECT_EQ(turn(*provider(Identity::VClaude, true), effort).error(),
              ModelError::invalid_configuration(
                  "Anthropic effort must be providerDefault, low, medium or high"));
    EXPECT_TRUE(gateway_.received().empty());
}

TEST_F(GatewayTest, ContinuationIdentityFollowsTheSignedInAccountAndToken) {
    EXPECT_FALSE(
        provider(Identity::VClaude, false)->continuation_auth_identity(CancellationToken()));
    EXPECT_FALSE(
        provider(Identity::VClaude, true)->continuation_auth_identity(CancellationToken()));
    sign_in(stored_session("access-1", kNow + 3'600'000));
    const auto claude = provider(Identity::VClaude, true);
    const auto first = claude->continuation_auth_identity(CancellationToken());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, claude->continuation_auth_identity(CancellationToken()));
    ASSERT_TRUE(refresh("access-1", true));
    const auto second = claude->continuation_auth_identity(CancellationToken());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
}

TEST_F(GatewayTest, LinesUpToTheLimitPassAndOneByteMoreEndsTheTurn) {
    using kesto::models::testing::BodyStep;
    using kesto::models::testing::ScriptedResponse;
    kesto::models::testing::LoopbackModelServer server;
    const auto with_key = [] {
        auto r = request();
        r.api_key.emplace(std::string("sk"));
        return r;
    };
    const auto oversized = ModelError::invalid_stream(kesto::models::stream_error::kOversizedEvent);
    struct Case {
        Identity identity;
        std::size_t limit;
        std::string answer;  // the turn's events after the long line
    };
    const Case cases[] = {
        {Identity::VClaude, kVClaudeLineLimit, testing::anthropic_text_answer("Long")},
        {Identity::VCodex, kVCodexLineLimit, responses_stream("Long")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto gateway = OrvanelGateway::create(server.base_url(), directory_, "gw", c.identity,
                                              false, [] { return kNow; });
        ASSERT_TRUE(gateway.has_value());
        const std::shared_ptr<kesto::models::ModelProvider> provider =
            c.identity == Identity::VCodex ? std::shared_ptr<kesto::models::ModelProvider>(
                                                 std::make_shared<VCodexProvider>(*gateway))
                                           : std::make_shared<VClaudeProvider>(*gateway);
        for (const std::size_t length : {c.limit, c.limit + 1}) {
            SCOPED_TRACE(length);
            // A comment line of exactly `length` bytes before the turn.
            const std::string comment = ":" + std::string(length - 1, 'x') + "\n";
            server.enqueue(ScriptedResponse::ok_event_stream(comment + c.answer));
            const auto result = turn(*provider, with_key());
            if (length == c.limit) {
                ASSERT_TRUE(result.has_value()) << result.error().message();
                EXPECT_EQ(result->answer, "Long");
            } else {
                EXPECT_EQ(result.error(), oversized);
            }
        }
        // A tail one byte over the limit ends the turn while the line feed is still held back.
        const auto gate = std::make_shared<kesto::models::testing::Gate>();
        server.enqueue(ScriptedResponse::ok_event_stream(
            {BodyStep::bytes(":" + std::string(c.limit, 'x')), BodyStep::stall(gate),
             BodyStep::bytes("\n" + c.answer)}));
        auto ending = std::async(std::launch::async, [&] { return turn(*provider, with_key()); });
        const bool ended = ending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        gate->open();
        EXPECT_TRUE(ended) << "the turn waited for the line feed";
        EXPECT_EQ(ending.get().error(), oversized);
    }
}

TEST_F(GatewayTest, FactoryServesOnlyThePublicModelEndpoint) {
    sign_in(stored_session("access-1", kNow + 3'600'000));
    gateway_.script("/v1/messages",
                    {FakeGateway::event_stream(testing::anthropic_text_answer("Via gateway"))});
    const OrvanelModelProviderFactory factory(
        directory_, gateway_.endpoint(),
        std::make_shared<kesto::models::DefaultModelProviderFactory>(), [] { return kNow; });
    kesto::protocol::ModelSelection selection;
    selection.provider_id = "gw-" + test_name();
    selection.api_type = kesto::protocol::ModelApiType::Anthropic;
    selection.authentication_mode = kesto::protocol::ModelAuthenticationMode::OAuth;
    selection.endpoint = "  " + std::string(kPublicModelEndpoint) + "/ ";
    const auto served = factory.create(selection);
    ASSERT_TRUE(served.has_value());
    ASSERT_NE(std::dynamic_pointer_cast<VClaudeProvider>(*served), nullptr);
    EXPECT_EQ(turn(**served, request())->answer, "Via gateway");

    selection.api_type = kesto::protocol::ModelApiType::OpenAi;
    EXPECT_EQ(factory.create(selection).error(),
              ModelError::invalid_configuration(
                  "Orvanel provider does not support OpenAI Chat Completions"));
    // Any other endpoint goes to the general factory, which refuses sign-in.
    for (const std::string& other :
         {std::string(kPublicModelEndpoint) + "//", std::string(kPublicModelEndpoint) + "/v1",
          "http://" + std::string(kPublicModelEndpoint).substr(8)}) {
        SCOPED_TRACE(other);
        selection.endpoint = other;
        selection.api_type = kesto::protocol::ModelApiType::Anthropic;
        const auto general = factory.create(selection);
        EXPECT_TRUE(!general ||
                    std::dynamic_pointer_cast<GatewayModelProvider>(*general) == nullptr);
    }
}

}  // namespace
}  // namespace orvanel
