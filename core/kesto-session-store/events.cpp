#include "kesto-session-store/events.h"

#include <limits>
#include <utility>

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::protocol::read {
template struct Reading<store::StoredEvent>;
template struct TextReading<store::StoredEvent>;
template struct TextReading<store::AgentViewManifest>;
}  // namespace kesto::protocol::read

namespace kesto::store {
namespace {

using support::unexpected;

std::chrono::sys_time<std::chrono::nanoseconds> now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

StoredEvent StoredEvent::make(std::uint64_t sequence, std::string type, nlohmann::json payload) {
    return make_at(now_utc(), sequence, std::move(type), std::move(payload));
}

StoredEvent StoredEvent::make_at(support::UtcTime timestamp, std::uint64_t sequence,
                                 std::string type, nlohmann::json payload) {
    StoredEvent event;
    event.sequence = sequence;
    event.event_id = support::uuid_v4();
    event.timestamp = timestamp;
    event.type = std::move(type);
    event.payload = std::move(payload);
    return event;
}

void StoredEvent::write_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}

void AgentViewManifest::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}

StoreResult<std::string> encode_event_line(const StoredEvent& event) {
    std::string line;
    line.reserve(128);
    event.write_json(line);
    if (line.size() > kMaxEventBytes)
        return unexpected(SessionStoreError::of(SessionStoreError::Kind::EventTooLarge));
    line.push_back('\n');
    return line;
}

StoreResult<void> check_event_count(std::uint64_t sequence) {
    if (sequence > kMaxLogEvents)
        return unexpected(SessionStoreError::limit_exhausted(storage_limit::kEventCount));
    return {};
}

namespace agent_log {

StoreResult<StoredEvent> parse_event_line(std::string_view line, bool check_sequence,
                                          std::uint64_t expected_sequence) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.empty() || line.size() > kMaxEventBytes)
        return unexpected(SessionStoreError::corrupt("agent event line is empty or oversized"));
    auto event = protocol::read::from_json_text<StoredEvent>(line);
    if (!event) {
        return unexpected(
            SessionStoreError::corrupt("agent event JSON: " + event.error().display()));
    }
    if (event->storage_version != kStorageVersion ||
        (check_sequence && event->sequence != expected_sequence) ||
        support::is_blank(event->event_id)) {
        return unexpected(SessionStoreError::corrupt("invalid v2 event envelope at sequence " +
                                                     std::to_string(event->sequence)));
    }
    return std::move(*event);
}

StoreResult<std::uint64_t> append_lines(const std::filesystem::path& path,
                                        const StoredEvent& event) {
    const std::string name = path.filename().string();
    const bool event_log = name == "agent-messages.jsonl" || name == "history.jsonl";
    auto line = encode_event_line(event);
    if (!line) return unexpected(std::move(line).error());
    return append_durably_within(
        path, *line, event_log ? kMaxLogBytes : std::numeric_limits<std::uint64_t>::max());
}

}  // namespace agent_log

}  // namespace kesto::store
