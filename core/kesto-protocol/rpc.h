#pragma once

// JSON-RPC 2.0 messages as the agent core holds them, and the codec between one frame (one line of
// JSON without its line feed) and one message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;  // a null member counts as absent

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct RpcRequest {
    std::string jsonrpc;
    std::string id;  // request identifiers are strings only
    std::string method;
    nlohmann::json params;  // null when the member is absent

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcNotification {
    std::string jsonrpc;
    std::string method;
    nlohmann::json params;  // null when the member is absent

    friend bool operator==(const RpcNotification&, const RpcNotification&) = default;
};

struct RpcResponse {
    std::string jsonrpc;
    std::string id;
    std::optional<nlohmann::json> result;  // exactly one of result and error is present
    std::optional<RpcError> error;

    friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

struct ProtocolError {
    enum class Kind {
        InvalidJson,
        NotObject,
        InvalidVersion,
        InvalidEnvelope,
        InvalidResponse,
        MessageTooLarge,
        LiteralNewline,
    };

    Kind kind = Kind::InvalidJson;
    support::JsonReadError json;  // InvalidJson only
    std::uint64_t length = 0;     // MessageTooLarge only
    std::uint64_t limit = 0;      // MessageTooLarge only

    std::string display() const;
};

struct RpcMessage {
    std::variant<RpcRequest, RpcNotification, RpcResponse> value;

    bool is_request() const { return std::holds_alternative<RpcRequest>(value); }
    bool is_notification() const { return std::holds_alternative<RpcNotification>(value); }
    bool is_response() const { return std::holds_alternative<RpcResponse>(value); }

    // Reads one frame; frames longer than `limit` bytes are refused before anything is parsed.
    static support::Expected<RpcMessage, ProtocolError> decode(std::string_view frame,
                                                               std::size_t limit);

    // Compact JSON with keys in ascending byte order at every level, no line feed.
    static support::Expected<std::string, ProtocolError> encode(const RpcMessage& message);

    friend bool operator==(const RpcMessage&, const RpcMessage&) = default;
};

}  // namespace kesto::protocol
