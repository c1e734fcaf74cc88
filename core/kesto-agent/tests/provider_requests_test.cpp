#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/host_services.h"
#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/pipe.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-agent/transport.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/deadline.h"
#include "orvanel-llm-provider/management.h"
#include "orvanel-llm-provider/provider_management.h"

namespace kesto::agent::server {
namespace {

using namespace std::chrono_literals;
using models::ModelError;
using nlohmann::json;
using orvanel::CredentialFileSet;
using orvanel::GatewayAccount;
using orvanel::GatewayRequest;
using orvanel::GatewayRequestError;
using orvanel::OrvanelError;
using orvanel::OrvanelSession;
using protocol::OrvanelClientIdentity;
using ProviderKind = OrvanelError::Kind;

constexpr auto kRequestsPatience = 10s;
constexpr std::int64_t kNowMs = 1'800'000'000'000;

template <class T>
using ProviderResult = orvanel::ProviderResult<T>;
using GatewayAnswer = support::Expected<json, GatewayRequestError>;

GatewayAnswer gateway_data(json data) {
    return data;
}
GatewayAnswer gateway_failure(ProviderKind kind, std::optional<std::int64_t> code = std::nullopt) {
    return support::unexpected(GatewayRequestError{OrvanelError{kind}, code});
}

OrvanelSession session_expiring(std::int64_t expires_at_ms, std::int64_t refresh_expires_at_ms) {
    return OrvanelSession{"access", "refresh", expires_at_ms, refresh_expires_at_ms,
                          "domain", "42",      "e42"};
}

struct CatalogAnswer {
    int status = 200;
    std::string body;
};

// The provider as the handlers see it, in memory: the gateway's sign-in answers come from
// scripted queues by path, the catalog from a queue of responses, stored sign-ins from a map by
// credential key. Every call is recorded. A sign-in call to a path in `blocking_paths` waits for
// the request's token and ends as cancelled.
class FakeProvider final : public orvanel::OrvanelProviderManagement,
                           public orvanel::SignInService,
                           public orvanel::SessionStoreService,
                           public orvanel::CatalogGatewayService {
  public:
    explicit FakeProvider(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // ---- scripted answers and records; guarded by mutex
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::deque<GatewayAnswer>> sign_in_answers;  // by path before '?'
    std::vector<std::string> blocking_paths;
    int blocked = 0;
    std::vector<std::string> sign_in_calls;  // "METHOD path body"
    std::vector<GatewayAccount> accounts;
    std::optional<OrvanelError> refresh_failure;
    std::int64_t refreshed_expiry = kNowMs + 3'600'000;
    int refreshes = 0;
    std::map<std::string, std::pair<OrvanelSession, GatewayAccount>> stored;  // by credential key
    std::optional<OrvanelError> store_failure;
    std::deque<CatalogAnswer> catalog_answers;
    std::optional<ModelError> catalog_failure;
    std::vector<bool> catalog_sends;  // the refreshed-session flag of each send
    std::vector<std::size_t> body_limits;
    std::optional<std::optional<std::string>> gateway_key;  // the key the gateway was built with
    std::optional<OrvanelClientIdentity> gateway_identity;
    std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::now();

    std::size_t calls() const {
        std::lock_guard guard(mutex);
        return sign_in_calls.size() + catalog_sends.size();
    }
    bool wait_blocked() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kRequestsPatience, [&] { return blocked > 0; });
    }

    // ---- OrvanelProviderManagement
    std::filesystem::path credential_directory() const override { return directory_; }
    ProviderResult<std::shared_ptr<orvanel::SignInService>> new_oauth_client(
        OrvanelClientIdentity) override {
        return std::shared_ptr<orvanel::SignInService>(self(), this);
    }
    orvanel::SessionStoreService& credential_store() override { return *this; }
    ProviderResult<std::shared_ptr<orvanel::CatalogGatewayService>> new_gateway(
        std::string_view, OrvanelClientIdentity identity, protocol::ModelAuthenticationMode,
        std::optional<std::string_view> api_key) override {
        std::lock_guard guard(mutex);
        gateway_key = api_key ? std::optional<std::string>(*api_key) : std::nullopt;
        gateway_identity = identity;
        return std::shared_ptr<orvanel::CatalogGatewayService>(self(), this);
    }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        std::lock_guard guard(mutex);
        return monotonic;
    }
    std::int64_t now_ms() const override { return kNowMs; }

