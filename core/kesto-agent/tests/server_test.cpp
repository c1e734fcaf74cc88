#include "kesto-agent/server/server.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/tests/support/server_services.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/rfc3339.h"

namespace kesto::agent::server {
namespace {

using nlohmann::json;
using protocol::LifecycleState;

// Dispatches `method` with `params` and returns the response as compact JSON.
std::string call(ServerState& state, std::string method, json params = nullptr,
                 std::string id = "r1") {
    protocol::RpcRequest request{"2.0", std::move(id), std::move(method), std::move(params)};
    auto response = dispatch_request(std::move(request), state, nullptr, nullptr,
                                     support::CancellationToken::none());
    return protocol::RpcMessage::encode(response).value();
}

void server_set_state(ServerState& state, LifecycleState to) {
    std::unique_lock guard(state.lock);
    state.lifecycle.state = to;
}

std::string error_without_data(int code, std::string_view message) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("},"id":"r1","jsonrpc":"2.0"})";
}

std::string method_not_found(std::string_view method) {
    return json{
        {"jsonrpc", "2.0"},
        {"id", "r1"},
        {"error",
         {{"code", -32601}, {"message", "Method not found"}, {"data", {{"method", method}}}}}}
        .dump();
}

constexpr LifecycleState kAllStates[] = {LifecycleState::New, LifecycleState::InitializeAccepted,
                                         LifecycleState::Ready, LifecycleState::ShuttingDown,
                                         LifecycleState::Rejected};

TEST(RequestDispatch, OutsideReadyEveryRequestButInitializeAndShutdownIsRefusedWithTheStatesText) {
    const struct {
        LifecycleState state;
        std::string_view text;
    } cases[] = {
        {LifecycleState::New, "Core has not accepted initialize"},
        {LifecycleState::InitializeAccepted, "Core has not received initialized"},
        {LifecycleState::ShuttingDown, "Core is shutting down"},
        {LifecycleState::Rejected, "Core rejected the protocol handshake"},
    };
    // Known methods, concurrent ones, unknown names and notifications sent with an id alike; the
    // lifecycle comes before the lookup, and params are never read.
    const char* methods[] = {"ping",    "session/list", "workspace/file.search",
                             "no/such", "initialized",  "Shutdown"};
    for (const auto& c : cases) {
        for (const char* method : methods) {
            SCOPED_TRACE(std::string(c.text) + " / " + method);
            ServerState state{test_support::server_services()};
            server_set_state(state, c.state);
            EXPECT_EQ(call(state, method, "not a params record"),
                      error_without_data(-32010, c.text));
            EXPECT_EQ(state.state(), c.state);
        }
    }
}

TEST(RequestDispatch, ShutdownIsAnsweredInEveryStateAndLeavesShuttingDown) {
    for (LifecycleState from : kAllStates) {
        SCOPED_TRACE(static_cast<int>(from));
        ServerState state{test_support::server_services()};
        server_set_state(state, from);
        EXPECT_EQ(call(state, "shutdown", json::array({1, 2})),
                  R"({"id":"r1","jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(state.state(), LifecycleState::ShuttingDown);
        EXPECT_EQ(call(state, "shutdown"), R"({"id":"r1","jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(call(state, "ping"), error_without_data(-32010, "Core is shutting down"));
    }
}

TEST(RequestDispatch, InitializeReachesItsHandlerInEveryState) {
    const json params = {{"protocolVersions", {"0.40"}},
                         {"client", {{"name", "Kesto"}, {"version", "1"}}},
                         {"maxMessageBytes", 4096}};
    for (LifecycleState from : kAllStates) {
        SCOPED_TRACE(static_cast<int>(from));
        ServerState state{test_support::server_services()};
        server_set_state(state, from);
        const std::string answer = call(state, "initialize", params);
        if (from == LifecycleState::New) {
            EXPECT_NE(answer.find(R"("result":{)"), std::string::npos) << answer;
            EXPECT_EQ(state.state(), LifecycleState::InitializeAccepted);
        } else {
            EXPECT_EQ(answer,
                      error_without_data(-32010,
                                         "Initialize is not valid in the current lifecycle state"));
            EXPECT_EQ(state.state(), from);
        }
    }
}

TEST(RequestDispatch, PingInReadyIgnoresItsParamsAndGivesAnOffsetTimestamp) {
    for (const json& params :
         {json(nullptr), json("x"), json::array({1}), json{{"unexpected", {{"deep", true}}}}}) {
        ServerState state{test_support::server_services()};
        server_set_state(state, LifecycleState::Ready);
        const json answer = json::parse(call(state, "ping", params, "p-7"));
        EXPECT_EQ(answer["id"], "p-7");
        ASSERT_TRUE(answer.contains("result")) << answer;
        const json& result = answer["result"];
        EXPECT_EQ(result.size(), 2u);
        EXPECT_EQ(result["status"], "ready");
        const std::string timestamp = result["timestamp"];
        EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
        EXPECT_TRUE(support::parse_rfc3339(timestamp)) << timestamp;
    }
}

TEST(RequestDispatch, NamesOutsideTheTableAreNotFoundInReadyWithTheNameAsSent) {
    const char* names[] = {"no/such",
                           "Ping",
                           "ping ",
                           " ping",
                           "session/List",
                           "initialized",
                           "exit",
                           "$/cancelRequest",
                           "",
                           "workspace/semantic.server",
                           "workspace/semantic.hover\u00e9"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ServerState state{test_support::server_services()};
        server_set_state(state, LifecycleState::Ready);
        EXPECT_EQ(call(state, name), method_not_found(name));
    }
}

TEST(RequestDispatch, EveryMethodOfTheTableIsAnsweredOnceWithTheRequestsIdInReady) {
    for (const MethodEntry& entry : method_table()) {
        if (entry.admitted_in_any_state) continue;
        SCOPED_TRACE(entry.name);
        ServerState state{test_support::server_services()};
        server_set_state(state, LifecycleState::Ready);
        const json answer =
            json::parse(call(state, std::string(entry.name), nullptr, "id-of-this"));
        EXPECT_EQ(answer["id"], "id-of-this");
        EXPECT_NE(answer.contains("result"), answer.contains("error")) << answer;
        if (answer.contains("error")) {
            EXPECT_NE(answer["error"]["code"], -32010) << answer;
        }
    }
}

TEST(ServerStateDeathTest, AMissingServiceStopsTheProcessBeforeAnyRequest) {
    const struct {
        void (*clear)(ServerServices&);
        const char* named;
    } cases[] = {
        {[](ServerServices& s) { s.runtime = nullptr; }, "core runtime"},
        {[](ServerServices& s) { s.provider_management = nullptr; }, "provider management"},
        {[](ServerServices& s) { s.workspace_backends = nullptr; }, "workspace backend factory"},
        {[](ServerServices& s) { s.clock = nullptr; }, "clock"},
    };
    for (const auto& c : cases) {
        ServerServices services = test_support::server_services();
        c.clear(services);
        EXPECT_DEATH(ServerState{std::move(services)}, c.named);
    }
}

// The table as the protocol lists it, with the methods that run concurrently marked.
const std::vector<std::pair<std::string_view, bool>> kProtocolMethods = {
    {"initialize", false},
    {"shutdown", false},
    {"ping", false},
    {"agent/run.start", false},
    {"agent/run.continue", false},
    {"agent/run.cancel", false},
    {"agent/query.revise", false},
    {"agent/aside.start", false},
    {"agent/aside.cancel", false},
    {"session/create", false},
    {"session/list", false},
    {"session/read", false},
    {"session/rename", false},
    {"session/fork", false},
    {"session/pinned.set", false},
    {"session/archived.set", false},
    {"agent/session.open", false},
    {"agent/session.close", false},
    {"session/review.list", false},
    {"session/review.record", false},
    {"session/review.update", false},
    {"workspace/open", false},
    {"workspace/overlay.update", false},
    {"workspace/reference.resolve", false},
    {"workspace/close", false},
    {"session/delete", false},
    {"session/clear", false},
    {"session/runActivity.read", false},
    {"workspace/file.search", true},
    {"workspace/content.search", true},
    {"workspace/semantic.swiftPrepare", false},
    {"workspace/semantic.rustRepairContext", false},
    {"workspace/semantic.status", true},
    {"workspace/semantic.prepare", true},
    {"workspace/semantic.sync", true},
    {"workspace/semantic.closeDocument", true},
    {"workspace/semantic.checkCancel", true},
    {"workspace/semantic.hover", true},
    {"workspace/semantic.definition", true},
    {"workspace/semantic.references", true},
    {"workspace/semantic.implementations", true},
    {"workspace/semantic.callHierarchy", true},
    {"workspace/semantic.documentSymbols", true},
    {"workspace/semantic.workspaceSymbols", true},
    {"workspace/semantic.completion", true},
    {"workspace/semantic.completionResolve", true},
    {"workspace/semantic.signatureHelp", true},
    {"workspace/semantic.formatting", true},
    {"workspace/semantic.server.configure", true},
    {"workspace/semantic.developmentContext", true},
    {"workspace/developmentTrust.configure", true},
    {"provider/orvanel/models", true},
    {"provider/orvanel/oauth.start", true},
    {"provider/orvanel/oauth.poll", true},
    {"provider/orvanel/oauth.status", true},
    {"provider/orvanel/oauth.logout", true},
};

TEST(MethodTable, HoldsExactlyTheProtocolsMethods) {
    ASSERT_EQ(kProtocolMethods.size(), 56u);
    std::set<std::string_view> listed;
    for (const auto& [name, concurrent] : kProtocolMethods) {
        SCOPED_TRACE(name);
        listed.insert(name);
        const MethodEntry* entry = find_method(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, name);
        EXPECT_EQ(entry->concurrent, concurrent);
        EXPECT_EQ(entry->admitted_in_any_state, name == "initialize" || name == "shutdown");
    }
    std::set<std::string_view> in_table;
    for (const MethodEntry& entry : method_table()) in_table.insert(entry.name);
    EXPECT_EQ(in_table, listed);

    std::set<Method> methods;
    for (const MethodEntry& entry : method_table()) methods.insert(entry.method);
    EXPECT_EQ(methods.size(), kMethodCount);
}

TEST(MethodTable, LookupIsExactAndCaseSensitive) {
    for (std::string_view near :
         {"Initialize", "initialize ", "initializ", "initializee", "pin", "pingg", "session/list\n",
          "workspace/close/", "provider/orvanel/oauth.Poll", "provider/orvanel/oauth"}) {
        EXPECT_EQ(find_method(near), nullptr) << near;
    }
    const std::string with_nul("ping\0", 5);
    EXPECT_EQ(find_method(with_nul), nullptr);
    EXPECT_EQ(find_method("ping")->method, Method::Ping);
    EXPECT_EQ(find_method("workspace/semantic.server.configure")->method,
              Method::SemanticServerConfigure);
}

}  // namespace
}  // namespace kesto::agent::server
