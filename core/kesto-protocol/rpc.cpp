#include "kesto-protocol/rpc.h"

#include <cstring>

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol {

namespace read {

template <>
struct RecordTraits<RpcError> {
    static constexpr std::string_view name = "RpcError";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("code", &RpcError::code),
        field("message", &RpcError::message),
        field("data", &RpcError::data),
    };
};

template <>
struct RecordTraits<RpcRequest> {
    static constexpr std::string_view name = "RpcRequest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("jsonrpc", &RpcRequest::jsonrpc),
        field("id", &RpcRequest::id),
        field("method", &RpcRequest::method),
        defaulted("params", &RpcRequest::params),
    };
};

template <>
struct RecordTraits<RpcNotification> {
    static constexpr std::string_view name = "RpcNotification";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("jsonrpc", &RpcNotification::jsonrpc),
        field("method", &RpcNotification::method),
        defaulted("params", &RpcNotification::params),
    };
};

template <>
struct RecordTraits<RpcResponse> {
    static constexpr std::string_view name = "RpcResponse";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("jsonrpc", &RpcResponse::jsonrpc),
        field("id", &RpcResponse::id),
        field("result", &RpcResponse::result),
        field("error", &RpcResponse::error),
    };
};

}  // namespace read

std::string ProtocolError::display() const {
    switch (kind) {
        case Kind::InvalidJson:
            return "invalid JSON: " + json.display();
        case Kind::NotObject:
            return "a protocol frame must be a JSON object";
        case Kind::InvalidVersion:
            return "jsonrpc must equal 2.0";
        case Kind::InvalidEnvelope:
            return "invalid JSON-RPC envelope";
        case Kind::InvalidResponse:
            return "a response must contain exactly one of result or error";
        case Kind::MessageTooLarge:
            return "message is " + std::to_string(length) + " bytes, exceeding the " +
                   std::to_string(limit) + " byte limit";
        case Kind::LiteralNewline:
            return "encoded JSONL frame contains a literal newline";
    }
    return {};
}

namespace {

ProtocolError error_of(ProtocolError::Kind kind) {
    return ProtocolError{kind, {}, 0, 0};
}

ProtocolError invalid_json(support::JsonReadError e) {
    return ProtocolError{ProtocolError::Kind::InvalidJson, std::move(e), 0, 0};
}

template <class T>
support::Expected<RpcMessage, ProtocolError> read_as(nlohmann::json& object) {
    auto record = read::from_json_value<T>(std::move(object));
    if (!record) return support::unexpected(invalid_json(std::move(record).error()));
    return RpcMessage{std::move(*record)};
}

// Writes the envelope by hand around the one dump of each payload; the keys are written in
// ascending byte order. dump() throws on text that is not UTF-8.
void write_value(std::string& out, const nlohmann::json& value) {
    const std::string text = value.dump();
    // Room for the closing brace as well, so a large payload is copied once.
    out.reserve(out.size() + text.size() + 1);
    out += text;
}

void write_string(std::string& out, const std::string& text) {
    write_value(out, nlohmann::json(text));
}

void write_member(std::string& out, bool& first, std::string_view key) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += key;
    out += "\":";
}

void write_message(std::string& out, const RpcMessage& message) {
    bool first = true;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, RpcResponse>) {
                if (m.error) {
                    write_member(out, first, "error");
                    bool inner = true;
                    write_member(out, inner, "code");
                    out += std::to_string(m.error->code);
                    if (m.error->data) {
                        write_member(out, inner, "data");
                        write_value(out, *m.error->data);
                    }
                    write_member(out, inner, "message");
                    write_string(out, m.error->message);
                    out += '}';
                }
                write_member(out, first, "id");
                write_string(out, m.id);
                write_member(out, first, "jsonrpc");
                write_string(out, m.jsonrpc);
                if (m.result) {
                    write_member(out, first, "result");
                    write_value(out, *m.result);
                }
            } else {
                if constexpr (std::is_same_v<M, RpcRequest>) {
                    write_member(out, first, "id");
                    write_string(out, m.id);
                }
                write_member(out, first, "jsonrpc");
                write_string(out, m.jsonrpc);
                write_member(out, first, "method");
                write_string(out, m.method);
                write_member(out, first, "params");
                write_value(out, m.params);
            }
        },
        message.value);
    out += '}';
}

}  // namespace

support::Expected<RpcMessage, ProtocolError> RpcMessage::decode(std::string_view frame,
                                                                std::size_t limit) {
    if (frame.size() > limit) {
        return support::unexpected(
            ProtocolError{ProtocolError::Kind::MessageTooLarge, {}, frame.size(), limit});
    }
    auto parsed = support::parse_json(frame);
    if (!parsed) return support::unexpected(invalid_json(std::move(parsed).error()));
    nlohmann::json& object = *parsed;
    if (!object.is_object()) return support::unexpected(error_of(ProtocolError::Kind::NotObject));

    auto version = object.find("jsonrpc");
    if (version == object.end() || !version->is_string() ||
        version->get_ref<const std::string&>() != "2.0") {
        return support::unexpected(error_of(ProtocolError::Kind::InvalidVersion));
    }
    bool has_method = object.contains("method");
    bool has_id = object.contains("id");
    if (has_method && has_id) return read_as<RpcRequest>(object);
    if (has_method) return read_as<RpcNotification>(object);
    if (!has_id) return support::unexpected(error_of(ProtocolError::Kind::InvalidEnvelope));

    auto message = read_as<RpcResponse>(object);
    if (message) {
        const auto& response = std::get<RpcResponse>(message->value);
        if (response.result.has_value() == response.error.has_value()) {
            return support::unexpected(error_of(ProtocolError::Kind::InvalidResponse));
        }
    }
    return message;
}

support::Expected<std::string, ProtocolError> RpcMessage::encode(const RpcMessage& message) {
    std::string bytes;
    bytes.reserve(128);
    try {
        write_message(bytes, message);
    } catch (const nlohmann::json::exception& e) {
        return support::unexpected(invalid_json(support::JsonReadError{e.what()}));
    }
    if (std::memchr(bytes.data(), '\n', bytes.size()) != nullptr) {
        return support::unexpected(error_of(ProtocolError::Kind::LiteralNewline));
    }
    return bytes;
}

}  // namespace kesto::protocol