    // ---- OrvanelOAuthClient
    GatewayAnswer send_gateway_request(const GatewayRequest& request,
                                       const support::CancellationToken& token) override {
        const std::string path = request.path.substr(0, request.path.find('?'));
        std::unique_lock lock(mutex);
        sign_in_calls.push_back(request.method + " " + request.path +
                                (request.body ? " " + request.body->dump() : ""));
        if (std::find(blocking_paths.begin(), blocking_paths.end(), path) != blocking_paths.end()) {
            ++blocked;
            changed.notify_all();
            lock.unlock();
            std::promise<void> cancelled;
            auto registration = token.on_cancel([&] { cancelled.set_value(); });
            if (cancelled.get_future().wait_for(kRequestsPatience) != std::future_status::ready) {
                ADD_FAILURE() << "the gateway call's token was never cancelled";
            }
            return gateway_failure(ProviderKind::Cancelled);
        }
        auto& queue = sign_in_answers[path];
        if (queue.empty()) return gateway_failure(ProviderKind::Transport);
        GatewayAnswer answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }
    ProviderResult<std::string> validate_authorization_url(std::string_view url) const override {
        if (!url.starts_with("https://")) {
            return support::unexpected(OrvanelError{ProviderKind::InvalidResponse});
        }
        return std::string(url) + "#checked";
    }
    ProviderResult<OrvanelSession> token_from_gateway(const json& data) const override {
        if (!data.contains("accessToken")) {
            return support::unexpected(OrvanelError{ProviderKind::InvalidResponse});
        }
        return OrvanelSession{data["accessToken"].get<std::string>(),
                              "refresh",
                              kNowMs + 1'200'000,
                              kNowMs + 600'000,
                              "domain",
                              "42",
                              "e42"};
    }
    ProviderResult<std::vector<GatewayAccount>> list_accounts(
        const OrvanelSession& session, const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        sign_in_calls.push_back("GET /v2/plugin/accounts as " + session.access_token);
        return accounts;
    }
    ProviderResult<OrvanelSession> refreshed_session(const CredentialFileSet& files,
                                                     const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        ++refreshes;
        if (refresh_failure) return support::unexpected(*refresh_failure);
        auto& entry = stored.at(files.key);
        entry.first.expires_at_ms = refreshed_expiry;
        return entry.first;
    }

    // ---- OrvanelCredentialStore
    ProviderResult<std::optional<OrvanelSession>> read(const CredentialFileSet& files,
                                                       const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        if (store_failure) return support::unexpected(*store_failure);
        const auto found = stored.find(files.key);
        if (found == stored.end()) return std::optional<OrvanelSession>();
        return std::optional<OrvanelSession>(found->second.first);
    }
    ProviderResult<void> write(const CredentialFileSet& files, const OrvanelSession& session,
                               const GatewayAccount& account,
                               const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        if (store_failure) return support::unexpected(*store_failure);
        stored.insert_or_assign(files.key, std::pair{session, account});
        return {};
    }
    ProviderResult<bool> remove(const CredentialFileSet& files,
                                const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        if (store_failure) return support::unexpected(*store_failure);
        return stored.erase(files.key) > 0;
    }

    // ---- OrvanelGateway
    orvanel::ModelProviderResult<std::unique_ptr<orvanel::CatalogResponse>> send(
        const GatewayRequest& request, std::string_view request_id, bool refreshed_session,
        const support::CancellationToken&) override {
        std::lock_guard guard(mutex);
        EXPECT_EQ(request.method + " " + request.path, "GET /v3/config");
        EXPECT_TRUE(std::regex_match(std::string(request_id), std::regex(kUuid)));
        catalog_sends.push_back(refreshed_session);
        if (catalog_failure) return support::unexpected(*catalog_failure);
        if (catalog_answers.empty()) {
            return support::unexpected(ModelError::transport("no scripted answer"));
        }
        auto response = std::make_unique<Response>(*this, std::move(catalog_answers.front()));
        catalog_answers.pop_front();
        return std::unique_ptr<orvanel::CatalogResponse>(std::move(response));
    }

    static constexpr const char* kUuid =
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

    void set_owner(const std::shared_ptr<FakeProvider>& owner) { owner_ = owner; }

  private:
    class Response final : public orvanel::CatalogResponse {
      public:
        Response(FakeProvider& owner, CatalogAnswer answer)
            : owner_(owner), answer_(std::move(answer)) {}
        int status() const override { return answer_.status; }
        orvanel::ModelProviderResult<std::string> read_body(
            std::size_t limit, const support::CancellationToken&) override {
            {
                std::lock_guard guard(owner_.mutex);
                owner_.body_limits.push_back(limit);
            }
            if (answer_.body.size() > limit) {
                return support::unexpected(
                    ModelError::transport("provider model catalog exceeded the supported limit"));
            }
            return answer_.body;
        }

      private:
        FakeProvider& owner_;
        CatalogAnswer answer_;
    };

    std::shared_ptr<FakeProvider> self() { return owner_.lock(); }

    std::filesystem::path directory_;
    std::weak_ptr<FakeProvider> owner_;
};

