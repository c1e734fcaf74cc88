#pragma once

// Builders of the messages the agent core originates: error and success responses and the
// notifications. Each returns a self-contained message with "jsonrpc" "2.0" that shares nothing
// with its inputs. The builders do not check identifiers, codes or texts; callers pass valid
// values.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-protocol/rpc.h"
#include "kesto-support/expected.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol::rpc {

// Parameters of a "session/event" notification; all nine members are always written.
struct SessionEventParams {
    std::uint32_t schema_version = 0;
    std::string workspace_id;
    std::string session_id;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::string event_id;
    support::UtcTime timestamp;
    std::string type;
    nlohmann::json payload;  // copied unchanged

    nlohmann::json to_json_value() const;
};

// Parameters of an "agent/event" notification: five fixed members, then the event's own fields
// merged at the top level. An own field with the name of a fixed member replaces it.
struct AgentEventParams {
    std::string session_id;
    std::string run_id;
    std::uint64_t sequence = 0;
    support::UtcTime timestamp;
    std::string type;
    nlohmann::json::object_t fields;

    nlohmann::json to_json_value() const;
};

RpcMessage error_response(std::string id, std::int64_t code, std::string_view message,
                          std::optional<nlohmann::json> data);

// For answers whose identifier is not an owned request identifier, such as "unknown" for a frame
// that could not be decoded.
RpcMessage protocol_error_response(std::string_view id, std::int64_t code, std::string_view message,
                                   std::optional<nlohmann::json> data);

// `result` is kept as given, null included.
RpcMessage success_response(std::string id, nlohmann::json result);

namespace detail {

template <class T>
struct IsWriterResult : std::false_type {};
template <>
struct IsWriterResult<nlohmann::json> : std::true_type {};
template <class E>
struct IsWriterResult<support::Expected<nlohmann::json, E>> : std::true_type {};

}  // namespace detail

// A result record: its writer `to_json_value()` gives a JSON value, or an Expected of one.
template <class Record>
concept JsonWritable = requires(const Record& record) {
    requires detail::IsWriterResult<std::remove_cvref_t<decltype(record.to_json_value())>>::value;
};

// A success response whose result is `record` converted by its writer. A failed conversion does not
// suppress the response: its result is null.
template <JsonWritable Record>
RpcMessage success_response(std::string id, const Record& record) {
    nlohmann::json result;
    try {
        auto converted = record.to_json_value();
        if constexpr (std::same_as<decltype(converted), nlohmann::json>) {
            result = std::move(converted);
        } else if (converted.has_value()) {
            result = std::move(converted).value();
        }
    } catch (const nlohmann::json::exception&) {
        // A writer that cannot build its value has failed the same way as one returning an error.
        result = nullptr;
    }
    return success_response(std::move(id), std::move(result));
}

RpcMessage session_event_notification(std::string_view method, const SessionEventParams& params);

RpcMessage agent_event_notification(std::string_view method, const AgentEventParams& params);

// A notification with ready parameters, such as "workspace/diagnostics".
RpcMessage notification(std::string_view method, nlohmann::json params);

}  // namespace kesto::protocol::rpc
