#pragma once

// Small parameter records that several requests share or nest: text positions and ranges, the
// expected revision of a document, the handshake's parameters, the cancellation notification's and
// the workspace-close request's; and the checks that the parameter records of sessions, reviews and
// workspaces have in common. Every record here skips keys it does not know.
//
// Each record is read with the record reader: read::from_json_value<Position>(std::move(params)).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kInvalidWorkspaceIdMessage =
    "workspaceId must be a valid durable identifier";
inline constexpr std::string_view kInvalidWorkspaceRelativePathMessage =
    "path must be a relative path inside the workspace";

// A text position: zero-based line and UTF-16 character offset.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t character = 0;

    // {"character", "line"}, the shape the reader accepts.
    nlohmann::json to_json_value() const;

    friend bool operator==(const Position&, const Position&) = default;
};

// Two positions; the reader does not order them.
struct SourceRange {
    Position start;
    Position end;

    // {"end", "start"}, each a Position object.
    nlohmann::json to_json_value() const;

    friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

// The revision of a document that a request expects. `kind` and `value` are taken as given; which
// combinations mean something is decided by the validation of the records that nest it.
struct Revision {
    std::string kind;
    nlohmann::json value;  // any JSON value, null included

    // {"kind", "value"}, the value unchanged.
    nlohmann::json to_json_value() const;
};

// The application's self-description in `initialize`.
struct ClientInfo {
    std::string name;
    std::string version;
    std::optional<std::string> build;
};

// The params of `initialize`. The handshake applies the version and size rules afterwards.
struct InitializeParams {
    std::vector<std::string> protocol_versions;
    ClientInfo client;
    std::optional<std::string> locale;
    std::uint64_t max_message_bytes = 0;
    nlohmann::json capabilities;  // any JSON value; null when absent
};

// The params of "$/cancelRequest": the identifier text of the request to cancel, unchecked.
struct CancelRequestParams {
    std::string id;
};

// The params of `workspace/close`.
struct IdParams {
    std::string workspace_id;

    // `workspaceId` a durable identifier.
    ValidationMessage validate() const noexcept;
};

// Valid when `workspace_id` is a durable identifier, else kInvalidWorkspaceIdMessage.
ValidationMessage validate_workspace_id(std::string_view workspace_id) noexcept;

// Valid when `path` is not empty, does not begin with "/", holds no NUL byte and has no ".."
// component between slashes; else kInvalidWorkspaceRelativePathMessage. This refuses paths that
// name something outside the workspace by their text alone; whether the path, once resolved,
// stays inside the root is the workspace backend's check.
ValidationMessage validate_workspace_relative_path(std::string_view path) noexcept;

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<Position> {
    using R = Position;
    static constexpr std::string_view name = "Position";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("line", &R::line), field("character", &R::character)};
};

template <>
struct RecordTraits<SourceRange> {
    using R = SourceRange;
    static constexpr std::string_view name = "SourceRange";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("start", &R::start), field("end", &R::end)};
};

template <>
struct RecordTraits<Revision> {
    using R = Revision;
    static constexpr std::string_view name = "Revision";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("kind", &R::kind), field("value", &R::value)};
};

template <>
struct RecordTraits<ClientInfo> {
    using R = ClientInfo;
    static constexpr std::string_view name = "ClientInfo";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("name", &R::name), field("version", &R::version), defaulted("build", &R::build)};
};

template <>
struct RecordTraits<InitializeParams> {
    using R = InitializeParams;
    static constexpr std::string_view name = "InitializeParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("protocolVersions", &R::protocol_versions),
        field("client", &R::client),
        defaulted("locale", &R::locale),
        field("maxMessageBytes", &R::max_message_bytes).named("usize"),
        defaulted("capabilities", &R::capabilities),
    };
};

template <>
struct RecordTraits<CancelRequestParams> {
    using R = CancelRequestParams;
    static constexpr std::string_view name = "CancelRequestParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("id", &R::id)};
};

template <>
struct RecordTraits<IdParams> {
    using R = IdParams;
    static constexpr std::string_view name = "IdParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("workspaceId", &R::workspace_id)};
};

// Defined in common.cpp.
extern template struct Reading<Position>;
extern template struct Reading<SourceRange>;
extern template struct Reading<Revision>;
extern template struct Reading<ClientInfo>;
extern template struct Reading<InitializeParams>;
extern template struct Reading<CancelRequestParams>;
extern template struct Reading<IdParams>;

}  // namespace kesto::protocol::read
