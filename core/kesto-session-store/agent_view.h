#pragma once

// The agent view: an on-disk cache of a session's agent read model in `agent-view/`, a manifest
// and a content-addressed checkpoint of the identity registry and the active events. It never
// holds what the agent log does not: whatever about it is unusable, the log rebuilds it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/agent_reducer.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/io.h"

namespace kesto::store {

// A map's entries in ascending byte order of their keys: the order derived files are written in,
// so the same state always gives the same bytes.
template <class Map>
std::vector<typename Map::const_pointer> entries_by_key(const Map& map) {
    std::vector<typename Map::const_pointer> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) {
        return std::string_view(a->first) < std::string_view(b->first);
    });
    return entries;
}

using Digest32 = std::array<std::uint8_t, 32>;

// The lines of the checkpoint file, tagged by "type"; keys in snake case.
namespace agent_checkpoint {
struct Header {
    friend bool operator==(const Header&, const Header&) = default;
};
struct ActiveEvent {
    StoredEvent event{};
    friend bool operator==(const ActiveEvent&, const ActiveEvent&) = default;
};
struct Event {
    std::string event_id{};
    friend bool operator==(const Event&, const Event&) = default;
};
struct Message {
    std::string message_id{};
    Digest32 digest{};
    friend bool operator==(const Message&, const Message&) = default;
};
struct UserSequence {
    std::string message_id{};
    std::uint64_t sequence = 0;
    friend bool operator==(const UserSequence&, const UserSequence&) = default;
};
// `name` holds the owning assistant message's identifier, not the tool's name.
struct ToolCall {
    std::string call_id{};
    std::string name{};
    Digest32 digest{};
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
    std::string call_id{};
    Digest32 digest{};
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct Rebase {
    Digest32 digest{};
    friend bool operator==(const Rebase&, const Rebase&) = default;
};
struct QueryRebase {
    std::string query_id{};
    Digest32 digest{};
    std::uint64_t sequence = 0;
    friend bool operator==(const QueryRebase&, const QueryRebase&) = default;
};
}  // namespace agent_checkpoint

using AgentCheckpointRecord =
    std::variant<agent_checkpoint::Header, agent_checkpoint::ActiveEvent, agent_checkpoint::Event,
                 agent_checkpoint::Message, agent_checkpoint::UserSequence,
                 agent_checkpoint::ToolCall, agent_checkpoint::ToolResult, agent_checkpoint::Rebase,
                 agent_checkpoint::QueryRebase>;

namespace agent_view {

inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::size_t kMaxCheckpointRecordBytes = 33554432;
inline constexpr std::uint64_t kEventsBeforeRewrite = 255;
inline constexpr std::uint64_t kBytesBeforeRewrite = 67108864;
inline constexpr std::string_view kManifestName = "manifest.json";

// What the agent view saves of a session's read model.
struct AgentViewState {
    AgentIdentityRegistry registry;
    std::vector<StoredEvent> active_events;
    std::uint64_t agent_bytes = 0;  // of the log consumed
    std::uint64_t last_sequence = 0;
    std::uint64_t active_start_offset = 0;
    std::uint64_t active_start_sequence = 0;
};

// One line's record (its JSON text, no line feed) and its reader.
void write_checkpoint_record(const AgentCheckpointRecord& record, std::string& out);
protocol::read::ReadResult<AgentCheckpointRecord> read_checkpoint_line(std::string_view line);

// The checkpoint text of a read model: the header, then each group in its fixed order, sorted by
// key bytes, so equal read models give equal files (and names).
StoreResult<std::string> build_checkpoint(const AgentIdentityRegistry& registry,
                                          const std::vector<StoredEvent>& active_events);
// "identities-" and the SHA-256 of the text in hexadecimal, ".jsonl".
std::string checkpoint_file_name(std::string_view text);

// The invariants a usable manifest keeps.
StoreResult<void> check_manifest(const AgentViewManifest& manifest);
// Reads and checks `agent-view/manifest.json`.
StoreResult<AgentViewManifest> read_manifest(const std::filesystem::path& agent_view_directory);

// Whether a write that is not forced rewrites the view.
bool needs_rewrite(const AgentViewManifest& manifest, std::uint64_t last_sequence,
                   std::uint64_t agent_bytes);

// What a write last read of a manifest, and how the file looked just before: a later write that
// finds the file looking the same takes the manifest from here instead of reading it again.
struct ManifestMemo {
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t mode = 0;
        std::uint64_t links = 0;
        std::int64_t size = 0;
        std::int64_t modified_seconds = 0;
        std::int64_t modified_nanoseconds = 0;
        std::int64_t changed_seconds = 0;
        std::int64_t changed_nanoseconds = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    Stamp stamp;
    AgentViewManifest manifest;
};

// Writes the checkpoint and then the manifest, and removes stale checkpoints. Unless forced, writes
// only when a manifest exists and the model moved far enough from it. With `memo` (kept by the
// caller between writes of one session) an unchanged manifest file is not read again.
StoreResult<void> write(const std::filesystem::path& session_directory, const AgentViewState& state,
                        bool forced, std::optional<ManifestMemo>* memo = nullptr);

// The registry and active events a checkpoint file gives, its records checked for repeats and its
// active events replayed.
struct RestoredCheckpoint {
    AgentIdentityRegistry registry;
    std::vector<StoredEvent> active_events;
};
StoreResult<RestoredCheckpoint> read_checkpoint(const std::filesystem::path& agent_view_directory,
                                                const AgentViewManifest& manifest);

// The read model from the agent view and the log written after it: the checkpoint's records, the
// log's later events checked and applied, and the active events verified against the history.
// Any failure means the view is unusable and the caller rebuilds from the log alone.
struct RestoredReadModel {
    AgentIdentityRegistry registry;
    std::vector<StoredEvent> active_events;  // the checkpoint's, then the log's later events
    std::uint64_t agent_bytes = 0;
    std::uint64_t last_sequence = 0;
};
StoreResult<RestoredReadModel> restore(const std::filesystem::path& session_directory,
                                       const SessionProjection& projection);

}  // namespace agent_view

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::agent_checkpoint::Header> {
    static constexpr std::string_view name = "variant AgentCheckpointRecord::Header";
    // Declares no keys: any the object form holds are read and dropped.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{};
};

template <>
struct RecordTraits<store::agent_checkpoint::ActiveEvent> {
    using R = store::agent_checkpoint::ActiveEvent;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::ActiveEvent";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("event", &R::event)};
};

template <>
struct RecordTraits<store::agent_checkpoint::Event> {
    using R = store::agent_checkpoint::Event;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::Event";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("event_id", &R::event_id)};
};

template <>
struct RecordTraits<store::agent_checkpoint::Message> {
    using R = store::agent_checkpoint::Message;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::Message";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("message_id", &R::message_id), field("digest", &R::digest)};
};

template <>
struct RecordTraits<store::agent_checkpoint::UserSequence> {
    using R = store::agent_checkpoint::UserSequence;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::UserSequence";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("message_id", &R::message_id), field("sequence", &R::sequence)};
};

template <>
struct RecordTraits<store::agent_checkpoint::ToolCall> {
    using R = store::agent_checkpoint::ToolCall;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::ToolCall";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("call_id", &R::call_id),
                                              field("name", &R::name), field("digest", &R::digest)};
};

template <>
struct RecordTraits<store::agent_checkpoint::ToolResult> {
    using R = store::agent_checkpoint::ToolResult;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::ToolResult";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("call_id", &R::call_id), field("digest", &R::digest)};
};

template <>
struct RecordTraits<store::agent_checkpoint::Rebase> {
    using R = store::agent_checkpoint::Rebase;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::Rebase";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("digest", &R::digest)};
};

template <>
struct RecordTraits<store::agent_checkpoint::QueryRebase> {
    using R = store::agent_checkpoint::QueryRebase;
    static constexpr std::string_view name = "variant AgentCheckpointRecord::QueryRebase";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("query_id", &R::query_id), field("digest", &R::digest),
                   field("sequence", &R::sequence)};
};

template <>
struct TaggedTraits<store::AgentCheckpointRecord> {
    static constexpr std::string_view name = "AgentCheckpointRecord";
    static constexpr std::string_view tag = "type";
    static constexpr auto names = std::to_array<std::string_view>(
        {"header", "activeEvent", "event", "message", "userSequence", "toolCall", "toolResult",
         "rebase", "queryRebase"});
};

extern template struct TextReading<store::AgentCheckpointRecord>;

}  // namespace kesto::protocol::read