// HostServices over a real transport written into a pipe; the test plays the application.
class RequestsHost {
  public:
    RequestsHost() : lines_(pipe_.read_end) {
        auto [producer, writer] = OutboundTransport::create();
        writer_.emplace(StdoutWriterTask::start(std::move(writer),
                                                std::make_unique<DescriptorSink>(pipe_.write_end)));
        services_ = std::make_shared<HostServices>(std::move(producer));
    }
    ~RequestsHost() {
        services_.reset();
        (void)writer_->drain();
        pipe_.close_write();
    }

    const std::shared_ptr<HostServices>& services() const { return services_; }

    // The next request the core sent, parsed.
    json next_request() {
        const auto lines = lines_.await(read_ + 1);
        if (lines.size() <= read_) throw std::runtime_error("no host request arrived");
        return json::parse(lines[read_++]);
    }

    void answer(const json& request, std::optional<json> result,
                std::optional<protocol::RpcError> error = std::nullopt) {
        services_->complete_response(protocol::RpcResponse{
            "2.0", request.at("id").get<std::string>(), std::move(result), std::move(error)});
    }

  private:
    test_support::Pipe pipe_;
    test_support::LineReader lines_;
    std::size_t read_ = 0;
    std::optional<StdoutWriterTask> writer_;
    std::shared_ptr<HostServices> services_;
};

// Notes the continuation-cache drops and the cancelled work; every other runtime operation is a
// stray call.
class FakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> drops;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> removed_runs;

    void remove_matching_continuations(std::optional<std::string_view> workspace_id,
                                       std::optional<std::string_view> session_id) override {
        drops.emplace_back(workspace_id, session_id);
    }
    void remove_matching_runs(std::optional<std::string_view> workspace_id,
                              std::optional<std::string_view> session_id) override {
        removed_runs.emplace_back(workspace_id, session_id);
    }

  protected:
    void on_default_call(std::string_view operation) override {
        ADD_FAILURE() << "the provider handlers called the runtime's " << operation;
    }
};

class ProviderRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("kesto-provider-requests-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        provider = std::make_shared<FakeProvider>(directory_ / "credentials");
        provider->set_owner(provider);
        serve(provider);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // A request server in Ready over `service`.
    void serve(std::shared_ptr<orvanel::OrvanelProviderManagement> service) {
        state.emplace(test_support::server_services(
            runtime, std::make_shared<workspace::UnavailableWorkspaceBackendFactory>(),
            std::move(service)));
        state->lifecycle.state = protocol::LifecycleState::Ready;
    }

    std::string call(std::string method, json params,
                     const support::CancellationToken& token = support::CancellationToken::none(),
                     const std::shared_ptr<HostServices>& host = nullptr) {
        protocol::RpcRequest request{"2.0", "r1", "provider/orvanel/" + std::move(method),
                                     std::move(params)};
        auto response = dispatch_request(std::move(request), *state, nullptr, host, token);
        return protocol::RpcMessage::encode(response).value();
    }

    // The attempt identifier of a successful start.
    std::string start() {
        provider->sign_in_answers["/v2/plugin/auth/state"].push_back(
            gateway_data({{"state", "s t&1"}, {"authUrl", "https://sign.example/a"}}));
        const json answer =
            json::parse(call("oauth.start", {{"providerId", "gw"}, {"apiType", "anthropic"}}));
        return answer.at("result").at("attemptId").get<std::string>();
    }

    std::filesystem::path directory_;
    std::shared_ptr<FakeProvider> provider;
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
    std::optional<ServerState> state;
};

std::string success(const json& result) {
    return json{{"jsonrpc", "2.0"}, {"id", "r1"}, {"result", result}}.dump();
}

std::string error(int code, std::string_view message, std::optional<json> data = std::nullopt) {
    json error = {{"code", code}, {"message", message}};
    if (data) error["data"] = *data;
    return json{{"jsonrpc", "2.0"}, {"id", "r1"}, {"error", error}}.dump();
}

std::string provider_error(int code, std::string_view reason) {
    return error(code, "Orvanel provider operation failed",
                 json{{"category", "orvanelProvider"}, {"reason", reason}});
}

std::string invalid(std::string_view reason, std::optional<std::string_view> code = std::nullopt) {
    json data = {{"reason", reason}};
    if (code) data["reasonCode"] = *code;
    return error(-32602, "Invalid params", data);
}

const json kStart = {{"providerId", "gw"}, {"apiType", "anthropic"}};

// ---- params and checks

struct ParamsCase {
    const char* method;
    json params;
    std::string answer;
};

