#pragma once

// The history read model's records: the view manifest and the session summary file, page and
// cursor-bucket entries, page lines, cursor lines, identity lines, and the lines of the history
// checkpoint. They are caches of `history.jsonl`: a record that does not read makes the store
// rebuild the view from the log.
//
// Texts name a null value "null", except those of checkpoint lines, which name it "unit value".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/review.h"
#include "kesto-session-store/stored_message.h"

namespace kesto::store {

inline constexpr std::uint32_t kHistoryViewSchemaVersion = 7;

// One line of a page file, and the record of a checkpoint's turn line.
struct HistoryViewRecord {
    StoredMessage turn{};
    friend bool operator==(const HistoryViewRecord&, const HistoryViewRecord&) = default;
};

enum class HistoryCursorKind { Turn };

// One line of a cursor bucket file.
struct HistoryCursorRecord {
    std::string id{};
    std::uint64_t turn_index = 0;
    HistoryCursorKind kind = HistoryCursorKind::Turn;
    friend bool operator==(const HistoryCursorRecord&, const HistoryCursorRecord&) = default;
};

struct HistoryViewPageMetadata {
    std::string file_name{};
    std::uint64_t turn_count = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const HistoryViewPageMetadata&,
                           const HistoryViewPageMetadata&) = default;
};

struct HistoryCursorBucketMetadata {
    std::uint8_t bucket = 0;  // first byte of the SHA-256 of each record's id
    std::string file_name{};
    std::uint64_t bytes = 0;
    std::uint64_t record_count = 0;
    friend bool operator==(const HistoryCursorBucketMetadata&,
                           const HistoryCursorBucketMetadata&) = default;
};

// One line of the identities file.
struct HistoryIdentityRecord {
    std::string input_id{};
    RunInputCommitIdentity identity{};
    friend bool operator==(const HistoryIdentityRecord&, const HistoryIdentityRecord&) = default;
};

// `summary.json` of a session.
struct HistorySummaryView {
    std::uint32_t schema_version = kHistoryViewSchemaVersion;
    std::uint64_t history_sequence = 0;
    std::uint64_t history_bytes = 0;
    StoredSessionSummary session{};
    std::vector<WorkspaceMutationPreparation> pending_workspace_mutations{};
    bool deleted = false;
    friend bool operator==(const HistorySummaryView&, const HistorySummaryView&) = default;
};

// `view/manifest.json` of a session.
struct HistoryViewManifest {
    std::uint32_t schema_version = kHistoryViewSchemaVersion;
    std::uint64_t history_sequence = 0;
    std::uint64_t history_bytes = 0;
    StoredSessionSummary session{};
    std::string title_source{};
    std::optional<std::string> title_based_on_message_id{};
    std::vector<WorkspaceMutationPreparation> pending_workspace_mutations{};
    std::string identity_file_name{};
    std::uint64_t identity_bytes = 0;
    std::string checkpoint_file_name{};
    std::uint64_t checkpoint_bytes = 0;
    std::uint64_t checkpoint_sequence = 0;
    std::uint64_t checkpoint_history_bytes = 0;
    std::vector<HistoryCursorBucketMetadata> cursor_buckets{};
    std::vector<HistoryViewPageMetadata> pages{};
    bool deleted = false;
    std::vector<ReviewFinding> review_findings{};
    friend bool operator==(const HistoryViewManifest&, const HistoryViewManifest&) = default;
};

