#include "kesto-protocol/responses.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kesto-protocol/handshake.h"

namespace kesto::protocol::rpc {
namespace {

using namespace std::chrono_literals;
using std::chrono::March;

const RpcResponse& response_of(const RpcMessage& message) {
    return std::get<RpcResponse>(message.value);
}

const RpcNotification& notification_of(const RpcMessage& message) {
    return std::get<RpcNotification>(message.value);
}

support::UtcTime at(std::chrono::nanoseconds since_midnight) {
    return support::UtcTime(std::chrono::sys_days(std::chrono::year(2024) / March / 5)) +
           since_midnight;
}

SessionEventParams session_event(support::UtcTime timestamp) {
    SessionEventParams params;
    params.schema_version = 2;
    params.workspace_id = "ws-1";
    params.session_id = "s-1";
    params.generation = 7;
    params.sequence = 42;
    params.event_id = "e-9";
    params.timestamp = timestamp;
    params.type = "turnAppended";
    params.payload = {{"turnId", "t-1"}};
    return params;
}

TEST(ErrorResponse, WithoutDataHasNoDataMember) {
    const RpcMessage message =
        error_response("req-1", -32010, "Request ID is already active", std::nullopt);

    ASSERT_TRUE(message.is_response());
    const RpcResponse& response = response_of(message);
    EXPECT_EQ(response.jsonrpc, "2.0");
    EXPECT_EQ(response.id, "req-1");
    EXPECT_FALSE(response.result.has_value());
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, -32010);
    EXPECT_EQ(response.error->message, "Request ID is already active");
    EXPECT_FALSE(response.error->data.has_value());
}

TEST(ErrorResponse, KeepsDataAsGiven) {
    for (const nlohmann::json& data :
         {nlohmann::json{{"reason", "bad"}, {"reasonCode", "invalidParams"}},
          nlohmann::json("plain text"), nlohmann::json::array({1, 2})}) {
        const RpcMessage message = error_response("req-2", -32602, "Invalid params", data);
        const RpcResponse& response = response_of(message);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(response.error->data, data);
    }
}

TEST(ProtocolErrorResponse, AnswersUndecodableFrameWithUnknownIdentifier) {
    const RpcMessage message =
        protocol_error_response("unknown", -32700, "Parse error", std::nullopt);

    const RpcResponse& response = response_of(message);
    EXPECT_EQ(response.jsonrpc, "2.0");
    EXPECT_EQ(response.id, "unknown");
    EXPECT_FALSE(response.result.has_value());
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, -32700);
    EXPECT_EQ(response.error->message, "Parse error");
    EXPECT_FALSE(response.error->data.has_value());
}

TEST(SuccessResponse, KeepsNullResult) {
    const RpcMessage message = success_response("req-3", nullptr);

    const RpcResponse& response = response_of(message);
    EXPECT_EQ(response.jsonrpc, "2.0");
    EXPECT_EQ(response.id, "req-3");
    ASSERT_TRUE(response.result.has_value());
    EXPECT_TRUE(response.result->is_null());
    EXPECT_FALSE(response.error.has_value());
}

struct PlainRecord {
    nlohmann::json to_json_value() const { return {{"kind", "plain"}}; }
};

struct FallibleRecord {
    bool fails = false;
    support::Expected<nlohmann::json, std::string> to_json_value() const {
        if (fails) return support::unexpected(std::string("cannot write"));
        return nlohmann::json{{"kind", "fallible"}};
    }
};

struct ThrowingRecord {
    nlohmann::json to_json_value() const {
        nlohmann::json number = 1;
        return number.at("missing");  // a JSON type error while building the value
    }
};

TEST(TypedSuccessResponse, ConvertsRecordWithItsWriter) {
    EXPECT_EQ(response_of(success_response("a", PlainRecord{})).result,
              nlohmann::json({{"kind", "plain"}}));
    EXPECT_EQ(response_of(success_response("b", FallibleRecord{})).result,
              nlohmann::json({{"kind", "fallible"}}));

    AgentInitializeResult initialize;
    initialize.protocol_version = "1";
    initialize.server = {"kesto-agent", "0.1.0", std::nullopt};
    initialize.max_message_bytes = 1024;
    initialize.capabilities = nlohmann::json::object();
    EXPECT_EQ(response_of(success_response("c", initialize)).result, initialize.to_json_value());
}