TEST_F(ProviderRequests, ParamsFaultsAndFailedChecksAnswerInvalidParamsWithoutTouchingTheProvider) {
    const std::string blank_id = invalid("providerId must be valid", "invalidParams");
    const std::vector<ParamsCase> cases = {
        {"oauth.start", json{{"providerId", "gw"}}, invalid("missing field `apiType`")},
        {"oauth.start", nullptr,
         invalid("invalid type: null, expected struct OrvanelProviderParams")},
        {"models",
         json{{"providerId", "gw"},
              {"apiType", "anthropic"},
              {"authenticationMode", "oauth"},
              {"endpoint", "x"}},
         invalid("unknown field `endpoint`, expected one of `providerId`, `apiType`, "
                 "`authenticationMode`")},
        {"oauth.poll", json::array(),
         invalid("invalid length 0, expected struct OrvanelOAuthPollParams with 1 element")},
        {"oauth.status", json{{"providerId", ""}, {"apiType", "anthropic"}}, blank_id},
        {"oauth.logout", json{{"providerId", " \t\u3000"}, {"apiType", "anthropic"}}, blank_id},
        {"oauth.start", json{{"providerId", std::string(201, 'p')}, {"apiType", "anthropic"}},
         blank_id},
        {"models",
         json{{"providerId", "  "}, {"apiType", "anthropic"}, {"authenticationMode", "oauth"}},
         blank_id},
        {"oauth.poll", json{{"attemptId", ""}},
         invalid("attemptId must be valid", "invalidParams")},
        {"oauth.poll", json{{"attemptId", std::string(201, 'a')}},
         invalid("attemptId must be valid", "invalidParams")},
        // The chat-completions type is refused before anything is computed or sent.
        {"oauth.start", json{{"providerId", "gw"}, {"apiType", "openai"}},
         provider_error(-32602, "invalidConfiguration")},
        {"oauth.logout", json{{"providerId", "gw"}, {"apiType", "openai"}},
         provider_error(-32602, "invalidConfiguration")},
        {"models",
         json{{"providerId", "gw"}, {"apiType", "openai"}, {"authenticationMode", "oauth"}},
         provider_error(-32602, "invalidConfiguration")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        EXPECT_EQ(call(c.method, c.params), c.answer);
    }
    EXPECT_EQ(provider->calls(), 0u);
    EXPECT_EQ(provider->attempts().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(provider->credential_directory()));
}

TEST_F(ProviderRequests, ProviderIdOfTwoHundredBytesPassesAndItsUntrimmedTextIsUsed) {
    EXPECT_EQ(
        call("oauth.status", {{"providerId", std::string(200, 'p')}, {"apiType", "anthropic"}}),
        success({{"authenticated", false}, {"expiresAtMs", nullptr}}));
    // " gw" and "gw" are two providers.
    const auto files = orvanel::credential_file_path(provider->credential_directory(), " gw",
                                                     OrvanelClientIdentity::VCodex);
    ASSERT_TRUE(files.has_value());
    provider->stored[files->key] = {session_expiring(kNowMs + 3'600'000, kNowMs + 7'200'000), {}};
    EXPECT_EQ(call("oauth.status", {{"providerId", " gw"}, {"apiType", "openaiResponses"}}),
              success({{"authenticated", true}, {"expiresAtMs", kNowMs + 3'600'000}}));
    EXPECT_EQ(call("oauth.status", {{"providerId", "gw"}, {"apiType", "openaiResponses"}}),
              success({{"authenticated", false}, {"expiresAtMs", nullptr}}));
}

// ---- errors by kind

TEST_F(ProviderRequests, ProviderErrorsAreAnsweredByTheCodeOfTheirKind) {
    const std::vector<std::pair<ProviderKind, std::string>> table = {
        {ProviderKind::InvalidConfiguration, provider_error(-32602, "invalidConfiguration")},
        {ProviderKind::MissingCredential, provider_error(-32011, "missingCredential")},
        {ProviderKind::Authentication, provider_error(-32011, "authentication")},
        {ProviderKind::Transport, provider_error(-32009, "transport")},
        {ProviderKind::Cancelled, error(-32006, "Request cancelled")},
        {ProviderKind::InvalidResponse, provider_error(-32009, "invalidResponse")},
        {ProviderKind::AuthorizationPending, provider_error(-32010, "authorizationPending")},
        {ProviderKind::AuthorizationExpired, provider_error(-32007, "authorizationExpired")},
        {ProviderKind::CredentialStorage, provider_error(-32009, "credentialStorage")},
    };
    for (const auto& [kind, answer] : table) {
        SCOPED_TRACE(std::string(OrvanelError{kind}.reason()));
        provider->sign_in_answers["/v2/plugin/auth/state"].push_back(gateway_failure(kind, 500));
        EXPECT_EQ(call("oauth.start", kStart), answer);
    }
    EXPECT_EQ(provider->attempts().size(), 0u);
}

// ---- oauth.start

TEST_F(ProviderRequests, StartAsksTheGatewayForAStateAndRemembersTheAttempt) {
    provider->sign_in_answers["/v2/plugin/auth/state"].push_back(
        gateway_data({{"state", "st"}, {"authUrl", "https://sign.example/a"}}));
    const json answer = json::parse(call("oauth.start", kStart));
    const json& result = answer.at("result");
    EXPECT_EQ(result.size(), 3u);
    EXPECT_TRUE(std::regex_match(result.at("attemptId").get<std::string>(),
                                 std::regex(FakeProvider::kUuid)));
    EXPECT_EQ(result.at("authorizationUrl"), "https://sign.example/a#checked");
    EXPECT_EQ(result.at("expiresInSeconds"), 300);
    EXPECT_EQ(provider->sign_in_calls,
              std::vector<std::string>{"POST /v2/plugin/auth/state?platform=CLI {}"});
    EXPECT_EQ(provider->attempts().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(provider->credential_directory()));
}

TEST_F(ProviderRequests, StartRefusesAnAnswerWithoutStateOrWithAnUnsafeUrl) {
    const std::vector<json> answers = {
        {{"authUrl", "https://sign.example/a"}},
        {{"state", ""}, {"authUrl", "https://sign.example/a"}},
        {{"state", "st"}},
        {{"state", "st"}, {"authUrl", "http://sign.example/a"}},
    };
    for (const auto& data : answers) {
        SCOPED_TRACE(data.dump());
        provider->sign_in_answers["/v2/plugin/auth/state"].push_back(gateway_data(data));
        EXPECT_EQ(call("oauth.start", kStart), provider_error(-32009, "invalidResponse"));
    }
    EXPECT_EQ(provider->attempts().size(), 0u);
}

// ---- oauth.poll

TEST_F(ProviderRequests, PollWalksThroughPendingStepsToAStoredSignIn) {
    const std::string attempt = start();
    const json poll = {{"attemptId", attempt}};
    auto& answers = provider->sign_in_answers;
    answers["/v2/plugin/auth/token"].push_back(gateway_failure(ProviderKind::Transport, 11217));
    answers["/v2/plugin/auth/token"].push_back(gateway_data({{"accessToken", "tok"}}));
    answers["/v2/plugin/login/account"].push_back(gateway_failure(ProviderKind::Transport, 12151));
    answers["/v2/plugin/login/account"].push_back(gateway_data({{"uid", 42}}));
    provider->accounts = {{"7", "e7"}, {"42", "e42"}, {"42", "later"}};

    const std::string pending = success({{"state", "pending"}});
    EXPECT_EQ(call("oauth.poll", poll), pending);  // token not ready
    EXPECT_EQ(call("oauth.poll", poll), pending);  // token read, account not ready
    EXPECT_EQ(call("oauth.poll", poll), success({{"state", "authenticated"}}));
    // The third poll did not ask for the token again.
    EXPECT_EQ(
        provider->sign_in_calls,
        (std::vector<std::string>{
            "POST /v2/plugin/auth/state?platform=CLI {}", "GET /v2/plugin/auth/token?state=s+t%261",
            "GET /v2/plugin/auth/token?state=s+t%261", "GET /v2/plugin/login/account?state=s+t%261",
            "GET /v2/plugin/login/account?state=s+t%261", "GET /v2/plugin/accounts as tok"}));
    const auto files = orvanel::credential_file_path(provider->credential_directory(), "gw",
                                                     OrvanelClientIdentity::VClaude);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(provider->stored.count(files->key), 1u);
    EXPECT_EQ(provider->stored[files->key].first.access_token, "tok");
    EXPECT_EQ(provider->stored[files->key].second, (GatewayAccount{"42", "e42"}));

    EXPECT_EQ(call("oauth.poll", poll), provider_error(-32007, "authorizationExpired"));
    EXPECT_EQ(call("oauth.status", kStart),
              success({{"authenticated", true}, {"expiresAtMs", kNowMs + 1'200'000}}));
    EXPECT_EQ(provider->refreshes, 0);
}

TEST_F(ProviderRequests, PollOfAnUnknownOrExpiredAttemptAnswersExpiredWithoutTheGateway) {
    EXPECT_EQ(call("oauth.poll", {{"attemptId", "no-such-attempt"}}),
              provider_error(-32007, "authorizationExpired"));
    const std::string attempt = start();
    provider->sign_in_answers["/v2/plugin/auth/token"].push_back(
        gateway_data({{"accessToken", "t"}}));
    provider->monotonic += 300s;
    EXPECT_EQ(call("oauth.poll", {{"attemptId", attempt}}),
              provider_error(-32007, "authorizationExpired"));
    EXPECT_EQ(provider->sign_in_calls.size(), 1u);  // the start only
    EXPECT_EQ(provider->attempts().size(), 0u);
}

TEST_F(ProviderRequests, PollThatFailsEndsItsAttempt) {
    struct Case {
        std::function<void(FakeProvider&)> script;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {[](FakeProvider& p) {
             p.sign_in_answers["/v2/plugin/auth/token"].push_back(
                 gateway_failure(ProviderKind::Authentication, 401));
         },
         provider_error(-32011, "authentication")},
        {[](FakeProvider& p) {
             p.sign_in_answers["/v2/plugin/auth/token"].push_back(gateway_data({{"no", "token"}}));
         },
         provider_error(-32009, "invalidResponse")},
        {[](FakeProvider& p) {
             p.sign_in_answers["/v2/plugin/auth/token"].push_back(
                 gateway_data({{"accessToken", "t"}}));
             p.sign_in_answers["/v2/plugin/login/account"].push_back(gateway_data({{"uid", ""}}));
         },
         provider_error(-32009, "invalidResponse")},
        {[](FakeProvider& p) {
             p.sign_in_answers["/v2/plugin/auth/token"].push_back(
                 gateway_data({{"accessToken", "t"}}));
             p.sign_in_answers["/v2/plugin/login/account"].push_back(gateway_data({{"uid", "9"}}));
             p.accounts = {{"90", ""}, {" 9", ""}};
         },
         provider_error(-32011, "authentication")},
        {[](FakeProvider& p) {
             p.sign_in_answers["/v2/plugin/auth/token"].push_back(
                 gateway_data({{"accessToken", "t"}}));
             p.sign_in_answers["/v2/plugin/login/account"].push_back(gateway_data({{"uid", "9"}}));
             p.accounts = {{"9", ""}};
             p.store_failure = OrvanelError{ProviderKind::CredentialStorage};
         },
         provider_error(-32009, "credentialStorage")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        provider->store_failure.reset();
        const std::string attempt = start();
        cases[i].script(*provider);
        EXPECT_EQ(call("oauth.poll", {{"attemptId", attempt}}), cases[i].answer);
        EXPECT_EQ(call("oauth.poll", {{"attemptId", attempt}}),
                  provider_error(-32007, "authorizationExpired"));
    }
}

TEST_F(ProviderRequests, CancelledPollPutsTheAttemptBack) {
    const std::string attempt = start();
    provider->blocking_paths = {"/v2/plugin/auth/token"};
    support::CancellationToken token;
    auto answer = std::async(std::launch::async, [&] {
        return call("oauth.poll", {{"attemptId", attempt}}, token);
    });
    ASSERT_TRUE(provider->wait_blocked());
    // While the poll runs the attempt is out of the table.
    EXPECT_EQ(call("oauth.poll", {{"attemptId", attempt}}),
              provider_error(-32007, "authorizationExpired"));
    token.cancel();
    ASSERT_EQ(answer.wait_for(kRequestsPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), error(-32006, "Request cancelled"));

    {
        std::lock_guard guard(provider->mutex);
        provider->blocking_paths.clear();
    }
    provider->sign_in_answers["/v2/plugin/auth/token"].push_back(
        gateway_failure(ProviderKind::Transport, 11217));
    EXPECT_EQ(call("oauth.poll", {{"attemptId", attempt}}), success({{"state", "pending"}}));
}

// ---- oauth.status and oauth.logout

TEST_F(ProviderRequests, StatusReportsTheStoredSignInAndRefreshesOneAboutToExpire) {
    const auto files = orvanel::credential_file_path(provider->credential_directory(), "gw",
                                                     OrvanelClientIdentity::VClaude);
    ASSERT_TRUE(files.has_value());
    struct Case {
        OrvanelSession session;
        std::optional<ProviderKind> refresh_failure;
        std::string answer;
        int refreshes;
    };
    const std::vector<Case> cases = {
        // Fresh: more than five minutes left.
        {session_expiring(kNowMs + 300'001, kNowMs + 900'000),
         {},
         success({{"authenticated", true}, {"expiresAtMs", kNowMs + 300'001}}),
         0},
        // The refresh token itself has expired: not usable, no refresh tried.
        {session_expiring(kNowMs - 1, kNowMs),
         {},
         success({{"authenticated", false}, {"expiresAtMs", kNowMs - 1}}),
         0},
        // Five minutes left: refreshed.
        {session_expiring(kNowMs + 300'000, kNowMs + 900'000),
         {},
         success({{"authenticated", true}, {"expiresAtMs", kNowMs + 3'600'000}}),
         1},
        {session_expiring(kNowMs + 10, kNowMs + 900'000), ProviderKind::Authentication,
         provider_error(-32011, "authentication"), 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        provider->refreshes = 0;
        provider->refresh_failure.reset();
        if (cases[i].refresh_failure) {
            provider->refresh_failure = OrvanelError{*cases[i].refresh_failure};
        }
        provider->stored[files->key] = {cases[i].session, {}};
        EXPECT_EQ(call("oauth.status", kStart), cases[i].answer);
        EXPECT_EQ(provider->refreshes, cases[i].refreshes);
    }
    provider->store_failure = OrvanelError{ProviderKind::CredentialStorage};
    EXPECT_EQ(call("oauth.status", kStart), provider_error(-32009, "credentialStorage"));
}

TEST_F(ProviderRequests, LogoutRemovesTheStoredSignInOnce) {
    const auto files = orvanel::credential_file_path(provider->credential_directory(), "gw",
                                                     OrvanelClientIdentity::VClaude);
    ASSERT_TRUE(files.has_value());
    provider->stored[files->key] = {session_expiring(kNowMs + 900'000, kNowMs + 900'000), {}};
    EXPECT_EQ(call("oauth.logout", kStart), success({{"removed", true}}));
    EXPECT_EQ(call("oauth.logout", kStart), success({{"removed", false}}));
    // Each logout drops every cached continuation, of all workspaces and sessions.
    using Drop = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(runtime->drops,
              (std::vector<Drop>{{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}}));
    // And cancels every run and aside, also when nothing was stored.
    EXPECT_EQ(runtime->removed_runs,
              (std::vector<Drop>{{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}}));
    EXPECT_EQ(call("oauth.status", kStart),
              success({{"authenticated", false}, {"expiresAtMs", nullptr}}));
    provider->store_failure = OrvanelError{ProviderKind::CredentialStorage};
    EXPECT_EQ(call("oauth.logout", kStart), provider_error(-32009, "credentialStorage"));
    // A failed removal leaves the work running.
    EXPECT_EQ(runtime->removed_runs.size(), 2U);
}

// ---- models

json models_params(std::string_view api_type, std::string_view mode) {
    return {{"providerId", "gw"}, {"apiType", api_type}, {"authenticationMode", mode}};
}

TEST_F(ProviderRequests, ModelsListsTheEnabledCatalogUnderTheClientIdentity) {
    const json catalog = {{"data",
                           {{"models",
                             {{{"id", "alpha"}, {"name", "Alpha"}},
                              {{"id", "beta"}, {"name", "Beta"}, {"disabled", true}},
                              {{"name", "no id"}},
                              "not an object",
                              {{"id", "gamma-1m"}, {"name", "gamma[1m]"}},
                              {{"id", "delta"}}}}}}};
    provider->catalog_answers.push_back({200, catalog.dump()});
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              success({{"data",
                        {{{"id", "alpha"}, {"displayName", "Alpha"}},
                         {{"id", "gamma[1m]"}, {"displayName", "gamma[1m]"}},
                         {{"id", "delta"}, {"displayName", "delta"}}}}}));
    provider->catalog_answers.push_back({200, catalog.dump()});
    EXPECT_EQ(call("models", models_params("openaiResponses", "oauth")),
              success({{"data",
                        {{{"id", "alpha"}, {"displayName", "Alpha"}},
                         {{"id", "gamma-1m"}, {"displayName", "gamma[1m]"}},
                         {{"id", "delta"}, {"displayName", "delta"}}}}}));
    EXPECT_EQ(provider->gateway_identity, OrvanelClientIdentity::VCodex);
    ASSERT_TRUE(provider->gateway_key.has_value());
    EXPECT_EQ(*provider->gateway_key, std::nullopt);
    EXPECT_EQ(provider->body_limits, (std::vector<std::size_t>{4'194'304, 4'194'304}));
}

TEST_F(ProviderRequests, ModelsReadsAFourMebibyteBodyAndRefusesOneByteMore) {
    const std::string head = R"({"data":{"models":[{"id":"m"}]}})";
    provider->catalog_answers.push_back({200, head + std::string(4'194'304 - head.size(), ' ')});
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              success({{"data", {{{"id", "m"}, {"displayName", "m"}}}}}));
    provider->catalog_answers.push_back({200, head + std::string(4'194'305 - head.size(), ' ')});
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32009, "transport"));
}

TEST_F(ProviderRequests, ModelsRefusesACatalogThatIsNotOne) {
    for (const std::string body :
         {"not json", "[]", R"({"data":[]})", R"({"data":{}})", R"({"data":{"models":{}}})"}) {
        SCOPED_TRACE(body);
        provider->catalog_answers.push_back({200, body});
        EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
                  provider_error(-32009, "transport"));
    }
}

TEST_F(ProviderRequests, ModelsRetriesOnceAfterUnauthorizedOnlyWithTheStoredSignIn) {
    provider->catalog_answers = {{401, ""}, {200, R"({"data":{"models":[]}})"}};
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              success({{"data", json::array()}}));
    EXPECT_EQ(provider->catalog_sends, (std::vector<bool>{false, true}));

    provider->catalog_sends.clear();
    provider->catalog_answers = {{401, ""}, {401, ""}, {200, "{}"}};
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32011, "authentication"));
    EXPECT_EQ(provider->catalog_sends, (std::vector<bool>{false, true}));

    provider->catalog_sends.clear();
    provider->catalog_answers = {{401, ""}, {200, "{}"}};
    RequestsHost host;
    auto answer = std::async(std::launch::async, [&] {
        return call("models", models_params("anthropic", "apiKey"),
                    support::CancellationToken::none(), host.services());
    });
    host.answer(host.next_request(), json{{"credential", "k"}});
    EXPECT_EQ(answer.get(), provider_error(-32011, "authentication"));
    EXPECT_EQ(provider->catalog_sends, (std::vector<bool>{false}));
}

