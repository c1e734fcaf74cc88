#pragma once

// The results of the session methods: a page of one conversation (`session/read`), the catalogue
// (`session/list`, and the summary that `session/create`, `session/fork` and `session/rename`
// answer with), and the saved activity trace of a finished run (`session/runActivity.read`).
//
// Members that are std::optional are left out when absent unless the member's comment says it is
// written as null; lists are left out when empty only where the comment says so. Times are
// written in UTC with "Z" and the fewest exact fraction digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/handshake.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol {

// ---------------------------------------------------------------------------------------------
// Conversations

enum class SessionState { Empty, Idle, Running, Interrupted, Failed };
enum class TurnRole { User, Assistant };
enum class TurnResponseKind { Model, Runtime };
// A stored turn is always complete; the application accepts no other state.
enum class ConversationTurnState { Complete };
enum class WorkspaceMutationOperation { Create, Update, Delete };
enum class WorkspaceMutationSource { Normal, Recovered };
enum class SessionRecoveryIssueKind { Corrupt };

// A workspace change that a run committed.
struct WorkspaceMutationReceipt {
    std::string mutation_id{};
    std::string run_id{};
    std::string run_input_id{};
    std::string tool_call_id{};
    WorkspaceMutationOperation operation = WorkspaceMutationOperation::Update;
    std::string path{};
    std::optional<std::string> before_revision{};     // written as null when absent
    std::optional<std::string> after_revision{};      // written as null when absent
    std::optional<std::uint64_t> before_byte_size{};  // written as null when absent
    std::optional<std::uint64_t> after_byte_size{};   // written as null when absent
    support::UtcTime committed_at{};
    WorkspaceMutationSource source = WorkspaceMutationSource::Normal;

    nlohmann::json to_json_value() const;

    friend bool operator==(const WorkspaceMutationReceipt&,
                           const WorkspaceMutationReceipt&) = default;
};

struct ConversationTurn {
    std::string id{};
    TurnRole role = TurnRole::User;
    std::string text{};
    support::UtcTime created_at{};
    ConversationTurnState state = ConversationTurnState::Complete;
    std::optional<TurnResponseKind> response_kind{};
    std::optional<RuntimeNoticeMetadata> runtime_notice{};
    std::optional<std::string> run_id{};  // wire key "runID"
    // The usage recorded with the answer, copied unchanged; the application reads it as an object.
    std::optional<nlohmann::json::object_t> usage{};
    std::vector<std::string> warnings{};              // left out when empty
    std::vector<nlohmann::json::object_t> context{};  // left out when empty
    std::vector<AgentImage> images{};                 // left out when empty
    bool workspace_write_enabled = false;
    std::vector<WorkspaceMutationReceipt> workspace_mutations{};  // left out when empty

    nlohmann::json to_json_value() const;

    friend bool operator==(const ConversationTurn&, const ConversationTurn&) = default;
};

// Where a forked session came from.
struct SessionLineage {
    std::string root_session_id{};
    std::string parent_session_id{};
    std::string forked_from_turn_id{};
    support::UtcTime forked_at{};
    std::uint32_t depth = 1;

    nlohmann::json to_json_value() const;

    friend bool operator==(const SessionLineage&, const SessionLineage&) = default;
};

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
    std::optional<SessionLineage> lineage{};

    nlohmann::json to_json_value() const;

    friend bool operator==(const StoredSessionSummary&, const StoredSessionSummary&) = default;
};

// One page of a session: its summary and the page's turns, oldest first.
struct ConversationSession : StoredSessionSummary {
    std::vector<ConversationTurn> turns{};  // [] when the page is empty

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

enum class RunActivityItemKind { Narration, Tool };
enum class RunActivityToolState { Completed, Failed, Incomplete };

// The plan items and tool activity are the contract's records (contract::KAPRunPlanItem,
// contract::KAPLiveToolActivity); an activity's counts and flags are set only when they are not 0
// or false, so that they are left out then.

// The body of a narration item: text the model wrote between tool calls.
struct RunActivityNarration {
    std::string text{};

    friend bool operator==(const RunActivityNarration&, const RunActivityNarration&) = default;
};

// The body of a tool item: its outcome, the tool's name and what it did.
struct RunActivityTool {
    RunActivityToolState state = RunActivityToolState::Completed;
    std::string tool_name{};
    contract::KAPLiveToolActivity activity{};
    std::optional<std::string> text{};

    friend bool operator==(const RunActivityTool&, const RunActivityTool&) = default;
};

// One entry of a run's trace. Its kind is the alternative that `body` holds, so a narration always
// has its text and never an activity, and a tool item always has its state, name and activity.
struct RunActivityItem {
    std::string id{};
    std::uint32_t model_turn = 1;
    std::variant<RunActivityNarration, RunActivityTool> body{};
    std::optional<support::UtcTime> timestamp{};
    std::optional<std::uint64_t> elapsed_ms{};
    std::optional<std::string> detail{};

    RunActivityItemKind kind() const noexcept;

    nlohmann::json to_json_value() const;

    friend bool operator==(const RunActivityItem&, const RunActivityItem&) = default;
};

// The answer of `session/runActivity.read`.
struct RunActivityReadResult {
    std::string run_id{};
    std::optional<support::UtcTime> started_at{};
    std::optional<support::UtcTime> completed_at{};
    std::vector<contract::KAPRunPlanItem> plan{};  // [] when the run kept no plan
    std::vector<RunActivityItem> items{};  // [] when nothing was recorded
    std::uint32_t omitted_item_count = 0;  // always written

    nlohmann::json to_json_value() const;

    friend bool operator==(const RunActivityReadResult&, const RunActivityReadResult&) = default;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

// Wire names in declaration order; the writers name values through read::enum_name.
template <>
struct EnumTraits<SessionState> {
    static constexpr auto names =
        std::to_array<std::string_view>({"empty", "idle", "running", "interrupted", "failed"});
};
template <>
struct EnumTraits<TurnRole> {
    static constexpr auto names = std::to_array<std::string_view>({"user", "assistant"});
};
template <>
struct EnumTraits<TurnResponseKind> {
    static constexpr auto names = std::to_array<std::string_view>({"model", "runtime"});
};
template <>
struct EnumTraits<ConversationTurnState> {
    static constexpr auto names = std::to_array<std::string_view>({"complete"});
};
template <>
struct EnumTraits<WorkspaceMutationOperation> {
    static constexpr auto names = std::to_array<std::string_view>({"create", "update", "delete"});
};
template <>
struct EnumTraits<WorkspaceMutationSource> {
    static constexpr auto names = std::to_array<std::string_view>({"normal", "recovered"});
};
template <>
struct EnumTraits<SessionRecoveryIssueKind> {
    static constexpr auto names = std::to_array<std::string_view>({"corrupt"});
};
template <>
struct EnumTraits<RunActivityItemKind> {
    static constexpr auto names = std::to_array<std::string_view>({"narration", "tool"});
};
template <>
struct EnumTraits<RunActivityToolState> {
    static constexpr auto names =
        std::to_array<std::string_view>({"completed", "failed", "incomplete"});
};

}  // namespace kesto::protocol::read
