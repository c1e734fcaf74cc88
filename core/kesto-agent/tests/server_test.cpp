#include "kesto-agent/server/server.h"

#include <gtest/gtest.h>

namespace kesto::agent::server {
namespace {

// Dispatches `method` with `params` and returns the response as compact JSON.
std::string call(ServerState& state, std::string method, nlohmann::json params = nullptr) {
    protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
    auto response = dispatch_request(std::move(request), state, support::CancellationToken());
    return protocol::RpcMessage::encode(response).value();
}

const nlohmann::json kInitialize = {{"protocolVersions", {"0.39", "0.40"}},
                                    {"client", {{"name", "Kesto"}, {"version", "1"}}},
                                    {"maxMessageBytes", 100},
                                    {"trace", "verbose"}};

TEST(RequestServer, LifecycleGatesEveryRequestButInitializeAndShutdown) {
    ServerState state;
    EXPECT_EQ(call(state, "ping"),
              R"({"error":{"code":-32010,"message":"Core has not accepted initialize"},"id":"r1","jsonrpc":"2.0"})");
    EXPECT_EQ(call(state, "no/such"),
              R"({"error":{"code":-32010,"message":"Core has not accepted initialize"},"id":"r1","jsonrpc":"2.0"})");

    std::string accepted = call(state, "initialize", kInitialize);
    EXPECT_NE(accepted.find(R"("maxMessageBytes":1024)"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find(R"("protocolVersion":"0.40")"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find(R"("build":null)"), std::string::npos) << accepted;
    EXPECT_EQ(state.frame_limit(), 1024u);
    EXPECT_EQ(call(state, "ping"),
              R"({"error":{"code":-32010,"message":"Core has not received initialized"},"id":"r1","jsonrpc":"2.0"})");
    EXPECT_EQ(call(state, "initialize", kInitialize),
              R"({"error":{"code":-32010,"message":"Initialize is not valid in the current lifecycle state"},"id":"r1","jsonrpc":"2.0"})");

    EXPECT_FALSE(lifecycle::accept_initialized(state));
    std::string pong = call(state, "ping", "params of any kind");
    EXPECT_NE(pong.find(R"("status":"ready")"), std::string::npos);
    EXPECT_NE(pong.find(R"(+00:00"})"), std::string::npos) << pong;
    EXPECT_EQ(call(state, "no/such"),
              R"({"error":{"code":-32601,"data":{"method":"no/such"},"message":"Method not found"},"id":"r1","jsonrpc":"2.0"})");

    EXPECT_EQ(call(state, "shutdown"), R"({"id":"r1","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(call(state, "ping"),
              R"({"error":{"code":-32010,"message":"Core is shutting down"},"id":"r1","jsonrpc":"2.0"})");
    EXPECT_EQ(call(state, "shutdown"), R"({"id":"r1","jsonrpc":"2.0","result":{}})");
}

TEST(RequestServer, AFailedHandshakeRejects) {
    ServerState unreadable;
    EXPECT_EQ(call(unreadable, "initialize", {{"client", {{"name", "K"}, {"version", "1"}}}}),
              R"({"error":{"code":-32602,"data":{"reason":"missing field `protocolVersions`"},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})");
    EXPECT_EQ(unreadable.state(), protocol::LifecycleState::Rejected);
    EXPECT_EQ(call(unreadable, "ping"),
              R"({"error":{"code":-32010,"message":"Core rejected the protocol handshake"},"id":"r1","jsonrpc":"2.0"})");

    ServerState mismatch;
    nlohmann::json params = kInitialize;
    params["protocolVersions"] = {"0.39"};
    EXPECT_EQ(call(mismatch, "initialize", params),
              R"({"error":{"code":-32001,"data":{"supported":["0.40"]},"message":"Protocol version mismatch"},"id":"r1","jsonrpc":"2.0"})");
    EXPECT_EQ(mismatch.state(), protocol::LifecycleState::Rejected);

    ServerState early;
    EXPECT_EQ(lifecycle::accept_initialized(early), protocol::LifecycleState::New);
    EXPECT_EQ(early.state(), protocol::LifecycleState::Rejected);
}

TEST(RequestServer, InitializeParamsInArrayFormAndUsizeTexts) {
    ServerState state;
    EXPECT_EQ(call(state, "initialize", nlohmann::json::array({nlohmann::json::array({"0.40"}), {"K", "1"}})),
              R"({"error":{"code":-32602,"data":{"reason":"invalid length 3, expected struct InitializeParams with 5 elements"},"message":"Invalid params"},"id":"r1","jsonrpc":"2.0"})");
    ServerState negative;
    nlohmann::json params = kInitialize;
    params["maxMessageBytes"] = -1;
    EXPECT_NE(call(negative, "initialize", params).find("invalid value: integer `-1`, expected usize"), std::string::npos);
    ServerState big;
    params["maxMessageBytes"] = 1ULL << 40;
    call(big, "initialize", params);
    EXPECT_EQ(big.frame_limit(), kDefaultMaxMessageBytes);
}

}  // namespace
}  // namespace kesto::agent::server
