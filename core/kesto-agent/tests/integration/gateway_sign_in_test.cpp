// Browser sign-in, status, sign-out and the model catalog through the agent built for gateway
// tests, against a fake gateway and a private Secret Service; and two such agents on one data
// folder refreshing a due sign-in once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_driver.h"
#include "agent_requests.h"
#include "kesto-workspace/tests/support/temp_folder.h"
#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/endpoints.h"
#include "orvanel-llm-provider/tests/support/fake_gateway.h"
#include "orvanel-llm-provider/tests/support/secret_service_session.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvanel::testing::FakeGateway;

const auto* const kInSecretService = orvanel::testing::SecretServiceEnvironment::install();

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

AgentDriver::Options gateway_agent(const FakeGateway& gateway,
                                   std::optional<fs::path> data = std::nullopt) {
    AgentDriver::Options options;
    options.program = KESTO_AGENT_GATEWAY_TEST_BINARY;
    options.environment = orvanel::testing::SecretServiceEnvironment::session().environment();
    options.environment["KESTO_TEST_GATEWAY_ENDPOINT"] = gateway.endpoint();
    if (data) options.environment["XDG_DATA_HOME"] = data->string();
    return options;
}

json provider_params() {
    return {{"providerId",
             "gw-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())},
            {"apiType", "anthropic"}};
}

// Every file below `root`, as bytes.
std::string all_file_bytes(const fs::path& root) {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
}

TEST(GatewaySignIn, SignInStatusCatalogAndSignOutEndToEnd) {
    FakeGateway gateway;
    gateway.script("/v2/plugin/auth/state",
                   {FakeGateway::envelope(
                       {{"state", "s t&1"}, {"authUrl", gateway.endpoint() + "/login?x=1"}})});
    gateway.script("/v2/plugin/auth/token",
                   {FakeGateway::envelope(nullptr, 11217),
                    FakeGateway::envelope(orvanel::testing::token_answer(
                        "secret-access-1", "secret-refresh-1", now_ms() + 3'600'000))});
    gateway.script("/v2/plugin/login/account",
                   {FakeGateway::envelope(nullptr, 12151), FakeGateway::envelope({{"uid", 42}})});
    gateway.script(
        "/v2/plugin/accounts",
        {FakeGateway::envelope(orvanel::testing::account_list({{"41", ""}, {"42", "ent-1"}}))});
    gateway.script("/v3/config", {FakeGateway::envelope({{"models",
                                                          {{{"id", "c-1m"}, {"name", "c[1m]"}},
                                                           {{"id", "off"}, {"disabled", true}},
                                                           {{"id", "plain"}}}}})});

    AgentDriver agent(gateway_agent(gateway));
    agent.handshake();
    const json params = provider_params();
    const json start = agent.request("1", "provider/orvanel/oauth.start", params);
    ASSERT_TRUE(start.contains("result")) << start.dump();
    EXPECT_EQ(start["result"]["expiresInSeconds"], 300);
    EXPECT_EQ(start["result"]["authorizationUrl"], gateway.endpoint() + "/login?x=1&version=0.0.9");
    const json poll = {{"attemptId", start["result"]["attemptId"]}};
    EXPECT_EQ(agent.request("2", "provider/orvanel/oauth.poll", poll)["result"]["state"],
              "pending");
    EXPECT_EQ(agent.request("3", "provider/orvanel/oauth.poll", poll)["result"]["state"],
              "pending");
    EXPECT_EQ(agent.request("4", "provider/orvanel/oauth.poll", poll)["result"]["state"],
              "authenticated");
    EXPECT_EQ(agent.request("5", "provider/orvanel/oauth.poll", poll)["error"]["data"]["reason"],
              "authorizationExpired");
    // The token was asked for twice, and the account requests skipped it afterwards.
    EXPECT_EQ(gateway.count("/v2/plugin/auth/token"), 2u);
    for (const auto& request : gateway.received()) {
        if (request.path() == "/v2/plugin/auth/token") {
            EXPECT_EQ(request.target, "/v2/plugin/auth/token?state=s+t%261");
        }
        if (request.path() == "/v2/plugin/login/account") {
            EXPECT_EQ(request.header("authorization"), "Bearer secret-access-1");
        }
        if (request.path() == "/v2/plugin/auth/state") {
            EXPECT_EQ(request.header("x-domain"), "127.0.0.1");
        }
    }

    const json status = agent.request("6", "provider/orvanel/oauth.status", params);
    EXPECT_EQ(status["result"]["authenticated"], true) << status.dump();
    EXPECT_GT(status["result"]["expiresAtMs"].get<std::int64_t>(), now_ms());

    json models = params;
    models["authenticationMode"] = "oauth";
    const json catalog = agent.request("7", "provider/orvanel/models", models);
    EXPECT_EQ(catalog["result"]["data"], json::parse(R"([{"displayName":"c[1m]","id":"c[1m]"},
                              {"displayName":"plain","id":"plain"}])"))
        << catalog.dump();
    const auto config = gateway.received().back();
    EXPECT_EQ(config.method, "GET");
    EXPECT_EQ(config.header("authorization"), "Bearer secret-access-1");
    EXPECT_EQ(config.header("x-user-id"), "42");
    EXPECT_EQ(config.header("x-enterprise-id"), "ent-1");

    // No token in any file of the data, session and log folders.
    EXPECT_EQ(all_file_bytes(agent.folder()).find("secret-"), std::string::npos);

    EXPECT_EQ(agent.request("8", "provider/orvanel/oauth.logout", params)["result"]["removed"],
              true);
    EXPECT_EQ(agent.request("9", "provider/orvanel/oauth.logout", params)["result"]["removed"],
              false);
    EXPECT_EQ(agent.request("10", "provider/orvanel/oauth.status", params)["result"],
              json::parse(R"({"authenticated":false,"expiresAtMs":null})"));
}

TEST(GatewaySignIn, TwoAgentsOnOneDataFolderRefreshADueSignInOnce) {
    FakeGateway gateway;
    gateway.script("/v2/plugin/auth/token/refresh",
                   {FakeGateway::envelope(orvanel::testing::token_answer("access-2", "refresh-2",
                                                                         now_ms() + 3'600'000))});
    gateway.script("/v2/plugin/accounts",
                   {FakeGateway::envelope(orvanel::testing::account_list({{"u1", "e1"}}))});
    gateway.script("/v3/config", {FakeGateway::envelope({{"models", json::array()}})});

    const fs::path data =
        fs::temp_directory_path() / ("kesto-shared-data-" + std::to_string(::getpid()));
    fs::remove_all(data);
    const json params = provider_params();
    {
        // Signed in with a session that expires within five minutes.
        auto store = orvanel::OrvanelCredentialStore::create(
            data / "Kesto" / "provider-credentials" / "orvanel",
            params["providerId"].get<std::string>(), protocol::OrvanelClientIdentity::VClaude);
        ASSERT_TRUE(store.has_value());
        orvanel::OrvanelSession session;
        session.access_token = "access-1";
        session.refresh_token = "refresh-1";
        session.expires_at_ms = now_ms() + 60'000;
        session.domain = "sso.example.test";
        session.uid = "u1";
        auto lock = orvanel::store::lock_credentials(*store, support::CancellationToken());
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(orvanel::store::write_session_blocking(*store, std::move(*lock), session));
    }
    AgentDriver first(gateway_agent(gateway, data));
    AgentDriver second(gateway_agent(gateway, data));
    first.handshake();
    second.handshake();
    json models = params;
    models["authenticationMode"] = "oauth";
    const auto ask = [&](AgentDriver& agent) {
        agent.write_line(json({{"jsonrpc", "2.0"},
                               {"id", "m"},
                               {"method", "provider/orvanel/models"},
                               {"params", models}})
                             .dump());
    };
    ask(first);
    ask(second);
    for (AgentDriver* agent : {&first, &second}) {
        json frame;
        do {
            frame = agent->read_frame();
        } while (frame.value("id", json()) != "m");
        EXPECT_EQ(frame["result"]["data"], json::array()) << frame.dump();
    }
    EXPECT_EQ(gateway.count("/v2/plugin/auth/token/refresh"), 1u);
    for (const auto& request : gateway.received()) {
        if (request.path() == "/v3/config") {
            EXPECT_EQ(request.header("authorization"), "Bearer access-2");
        }
    }
    auto store = orvanel::OrvanelCredentialStore::create(
        data / "Kesto" / "provider-credentials" / "orvanel",
        params["providerId"].get<std::string>(), protocol::OrvanelClientIdentity::VClaude);
    auto lock = orvanel::store::lock_credentials(*store, support::CancellationToken());
    (void)store->remove();
    fs::remove_all(data);
}

TEST(GatewaySignIn, NoTokenReachesAFileOrStandardErrorThroughSignInRefreshAndAModelTurn) {
    FakeGateway gateway;
    // The session signed in expires within five minutes, so the run's model call refreshes it.
    gateway.script("/v2/plugin/auth/state",
                   {FakeGateway::envelope({{"state", "s1"}, {"authUrl", gateway.endpoint()}})});
    gateway.script("/v2/plugin/auth/token",
                   {FakeGateway::envelope(orvanel::testing::token_answer(
                       "secret-access-1", "secret-refresh-1", now_ms() + 60'000))});
    gateway.script("/v2/plugin/login/account", {FakeGateway::envelope({{"uid", "u1"}})});
    gateway.script("/v2/plugin/accounts",
                   {FakeGateway::envelope(orvanel::testing::account_list({{"u1", "e1"}}))});
    gateway.script("/v2/plugin/auth/token/refresh",
                   {FakeGateway::envelope(orvanel::testing::token_answer(
                       "secret-access-2", "secret-refresh-2", now_ms() + 3'600'000))});
    gateway.script(
        "/v1/messages",
        {FakeGateway::event_stream(orvanel::testing::anthropic_text_answer("The milk."))});

    auto options = gateway_agent(gateway);
    options.environment["KESTO_LOG_LEVEL"] = "trace";
    AgentDriver agent(options);
    agent.handshake();
    const json params = provider_params();
    const json start = agent.request("1", "provider/orvanel/oauth.start", params);
    ASSERT_TRUE(start.contains("result")) << start.dump();
    ASSERT_EQ(agent.request("2", "provider/orvanel/oauth.poll",
                            {{"attemptId", start["result"]["attemptId"]}})["result"]["state"],
              "authenticated");

    workspace::testing::TempFolder project;
    project.write("notes.txt", "remember the milk\n");
    ASSERT_TRUE(agent.request("3", "workspace/open", workspace_open_params(project.path()))
                    .contains("result"));
    const json created =
        agent.request("4", "session/create", {{"workspaceId", "w1"}, {"title", "Notes"}});
    const std::string session_id = created["result"]["session"]["id"];
    ASSERT_TRUE(
        agent.request("5", "agent/session.open", {{"workspaceId", "w1"}, {"sessionId", session_id}})
            .contains("result"));
    json run = run_start_params(session_id);
    run["recordLlmLog"] = true;
    run["model"]["providerId"] = params["providerId"];
    run["model"]["endpoint"] = std::string(orvanel::kPublicModelEndpoint);
    run["model"]["authenticationMode"] = "oauth";
    ASSERT_TRUE(agent.request("6", "agent/run.start", run).contains("result"));
    const std::vector<json> frames = read_run(agent, "run-1", "").frames;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["params"]["type"], "completed") << frames.back().dump();

    // The turn went through the gateway with the refreshed session.
    EXPECT_EQ(gateway.count("/v2/plugin/auth/token/refresh"), 1u);
    ASSERT_GE(gateway.count("/v1/messages"), 1u);
    for (const auto& request : gateway.received()) {
        if (request.path() == "/v1/messages") {
            EXPECT_EQ(request.header("authorization"), "Bearer secret-access-2");
        }
    }
    // The model-call log was written, and no token is in it, in any other file the agent wrote, or
    // on its standard error.
    bool logged = false;
    for (const auto& entry : fs::recursive_directory_iterator(agent.folder())) {
        logged = logged || entry.path().filename() == "llm.jsonl";
    }
    EXPECT_TRUE(logged);
    EXPECT_NE(agent.standard_error(), "");
    for (const std::string token :
         {"secret-access-1", "secret-refresh-1", "secret-access-2", "secret-refresh-2"}) {
        EXPECT_EQ(all_file_bytes(agent.folder()).find(token), std::string::npos) << token;
        EXPECT_EQ(agent.standard_error().find(token), std::string::npos) << token;
    }
    EXPECT_EQ(agent.request("7", "provider/orvanel/oauth.logout", params)["result"]["removed"],
              true);
}

// Whether the file holds `text`. The binaries are large, so they are read in blocks and searched
// with memmem, each block after the last bytes of the one before.
bool file_holds(const char* path, std::string_view text) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::string window;
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        window.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (::memmem(window.data(), window.size(), text.data(), text.size()) != nullptr) {
            return true;
        }
        window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
    }
    return false;
}

TEST(GatewaySignIn, TheShippedAgentCannotBePointedAtAnotherGateway) {
    EXPECT_FALSE(file_holds(KESTO_AGENT_BINARY, "KESTO_TEST_GATEWAY_ENDPOINT"));
    EXPECT_TRUE(file_holds(KESTO_AGENT_GATEWAY_TEST_BINARY, "KESTO_TEST_GATEWAY_ENDPOINT"));
}

}  // namespace
}  // namespace kesto::agent::testing
