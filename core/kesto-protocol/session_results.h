#pragma once

// The results of the session methods: a page of one conversation (`session/read`), the catalogue
// (`session/list`, and the summary that `session/create`, `session/fork` and `session/rename`
// answer with), and the items of the saved activity trace of a finished run
// (`session/runActivity.read`).
//
// Members that are std::optional are left out when absent unless the member's comment says it is
// written as null; lists are left out when empty only where the comment says so. Times are
// written in UTC with "Z" and the fewest exact fraction digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol {

// ---------------------------------------------------------------------------------------------
// Conversations

enum class SessionState { Empty, Idle, Running, Interrupted, Failed };
enum class SessionRecoveryIssueKind { Corrupt };

// A turn, its images, runtime notice and workspace mutation receipts, and a fork's lineage are the
// contract's records (contract::KAPSessionTurn and what it holds, contract::KAPSessionLineage).
// Their times are written with support::format_rfc3339_utc; a turn's warnings, context, images and
// mutations are set only when not empty, so that an empty list is left out.

// A catalogue entry: a session without its turns.
struct StoredSessionSummary {
    std::string id{};
    std::string title{};
    support::UtcTime created_at{};
    support::UtcTime updated_at{};
    std::optional<support::UtcTime> pinned_at{};
    std::optional<support::UtcTime> archived_at{};
    std::optional<std::string> active_run_id{};  // wire key "activeRunID"
    SessionState state = SessionState::Empty;
    std::optional<contract::KAPSessionLineage> lineage{};

    nlohmann::json to_json_value() const;

    friend bool operator==(const StoredSessionSummary&, const StoredSessionSummary&) = default;
};

// One page of a session: its summary and the page's turns, oldest first.
struct ConversationSession : StoredSessionSummary {
    std::vector<contract::KAPSessionTurn> turns{};  // [] when the page is empty

    nlohmann::json to_json_value() const;

    friend bool operator==(const ConversationSession&, const ConversationSession&) = default;
};

// A session whose records could not be read.
struct ConversationSessionRecoveryIssue {
    std::string session_id{};
    SessionRecoveryIssueKind kind = SessionRecoveryIssueKind::Corrupt;

    nlohmann::json to_json_value() const;

    friend bool operator==(const ConversationSessionRecoveryIssue&,
                           const ConversationSessionRecoveryIssue&) = default;
};

// The answer of `session/list`: readable summaries and, apart, the sessions that could not be read,
// each in the store's order.
struct ConversationSessionListResult {
    std::vector<StoredSessionSummary> sessions{};
    std::vector<ConversationSessionRecoveryIssue> recovery_issues{};

    nlohmann::json to_json_value() const;

    friend bool operator==(const ConversationSessionListResult&,
                           const ConversationSessionListResult&) = default;
};

// ---------------------------------------------------------------------------------------------
// Run activity

// The answer of `session/runActivity.read` is contract::KAPRunActivityReadResult. Its items are
// made by these two, so that a narration always has its text and never a tool's members, and a tool
// step always has its state, tool name and activity. The caller may add the timestamp, elapsed
// time and detail. An activity's counts and flags are set only when they are not 0 or false.
contract::KAPRunActivityItem narration_item(std::string id, std::uint64_t model_turn,
                                            std::string text);
contract::KAPRunActivityItem tool_item(std::string id, std::uint64_t model_turn,
                                       contract::KAPRunActivityItemState state,
                                       std::string tool_name,
                                       contract::KAPLiveToolActivity activity,
                                       std::optional<std::string> text = std::nullopt);

}  // namespace kesto::protocol

namespace kesto::protocol::read {

// Wire names in declaration order; the writers name values through read::enum_name.
template <>
struct EnumTraits<SessionState> {
    static constexpr auto names =
        std::to_array<std::string_view>({"empty", "idle", "running", "interrupted", "failed"});
};
template <>
struct EnumTraits<SessionRecoveryIssueKind> {
    static constexpr auto names = std::to_array<std::string_view>({"corrupt"});
};

template <>
struct RecordTraits<StoredSessionSummary> {
    using R = StoredSessionSummary;
    static constexpr std::string_view name = "StoredSessionSummary";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("title", &R::title),
        field("createdAt", &R::created_at),
        field("updatedAt", &R::updated_at),
        field("pinnedAt", &R::pinned_at),
        field("archivedAt", &R::archived_at),
        field("activeRunID", &R::active_run_id),
        field("state", &R::state),
        field("lineage", &R::lineage),
    };
};

template <>
struct RecordTraits<ConversationSession> {
    using R = ConversationSession;
    static constexpr std::string_view name = "ConversationSession";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(RecordTraits<StoredSessionSummary>::fields,
                                                  std::tuple{field("turns", &R::turns)});
};

template <>
struct RecordTraits<ConversationSessionRecoveryIssue> {
    using R = ConversationSessionRecoveryIssue;
    static constexpr std::string_view name = "ConversationSessionRecoveryIssue";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("sessionId", &R::session_id), field("kind", &R::kind)};
};

template <>
struct RecordTraits<ConversationSessionListResult> {
    using R = ConversationSessionListResult;
    static constexpr std::string_view name = "ConversationSessionListResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("sessions", &R::sessions), field("recoveryIssues", &R::recovery_issues)};
};

}  // namespace kesto::protocol::read
