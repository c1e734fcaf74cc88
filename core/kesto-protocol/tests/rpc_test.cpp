#include "kesto-protocol/rpc.h"

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

std::string decode_fault(std::string_view frame, std::size_t limit = kMaxFrame) {
    auto message = RpcMessage::decode(frame, limit);
    return message ? std::string() : message.error().display();
}

TEST(RpcDecode, FaultsInTheirOrder) {
    struct Case {
        std::string frame;
        std::string fault;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"[]", "a protocol frame must be a JSON object"},
             {"\"x\"", "a protocol frame must be a JSON object"},
             {"7", "a protocol frame must be a JSON object"},
             {R"({"jsonrpc":2.0,"id":"1","method":"m"})", "jsonrpc must equal 2.0"},
             {R"({"jsonrpc":"2.00","id":"1","method":"m"})", "jsonrpc must equal 2.0"},
             {R"({"id":"1","method":"m"})", "jsonrpc must equal 2.0"},
             {R"({"jsonrpc":"2.0"})", "invalid JSON-RPC envelope"},
             {R"({"jsonrpc":"2.0","params":{}})", "invalid JSON-RPC envelope"},
             {R"({"jsonrpc":"2.0","id":1,"method":"m"})",
              "invalid JSON: invalid type: integer `1`, expected a string"},
             {R"({"jsonrpc":"2.0","id":null,"method":"m"})",
              "invalid JSON: invalid type: null, expected a string"},
             {R"({"jsonrpc":"2.0","id":"1","method":7})",
              "invalid JSON: invalid type: integer `7`, expected a string"},
             {R"({"jsonrpc":"2.0","id":"1","result":null})",
              "a response must contain exactly one of result or error"},
             {R"({"jsonrpc":"2.0","id":"1"})",
              "a response must contain exactly one of result or error"},
             {R"({"jsonrpc":"2.0","id":"1","result":1,"error":{"code":1,"message":"m"}})",
              "a response must contain exactly one of result or error"},
             {R"({"jsonrpc":"2.0","id":"1","error":{"code":1.5,"message":"m"}})",
              "invalid JSON: invalid type: floating point `1.5`, expected i64"},
             {R"({"jsonrpc":"2.0","id":"1","error":{"code":9223372036854775808,"message":"m"}})",
              "invalid JSON: invalid value: integer `9223372036854775808`, expected i64"},
             {R"({"jsonrpc":"2.0","id":"1","error":{"message":"m"}})",
              "invalid JSON: missing field `code`"},
             {R"({"jsonrpc":"2.0","id":"1","method":"m"} x)",
              "invalid JSON: trailing characters at line 1 column 41"},
             {"{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"\xff\"}",
              "invalid JSON: invalid unicode code point at line 1 column 37"},
             {R"({"jsonrpc":"2.0","id":"1","method":"m")",
              "invalid JSON: EOF while parsing an object at line 1 column 38"},
             {"not json", "invalid JSON: expected ident at line 1 column 2"},
         }) {
        EXPECT_EQ(decode_fault(c.frame), c.fault) << c.frame;
    }
}

TEST(RpcDecode, SizeIsCheckedBeforeAnythingIsParsed) {
    EXPECT_EQ(decode_fault("[1,2,3,45]", 10), "a protocol frame must be a JSON object");
    EXPECT_EQ(decode_fault("[1,2,3,456]", 10), "message is 11 bytes, exceeding the 10 byte limit");

    std::string big = R"({"jsonrpc":"2.0","method":"m","params":")";
    big += std::string(kMaxFrame + 1 - big.size() - 2, 'a');
    big += "\"}";
    ASSERT_EQ(big.size(), kMaxFrame + 1);
    EXPECT_EQ(decode_fault(big), "message is 16777217 bytes, exceeding the 16777216 byte limit");
    big.erase(big.size() - 3, 1);
    EXPECT_EQ(decode_fault(big), "");
}

