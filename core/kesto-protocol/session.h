#pragma once

// The params records of the session requests (`session/...`, `agent/session.open`,
// `agent/session.close`) and their validation. Every record refuses keys it does not know.
//
// A handler reads with read::from_json_value<SessionReadParams>(std::move(params)) and then calls
// validate(); a failure text is one of the fixed messages below and never holds a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kInvalidSessionIdentifiersMessage =
    "workspaceId and sessionId must be valid durable identifiers";
inline constexpr std::string_view kInvalidBeforeTurnIdMessage =
    "beforeTurnId must be a valid message identifier when provided";
inline constexpr std::string_view kInvalidTurnLimitMessage = "turnLimit must be between 1 and 200";
inline constexpr std::string_view kInvalidThroughTurnIdMessage =
    "throughTurnId must identify a durable conversation turn";
inline constexpr std::string_view kInvalidForkRequestIdMessage =
    "forkRequestId must be a valid durable identifier";
inline constexpr std::string_view kInvalidTitleMessage = "title must contain 1 to 240 bytes";
inline constexpr std::string_view kInvalidRunActivityIdentifiersMessage =
    "run activity requires valid workspace, session, and run identifiers";

inline constexpr std::uint64_t kDefaultTurnLimit = 100;
inline constexpr std::uint64_t kMaxTurnLimit = 200;
inline constexpr std::size_t kMaxTitleBytes = 240;

// session/create. Checks `workspaceId` only; the store trims and checks the title.
struct SessionCreateParams {
    std::string workspace_id;
    std::string title;

    ValidationMessage validate() const noexcept;
};

// session/list.
struct SessionListParams {
    std::string workspace_id;

    ValidationMessage validate() const noexcept;
};

// session/clear.
struct SessionClearParams {
    std::string workspace_id;

    ValidationMessage validate() const noexcept;
};

// session/read: a page of at most `turn_limit` turns ending before `before_turn_id`.
struct SessionReadParams {
    std::string workspace_id;
    std::string session_id;
    std::optional<std::string> before_turn_id;
    std::uint64_t turn_limit = kDefaultTurnLimit;

    ValidationMessage validate() const noexcept;
};

// session/rename. Checks the identifiers only; the store trims and checks the title.
struct SessionRenameParams {
    std::string workspace_id;
    std::string session_id;
    std::string title;

    ValidationMessage validate() const noexcept;
};

// session/delete.
struct SessionDeleteParams {
    std::string workspace_id;
    std::string session_id;

    ValidationMessage validate() const noexcept;
};

// agent/session.open.
struct SessionOpenParams {
    std::string workspace_id;
    std::string session_id;

    ValidationMessage validate() const noexcept;
};

// agent/session.close. `reason` is free text.
struct SessionCloseParams {
    std::string workspace_id;
    std::string session_id;
    std::string reason;

    ValidationMessage validate() const noexcept;
};

// session/fork: a copy of `source_session_id` up to and including `through_turn_id`.
struct SessionForkParams {
    std::string workspace_id;
    std::string source_session_id;
    std::string through_turn_id;
    std::string fork_request_id;
    std::string title;

    ValidationMessage validate() const noexcept;
};

// session/archived.set.
struct SessionArchivedSetParams {
    std::string workspace_id;
    std::string session_id;
    bool archived = false;

    ValidationMessage validate() const noexcept;
};

// session/pinned.set.
struct SessionPinnedSetParams {
    std::string workspace_id;
    std::string session_id;
    bool pinned = false;

    ValidationMessage validate() const noexcept;
};

// session/runActivity.read.
struct RunActivityReadParams {
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    ResponseLanguage language = ResponseLanguage::En;

    ValidationMessage validate() const noexcept;
};

namespace session {

// The fork's title rule: something other than Unicode white space, and all of it, white space
// included, at most 240 bytes; else kInvalidTitleMessage. The title itself is kept as given.
ValidationMessage validate_title(std::string_view title) noexcept;

}  // namespace session

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<SessionCreateParams> {
    using R = SessionCreateParams;
    static constexpr std::string_view name = "SessionCreateParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("title", &R::title)};
};

template <>
struct RecordTraits<SessionListParams> {
    using R = SessionListParams;
    static constexpr std::string_view name = "SessionListParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("workspaceId", &R::workspace_id)};
};

template <>
struct RecordTraits<SessionClearParams> {
    using R = SessionClearParams;
    static constexpr std::string_view name = "SessionClearParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("workspaceId", &R::workspace_id)};
};

template <>
struct RecordTraits<SessionReadParams> {
    using R = SessionReadParams;
    static constexpr std::string_view name = "SessionReadParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("sessionId", &R::session_id),
        defaulted("beforeTurnId", &R::before_turn_id),
        defaulted("turnLimit", &R::turn_limit).named("usize"),
    };
};

template <>
struct RecordTraits<SessionRenameParams> {
    using R = SessionRenameParams;
    static constexpr std::string_view name = "SessionRenameParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
                   field("title", &R::title)};
};

template <>
struct RecordTraits<SessionDeleteParams> {
    using R = SessionDeleteParams;
    static constexpr std::string_view name = "SessionDeleteParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<SessionOpenParams> {
    using R = SessionOpenParams;
    static constexpr std::string_view name = "SessionOpenParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<SessionCloseParams> {
    using R = SessionCloseParams;
    static constexpr std::string_view name = "SessionCloseParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
                   field("reason", &R::reason)};
};

template <>
struct RecordTraits<SessionForkParams> {
    using R = SessionForkParams;
    static constexpr std::string_view name = "SessionForkParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("workspaceId", &R::workspace_id),
        field("sourceSessionId", &R::source_session_id),
        field("throughTurnId", &R::through_turn_id),
        field("forkRequestId", &R::fork_request_id),
        field("title", &R::title),
    };
};

template <>
struct RecordTraits<SessionArchivedSetParams> {
    using R = SessionArchivedSetParams;
    static constexpr std::string_view name = "SessionArchivedSetParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
                   field("archived", &R::archived)};
};

template <>
struct RecordTraits<SessionPinnedSetParams> {
    using R = SessionPinnedSetParams;
    static constexpr std::string_view name = "SessionPinnedSetParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
                   field("pinned", &R::pinned)};
};

template <>
struct RecordTraits<RunActivityReadParams> {
    using R = RunActivityReadParams;
    static constexpr std::string_view name = "RunActivityReadParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("workspaceId", &R::workspace_id), field("sessionId", &R::session_id),
                   field("runId", &R::run_id), field("language", &R::language)};
};

// Defined in session.cpp.
extern template struct Reading<SessionCreateParams>;
extern template struct Reading<SessionListParams>;
extern template struct Reading<SessionClearParams>;
extern template struct Reading<SessionReadParams>;
extern template struct Reading<SessionRenameParams>;
extern template struct Reading<SessionDeleteParams>;
extern template struct Reading<SessionOpenParams>;
extern template struct Reading<SessionCloseParams>;
extern template struct Reading<SessionForkParams>;
extern template struct Reading<SessionArchivedSetParams>;
extern template struct Reading<SessionPinnedSetParams>;
extern template struct Reading<RunActivityReadParams>;

}  // namespace kesto::protocol::read