TEST(TypedSuccessResponse, FailedConversionStillAnswersWithNullResult) {
    for (const RpcMessage& message : {success_response("req-4", FallibleRecord{true}),
                                      success_response("req-4", ThrowingRecord{})}) {
        const RpcResponse& response = response_of(message);
        EXPECT_EQ(response.id, "req-4");
        ASSERT_TRUE(response.result.has_value());
        EXPECT_TRUE(response.result->is_null());
        EXPECT_FALSE(response.error.has_value());
    }
}

TEST(SessionEventNotification, WritesAllMembersInAscendingKeyOrder) {
    const RpcMessage message =
        session_event_notification("session/event", session_event(at(14h + 7min + 9s)));

    ASSERT_TRUE(message.is_notification());
    const RpcNotification& notification = notification_of(message);
    EXPECT_EQ(notification.jsonrpc, "2.0");
    EXPECT_EQ(notification.method, "session/event");
    EXPECT_EQ(notification.params.dump(),
              R"({"eventId":"e-9","generation":7,"payload":{"turnId":"t-1"},"schemaVersion":2,)"
              R"("sequence":42,"sessionId":"s-1","timestamp":"2024-03-05T14:07:09Z",)"
              R"("type":"turnAppended","workspaceId":"ws-1"})");
}

TEST(SessionEventNotification, WritesFractionOnlyWhenTimeHasOne) {
    struct Case {
        std::chrono::nanoseconds time;
        const char* text;
    };
    for (const Case& c : {Case{14h + 7min + 9s, "2024-03-05T14:07:09Z"},
                          Case{14h + 7min + 9s + 120ms, "2024-03-05T14:07:09.120Z"}}) {
        const RpcMessage message =
            session_event_notification("session/event", session_event(at(c.time)));
        EXPECT_EQ(notification_of(message).params.at("timestamp"), c.text);
    }
}

TEST(AgentEventNotification, MergesOwnFieldsAtTopLevel) {
    AgentEventParams params;
    params.session_id = "s-1";
    params.run_id = "r-1";
    params.sequence = 3;
    params.timestamp = at(1s + 5ms);
    params.type = "answerDelta";
    params.fields = {{"delta", "Hel"}, {"index", 0}};

    const RpcMessage message = agent_event_notification("agent/event", params);

    const RpcNotification& notification = notification_of(message);
    EXPECT_EQ(notification.jsonrpc, "2.0");
    EXPECT_EQ(notification.method, "agent/event");
    EXPECT_EQ(notification.params.dump(),
              R"({"delta":"Hel","index":0,"runId":"r-1","sequence":3,"sessionId":"s-1",)"
              R"("timestamp":"2024-03-05T00:00:01.005Z","type":"answerDelta"})");
}

TEST(AgentEventNotification, OwnMemberReplacesFixedMember) {
    AgentEventParams params;
    params.session_id = "s-1";
    params.run_id = "r-1";
    params.sequence = 1;
    params.timestamp = at(0s);
    params.type = "status";
    params.fields = {{"type", "liveStep"}, {"step", {{"label", "Reading"}}}};

    const RpcMessage message = agent_event_notification("agent/event", params);
    const nlohmann::json& out = notification_of(message).params;

    EXPECT_EQ(out.at("type"), "liveStep");
    EXPECT_EQ(out.at("step"), nlohmann::json({{"label", "Reading"}}));
    EXPECT_EQ(out.size(), 6u);
}

TEST(Notification, CarriesParamsUnchanged) {
    const nlohmann::json params = {{"workspaceId", "ws-1"}, {"files", nlohmann::json::array()}};

    const RpcMessage message = notification("workspace/diagnostics", params);

    ASSERT_TRUE(message.is_notification());
    EXPECT_EQ(notification_of(message), (RpcNotification{"2.0", "workspace/diagnostics", params}));
}

}  // namespace
}  // namespace kesto::protocol::rpc
