#pragma once

// One JSON-RPC 2.0 message between the application and the agent core, the error member of a
// response, and the errors that the agent link raises towards the user interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "Documents/JSONValue.h"
#include "kesto-support/expected.h"

namespace kesto {

// Why a JSON value could not be read as an envelope or an error payload.
struct EnvelopeReadError {
    enum class Kind { typeMismatch, missingKey, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    std::string key;  // empty at the top level of the message
    std::string description;

    friend bool operator==(const EnvelopeReadError&, const EnvelopeReadError&) = default;
};

struct RPCErrorPayload {
    std::int64_t code = 0;
    std::string message;
    std::optional<JSONValue> data;

    static support::Expected<RPCErrorPayload, EnvelopeReadError> read(const nlohmann::json& value);
    nlohmann::json toJson() const;
    // The message, with the agent core's reason only when it is the text this side knows for
    // the reason's code, or with the expected and actual counts.
    std::string errorDescription() const;

    friend bool operator==(const RPCErrorPayload&, const RPCErrorPayload&) = default;
};

struct RPCEnvelope {
    std::string jsonrpc = "2.0";
    std::optional<std::string> id;
    std::optional<std::string> method;
    std::optional<JSONValue> params;
    std::optional<JSONValue> result;
    std::optional<RPCErrorPayload> error;

    // The strict reader: exactly a request, a notification or a response.
    static support::Expected<RPCEnvelope, EnvelopeReadError> read(nlohmann::json&& value);
    // jsonrpc, then id, method, params, result and error when present; nothing is checked.
    nlohmann::json toJson() const;

    friend bool operator==(const RPCEnvelope&, const RPCEnvelope&) = default;
};

struct KestoError {
    enum class Kind {
        invalidProtocol,
        processUnavailable,
        requestTimedOut,
        transportBackpressured,
        unsupportedContent,
        permissionDenied,
        validation,
    };
    Kind kind = Kind::invalidProtocol;
    std::string message;

    const std::string& errorDescription() const { return message; }

    friend bool operator==(const KestoError&, const KestoError&) = default;
};

// The caller gave up waiting (its cancellation token fired).
struct RequestCancelled {
    friend bool operator==(const RequestCancelled&, const RequestCancelled&) = default;
};

}  // namespace kesto