TEST(RpcDecode, NestingBeyondTheLimitIsAnErrorNotACrash) {
    std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(200, '[') +
                       std::string(200, ']') + "}";
    EXPECT_EQ(decode_fault(deep), "invalid JSON: recursion limit exceeded at line 1 column 166");
}

TEST(RpcDecode, ClassifiesByKeyPresence) {
    auto request = RpcMessage::decode(
        R"({"jsonrpc":"2.0","id":"7","method":"session/list","params":["w"],"extra":1})",
        kMaxFrame);
    ASSERT_TRUE(request) << request.error().display();
    ASSERT_TRUE(request->is_request());
    const auto& r = std::get<RpcRequest>(request->value);
    EXPECT_EQ(r.id, "7");
    EXPECT_EQ(r.method, "session/list");
    EXPECT_EQ(r.params, nlohmann::json::array({"w"}));

    auto notification =
        RpcMessage::decode(R"({"jsonrpc":"2.0","method":"initialized"})", kMaxFrame);
    ASSERT_TRUE(notification);
    ASSERT_TRUE(notification->is_notification());
    EXPECT_TRUE(std::get<RpcNotification>(notification->value).params.is_null());

    auto error = RpcMessage::decode(
        R"({"jsonrpc":"2.0","id":"core:1","result":null,"error":{"code":-1,"message":"no","data":null}})",
        kMaxFrame);
    ASSERT_TRUE(error) << error.error().display();
    const auto& response = std::get<RpcResponse>(error->value);
    EXPECT_FALSE(response.result);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -1);
    EXPECT_FALSE(response.error->data);

    auto trailing_space =
        RpcMessage::decode("{\"jsonrpc\":\"2.0\",\"method\":\"m\"}  \t", kMaxFrame);
    EXPECT_TRUE(trailing_space);
}

TEST(RpcEncode, CompactSortedAndEscaped) {
    RpcMessage success{RpcResponse{"2.0", "1", nlohmann::json(nullptr), std::nullopt}};
    EXPECT_EQ(RpcMessage::encode(success).value(), R"({"id":"1","jsonrpc":"2.0","result":null})");

    RpcMessage notification{RpcNotification{"2.0", "exit", nullptr}};
    EXPECT_EQ(RpcMessage::encode(notification).value(),
              R"({"jsonrpc":"2.0","method":"exit","params":null})");

    nlohmann::json params = {{"zeta", "line\nbreak\t\x01\x7f é"}, {"alpha", {{"b", 1}, {"a", -2}}}};
    RpcMessage request{RpcRequest{"2.0", "core:1", "host/credential.get", params}};
    EXPECT_EQ(
        RpcMessage::encode(request).value(),
        "{\"id\":\"core:1\",\"jsonrpc\":\"2.0\",\"method\":\"host/credential.get\",\"params\":"
        "{\"alpha\":{\"a\":-2,\"b\":1},\"zeta\":\"line\\nbreak\\t\\u0001\x7f é\"}}");

    RpcMessage error{
        RpcResponse{"2.0", "unknown", std::nullopt, RpcError{-32700, "Parse error", std::nullopt}}};
    EXPECT_EQ(
        RpcMessage::encode(error).value(),
        R"({"error":{"code":-32700,"message":"Parse error"},"id":"unknown","jsonrpc":"2.0"})");
}

TEST(RpcEncode, RoundTripsThroughTheDecoder) {
    RpcMessage original{
        RpcResponse{"2.0", "x", std::nullopt,
                    RpcError{-32602, "Invalid params", nlohmann::json{{"reason", "r"}}}}};
    auto bytes = RpcMessage::encode(original);
    ASSERT_TRUE(bytes);
    auto back = RpcMessage::decode(*bytes, kMaxFrame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
}

TEST(RpcEncode, InvalidUtf8IsAnErrorNotAFrame) {
    RpcMessage bad{RpcNotification{"2.0", "m", "\xff"}};
    auto bytes = RpcMessage::encode(bad);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, ProtocolError::Kind::InvalidJson);
}

}  // namespace
}  // namespace kesto::protocol