// The lines of `view/checkpoint-<n>.jsonl`, tagged by "type"; keys in snake case.
namespace history_checkpoint {
struct Header {
    StoredSessionSummary session{};
    std::string title_source{};
    std::optional<std::string> title_based_on_message_id{};
    std::vector<WorkspaceMutationPreparation> pending_workspace_mutations{};
    bool deleted = false;
    ReviewState review{};
    friend bool operator==(const Header&, const Header&) = default;
};
struct Turn {
    HistoryViewRecord record{};
    friend bool operator==(const Turn&, const Turn&) = default;
};
struct Query {
    std::string query_id{};
    QueryCommitIdentity identity{};
    friend bool operator==(const Query&, const Query&) = default;
};
struct Continuation {
    std::string control_id{};
    ContinuationCommitIdentity identity{};
    friend bool operator==(const Continuation&, const Continuation&) = default;
};
struct Answer {
    std::string answer_id{};
    bool complete = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};
struct Terminal {
    std::string run_id{};
    std::array<std::uint8_t, 32> digest{};
    friend bool operator==(const Terminal&, const Terminal&) = default;
};
struct Event {
    std::string event_id{};
    friend bool operator==(const Event&, const Event&) = default;
};
}  // namespace history_checkpoint

using HistoryCheckpointRecord =
    std::variant<history_checkpoint::Header, history_checkpoint::Turn, history_checkpoint::Query,
                 history_checkpoint::Continuation, history_checkpoint::Answer,
                 history_checkpoint::Terminal, history_checkpoint::Event>;

// Reads one checkpoint line (without its line feed). Faults of the syntax, the tag and the line's
// JSON type carry their position; faults inside the variant do not.
protocol::read::ReadResult<HistoryCheckpointRecord> read_history_checkpoint_line(
    std::string_view line);

// Appends one checkpoint line's JSON (no line feed): "type" first, then the variant's keys in
// declaration order. A header leaves out an absent title message and an empty list of pending
// mutations; a terminal's digest is an array of 32 integers.
void write_history_checkpoint_record(const HistoryCheckpointRecord& record, std::string& out);

// Reads one line of the identities file; every fault carries its position.
protocol::read::ReadResult<HistoryIdentityRecord> read_history_identity_record(
    std::string_view line);

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::HistoryViewRecord> {
    using R = store::HistoryViewRecord;
    static constexpr std::string_view name = "HistoryViewRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("turn", &R::turn)};
};

template <>
struct EnumTraits<store::HistoryCursorKind> {
    static constexpr auto names = std::to_array<std::string_view>({"turn"});
};

template <>
struct RecordTraits<store::HistoryCursorRecord> {
    using R = store::HistoryCursorRecord;
    static constexpr std::string_view name = "HistoryCursorRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("turnIndex", &R::turn_index).named("usize"),
        field("kind", &R::kind),
    };
};

template <>
struct RecordTraits<store::HistoryViewPageMetadata> {
    using R = store::HistoryViewPageMetadata;
    static constexpr std::string_view name = "HistoryViewPageMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("fileName", &R::file_name),
        field("turnCount", &R::turn_count).named("usize"),
        field("bytes", &R::bytes),
    };
};

template <>
struct RecordTraits<store::HistoryCursorBucketMetadata> {
    using R = store::HistoryCursorBucketMetadata;
    static constexpr std::string_view name = "HistoryCursorBucketMetadata";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("bucket", &R::bucket),
        field("fileName", &R::file_name),
        field("bytes", &R::bytes),
        field("recordCount", &R::record_count).named("usize"),
    };
};

template <>
struct RecordTraits<store::HistoryIdentityRecord> {
    using R = store::HistoryIdentityRecord;
    static constexpr std::string_view name = "HistoryIdentityRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("inputId", &R::input_id), field("identity", &R::identity)};
};

template <>
struct RecordTraits<store::HistorySummaryView> {
    using R = store::HistorySummaryView;
    static constexpr std::string_view name = "HistorySummaryView";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("schemaVersion", &R::schema_version),
        field("historySequence", &R::history_sequence),
        field("historyBytes", &R::history_bytes),
        field("session", &R::session),
        field("pendingWorkspaceMutations", &R::pending_workspace_mutations),
        field("deleted", &R::deleted),
    };
};

