#pragma once

// The event envelope of both session logs (`history.jsonl`, `agent-messages.jsonl`) and its line
// codec: one compact JSON object per line, keys in declaration order, the payload an untyped JSON
// value whose object keys come out in byte order.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/io.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

inline constexpr std::uint32_t kStorageVersion = 12;
// Per log: at most this many events, and this many bytes.
inline constexpr std::uint64_t kMaxLogEvents = 999999;
inline constexpr std::uint64_t kMaxLogBytes = 536870912;

struct StoredEvent {
    std::uint32_t storage_version = kStorageVersion;
    std::uint64_t sequence = 0;
    std::string event_id;
    support::UtcTime timestamp{};
    std::string type;
    nlohmann::json payload;

    // A new event with a fresh identifier and the current time. The caller picks the sequence:
    // the log's last plus 1, or 1 for an empty log.
    static StoredEvent make(std::uint64_t sequence, std::string type, nlohmann::json payload);
    static StoredEvent make_at(support::UtcTime timestamp, std::uint64_t sequence, std::string type,
                               nlohmann::json payload);

    // Appends the compact JSON text, without a line feed.
    void write_json(std::string& out) const;

    friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

// Where the agent read model saved in `agent-view/` stands against the agent log.
struct AgentViewManifest {
    std::uint32_t schema_version = 1;
    std::uint64_t agent_bytes = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t active_start_offset = 0;
    std::uint64_t active_start_sequence = 0;
    std::string checkpoint_file_name;
    std::uint64_t checkpoint_bytes = 0;
    std::uint64_t checkpoint_sequence = 0;
    std::uint64_t checkpoint_agent_bytes = 0;

    void to_json(std::string& out) const;  // direct form, appended

    friend bool operator==(const AgentViewManifest&, const AgentViewManifest&) = default;
};

// The whole line of an event, line feed included; an event longer than 16 MiB is refused.
StoreResult<std::string> encode_event_line(const StoredEvent& event);

// The event-count limit of a log: a sequence beyond kMaxLogEvents is refused.
StoreResult<void> check_event_count(std::uint64_t sequence);

namespace agent_log {

// Decodes one line (its line feed may still be there) and checks the envelope: the storage
// version, the sequence when `check_sequence`, and an identifier that is not blank. Every failure
// is a corrupt log.
StoreResult<StoredEvent> parse_event_line(std::string_view line, bool check_sequence,
                                          std::uint64_t expected_sequence);

// Appends one event to the log file at `path` (created 0600 when missing) and forces it to
// stable storage. `history.jsonl` and `agent-messages.jsonl` may not grow beyond kMaxLogBytes.
// Gives the file's length after the append.
StoreResult<std::uint64_t> append_lines(const std::filesystem::path& path,
                                        const StoredEvent& event);

}  // namespace agent_log

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::StoredEvent> {
    using R = store::StoredEvent;
    static constexpr std::string_view name = "StoredEvent";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("storageVersion", &R::storage_version),
        field("sequence", &R::sequence),
        field("eventId", &R::event_id),
        field("timestamp", &R::timestamp),
        field("type", &R::type),
        field("payload", &R::payload),
    };
};

template <>
struct RecordTraits<store::AgentViewManifest> {
    using R = store::AgentViewManifest;
    static constexpr std::string_view name = "AgentViewManifest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("schemaVersion", &R::schema_version),
        field("agentBytes", &R::agent_bytes),
        field("lastSequence", &R::last_sequence),
        field("activeStartOffset", &R::active_start_offset),
        field("activeStartSequence", &R::active_start_sequence),
        field("checkpointFileName", &R::checkpoint_file_name),
        field("checkpointBytes", &R::checkpoint_bytes),
        field("checkpointSequence", &R::checkpoint_sequence),
        field("checkpointAgentBytes", &R::checkpoint_agent_bytes),
    };
};

extern template struct Reading<store::StoredEvent>;
extern template struct TextReading<store::AgentViewManifest>;
extern template struct TextReading<store::StoredEvent>;

}  // namespace kesto::protocol::read