TEST_F(ProviderRequests, ModelsMapsCatalogFailuresToFourKinds) {
    const std::vector<std::pair<ModelError, std::string>> table = {
        {ModelError::cancelled(), error(-32006, "Request cancelled")},
        {ModelError::missing_credential(), provider_error(-32011, "missingCredential")},
        {ModelError::authentication(), provider_error(-32011, "authentication")},
        {ModelError::rate_limited(std::nullopt), provider_error(-32009, "transport")},
        {ModelError::http(500, std::nullopt), provider_error(-32009, "transport")},
        {ModelError::request_timeout(), provider_error(-32009, "transport")},
        {ModelError::invalid_configuration("x"), provider_error(-32009, "transport")},
    };
    for (const auto& [failure, answer] : table) {
        provider->catalog_failure = failure;
        EXPECT_EQ(call("models", models_params("anthropic", "oauth")), answer);
    }
    provider->catalog_failure.reset();
    provider->catalog_answers = {{500, "{}"}, {429, "{}"}, {403, "{}"}};
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32009, "transport"));
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32009, "transport"));
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32011, "authentication"));
}

TEST_F(ProviderRequests, ModelsWithAnApiKeyAsksTheApplicationFirst) {
    RequestsHost host;
    const auto models = [&](std::string_view api_type, const support::CancellationToken& token) {
        return std::async(std::launch::async, [&, api_type, token] {
            return call("models", models_params(api_type, "apiKey"), token, host.services());
        });
    };

    provider->catalog_answers.push_back({200, R"({"data":{"models":[{"id":"m","name":"M"}]}})"});
    auto answer = models("anthropic", support::CancellationToken::none());
    const json request = host.next_request();
    EXPECT_EQ(request.at("method"), "host/credential.get");
    EXPECT_EQ(request.at("params"), (json{{"providerId", "gw"},
                                          {"purpose", "modelRequest"},
                                          {"sessionId", "provider_management"},
                                          {"runId", "model_catalog"}}));
    host.answer(request, json{{"credential", "secret-key"}});
    EXPECT_EQ(answer.get(), success({{"data", {{{"id", "m"}, {"displayName", "M"}}}}}));
    ASSERT_TRUE(provider->gateway_key.has_value());
    EXPECT_EQ(*provider->gateway_key, std::optional<std::string>("secret-key"));

    // "openai" is refused only after the key was asked for.
    answer = models("openai", support::CancellationToken::none());
    host.answer(host.next_request(), json{{"credential", "secret-key"}});
    EXPECT_EQ(answer.get(), provider_error(-32602, "invalidConfiguration"));

    // A failed host request is a runtime failure.
    answer = models("anthropic", support::CancellationToken::none());
    host.answer(host.next_request(), std::nullopt, protocol::RpcError{-32000, "no", std::nullopt});
    EXPECT_EQ(answer.get(), error(-32010, "Required host service is unavailable"));

    // Cancellation while the application is asked.
    support::CancellationToken token;
    answer = models("anthropic", token);
    (void)host.next_request();
    token.cancel();
    EXPECT_EQ(answer.get(), error(-32006, "Request cancelled"));
    EXPECT_EQ(provider->catalog_sends.size(), 1u);
}

// ---- the real service with no gateway listening

TEST_F(ProviderRequests, AnUnreachableGatewayFailsAsTransport) {
    // Nothing listens on the discard port of the loopback address.
    serve(std::make_shared<orvanel::OrvanelManagementState>(directory_ / "real",
                                                            "http://127.0.0.1:9"));
    EXPECT_EQ(call("oauth.start", kStart), provider_error(-32009, "transport"));
    EXPECT_EQ(call("oauth.poll", {{"attemptId", "a"}}),
              provider_error(-32007, "authorizationExpired"));
    EXPECT_EQ(call("models", models_params("anthropic", "oauth")),
              provider_error(-32009, "transport"));
    support::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(call("models", models_params("anthropic", "oauth"), cancelled),
              error(-32006, "Request cancelled"));
}

}  // namespace
}  // namespace kesto::agent::server