template <>
struct RecordTraits<store::HistoryViewManifest> {
    using R = store::HistoryViewManifest;
    static constexpr std::string_view name = "HistoryViewManifest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("schemaVersion", &R::schema_version),
        field("historySequence", &R::history_sequence),
        field("historyBytes", &R::history_bytes),
        field("session", &R::session),
        field("titleSource", &R::title_source),
        defaulted("titleBasedOnMessageId", &R::title_based_on_message_id),
        field("pendingWorkspaceMutations", &R::pending_workspace_mutations),
        field("identityFileName", &R::identity_file_name),
        field("identityBytes", &R::identity_bytes),
        field("checkpointFileName", &R::checkpoint_file_name),
        field("checkpointBytes", &R::checkpoint_bytes),
        field("checkpointSequence", &R::checkpoint_sequence),
        field("checkpointHistoryBytes", &R::checkpoint_history_bytes),
        defaulted("cursorBuckets", &R::cursor_buckets),
        field("pages", &R::pages),
        field("deleted", &R::deleted),
        field("reviewFindings", &R::review_findings),
    };
};

template <>
struct RecordTraits<store::history_checkpoint::Header> {
    using R = store::history_checkpoint::Header;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Header";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("session", &R::session),
        field("title_source", &R::title_source),
        defaulted("title_based_on_message_id", &R::title_based_on_message_id),
        defaulted("pending_workspace_mutations", &R::pending_workspace_mutations).omit_when_empty(),
        field("deleted", &R::deleted),
        field("review", &R::review),
    };
};

template <>
struct RecordTraits<store::history_checkpoint::Turn> {
    using R = store::history_checkpoint::Turn;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Turn";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("record", &R::record)};
};

template <>
struct RecordTraits<store::history_checkpoint::Query> {
    using R = store::history_checkpoint::Query;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Query";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("query_id", &R::query_id), field("identity", &R::identity)};
};

template <>
struct RecordTraits<store::history_checkpoint::Continuation> {
    using R = store::history_checkpoint::Continuation;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Continuation";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("control_id", &R::control_id), field("identity", &R::identity)};
};

template <>
struct RecordTraits<store::history_checkpoint::Answer> {
    using R = store::history_checkpoint::Answer;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Answer";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("answer_id", &R::answer_id), field("complete", &R::complete)};
};

template <>
struct RecordTraits<store::history_checkpoint::Terminal> {
    using R = store::history_checkpoint::Terminal;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Terminal";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("run_id", &R::run_id), field("digest", &R::digest)};
};

template <>
struct RecordTraits<store::history_checkpoint::Event> {
    using R = store::history_checkpoint::Event;
    static constexpr std::string_view name = "variant HistoryCheckpointRecord::Event";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("event_id", &R::event_id)};
};

template <>
struct TaggedTraits<store::HistoryCheckpointRecord> {
    static constexpr std::string_view name = "HistoryCheckpointRecord";
    static constexpr std::string_view tag = "type";
    static constexpr auto names = std::to_array<std::string_view>(
        {"header", "turn", "query", "continuation", "answer", "terminal", "event"});
};

extern template struct Reading<store::HistoryViewRecord>;
extern template struct TextReading<store::HistoryViewRecord>;
extern template struct Reading<store::HistoryCursorRecord>;
extern template struct TextReading<store::HistoryCursorRecord>;
extern template struct Reading<store::HistoryViewPageMetadata>;
extern template struct Reading<store::HistoryCursorBucketMetadata>;
extern template struct Reading<store::HistoryIdentityRecord>;
extern template struct TextReading<store::HistoryIdentityRecord>;
extern template struct Reading<store::HistorySummaryView>;
extern template struct TextReading<store::HistorySummaryView>;
extern template struct Reading<store::HistoryViewManifest>;
extern template struct TextReading<store::HistoryViewManifest>;
extern template struct TextReading<store::HistoryCheckpointRecord>;

}  // namespace kesto::protocol::read
