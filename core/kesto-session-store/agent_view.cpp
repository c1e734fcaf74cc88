#include "kesto-session-store/agent_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/agent_log.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-support/files.h"
#include "kesto-support/sha256.h"

namespace kesto::protocol::read {
template struct TextReading<store::AgentCheckpointRecord>;
}  // namespace kesto::protocol::read

namespace kesto::store::agent_view {
namespace {

using support::unexpected;
namespace cp = agent_checkpoint;
namespace fs = std::filesystem;

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

StoreResult<void> append_record(std::string& text, const AgentCheckpointRecord& record) {
    std::string json;
    write_checkpoint_record(record, json);
    return append_json_line(text, json);
}

// How the file at `path` looks, without following a link; none when it cannot be examined.
std::optional<ManifestMemo::Stamp> stamp_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return ManifestMemo::Stamp{static_cast<std::uint64_t>(info.st_dev),
                               static_cast<std::uint64_t>(info.st_ino),
                               static_cast<std::uint64_t>(info.st_mode),
                               static_cast<std::uint64_t>(info.st_nlink),
                               static_cast<std::int64_t>(info.st_size),
                               static_cast<std::int64_t>(info.st_mtim.tv_sec),
                               static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                               static_cast<std::int64_t>(info.st_ctim.tv_sec),
                               static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

}  // namespace

void write_checkpoint_record(const AgentCheckpointRecord& record, std::string& out) {
    protocol::write::append_direct(out, record);
}

protocol::read::ReadResult<AgentCheckpointRecord> read_checkpoint_line(std::string_view line) {
    return protocol::read::from_json_text<AgentCheckpointRecord>(line);
}

StoreResult<std::string> build_checkpoint(const AgentIdentityRegistry& r,
                                          const std::vector<StoredEvent>& active_events) {
    std::string text;
    std::vector<AgentCheckpointRecord> records;
    records.emplace_back(cp::Header{});
    for (const StoredEvent& event : active_events) records.emplace_back(cp::ActiveEvent{event});
    std::vector<const std::string*> event_ids;
    for (const std::string& id : r.event_ids) event_ids.push_back(&id);
    std::sort(event_ids.begin(), event_ids.end(),
              [](auto a, auto b) { return std::string_view(*a) < std::string_view(*b); });
    for (const std::string* id : event_ids) records.emplace_back(cp::Event{*id});
    for (auto e : entries_by_key(r.messages))
        records.emplace_back(cp::Message{e->first, e->second});
    for (auto e : entries_by_key(r.user_sequences))
        records.emplace_back(cp::UserSequence{e->first, e->second});
    for (auto e : entries_by_key(r.tool_calls))
        records.emplace_back(cp::ToolCall{e->first, e->second.owner, e->second.digest});
    for (auto e : entries_by_key(r.tool_results))
        records.emplace_back(cp::ToolResult{e->first, e->second});
    for (const support::Sha256Digest& digest : r.rebases) records.emplace_back(cp::Rebase{digest});
    for (auto e : entries_by_key(r.query_rebases)) {
        const auto sequence = r.query_rebase_sequences.find(e->first);
        records.emplace_back(
            cp::QueryRebase{e->first, e->second,
                            sequence == r.query_rebase_sequences.end() ? 0 : sequence->second});
    }
    for (const AgentCheckpointRecord& record : records) {
        if (auto appended = append_record(text, record); !appended)
            return unexpected(std::move(appended).error());
    }
    return text;
}

std::string checkpoint_file_name(std::string_view text) {
    return "identities-" + support::sha256_hex(text) + ".jsonl";
}

StoreResult<void> check_manifest(const AgentViewManifest& m) {
    const std::uint64_t after_last = m.last_sequence == std::numeric_limits<std::uint64_t>::max()
                                         ? m.last_sequence
                                         : m.last_sequence + 1;
    if (m.schema_version != kSchemaVersion || m.checkpoint_sequence > m.last_sequence ||
        m.checkpoint_agent_bytes > m.agent_bytes || m.active_start_offset > m.agent_bytes ||
        m.active_start_sequence > after_last || m.checkpoint_file_name.empty() ||
        m.checkpoint_file_name.find_first_of("/\\") != std::string::npos) {
        return unexpected(corrupt("agent view manifest has an invalid version or cursor"));
    }
    return {};
}

StoreResult<AgentViewManifest> read_manifest(const fs::path& agent_view_directory) {
    const fs::path path = agent_view_directory / kManifestName;
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) > kMaxDerivedJsonBytes) {
        return unexpected(corrupt("agent view manifest is not a bounded regular file"));
    }
    if (auto ok = ensure_regular_file(path); !ok) return unexpected(std::move(ok).error());
    auto text = support::read_file(path, kMaxDerivedJsonBytes + 1);
    if (!text) return unexpected(SessionStoreError::io(text.error()));
    auto manifest = protocol::read::from_json_text<AgentViewManifest>(*text);
    if (!manifest) return unexpected(SessionStoreError::json(manifest.error()));
    if (auto valid = check_manifest(*manifest); !valid) return unexpected(std::move(valid).error());
    return std::move(*manifest);
}

bool needs_rewrite(const AgentViewManifest& manifest, std::uint64_t last_sequence,
                   std::uint64_t agent_bytes) {
    const std::uint64_t new_events = last_sequence > manifest.checkpoint_sequence
                                         ? last_sequence - manifest.checkpoint_sequence
                                         : 0;
    return new_events > kEventsBeforeRewrite || agent_bytes < manifest.checkpoint_agent_bytes ||
           agent_bytes - manifest.checkpoint_agent_bytes >= kBytesBeforeRewrite;
}

StoreResult<void> write(const fs::path& session_directory, const AgentViewState& state, bool forced,
                        std::optional<ManifestMemo>* memo) {
    const fs::path directory = session_directory / "agent-view";
    const fs::path manifest_path = directory / kManifestName;
    // Most writes after an append find the view not due: the same manifest file as last time
    // settles that without reading it.
    if (!forced && memo != nullptr && *memo && stamp_of(manifest_path) == (*memo)->stamp &&
        !needs_rewrite((*memo)->manifest, state.last_sequence, state.agent_bytes))
        return prepare_private_directory(directory);
    // Looked at before the read: a file replaced after the look fails the next comparison.
    const auto stamp = stamp_of(manifest_path);
    auto current = read_manifest(directory);
    if (memo != nullptr) {
        *memo = current && stamp ? std::optional(ManifestMemo{*stamp, *current}) : std::nullopt;
    }
    if (auto prepared = prepare_private_directory(directory); !prepared) return prepared;
    if (!forced && (!current || !needs_rewrite(*current, state.last_sequence, state.agent_bytes)))
        return {};
    if (memo != nullptr) memo->reset();
    auto text = build_checkpoint(state.registry, state.active_events);
    if (!text) return unexpected(std::move(text).error());
    const std::string name = checkpoint_file_name(*text);
    if (auto written =
            support::write_file_atomically(directory / name, *text, support::FileMode::Private);
        !written) {
        return unexpected(SessionStoreError::io(written.error()));
    }
    if (auto synced = sync_path(directory); !synced) return synced;
    AgentViewManifest manifest;
    manifest.schema_version = kSchemaVersion;
    manifest.agent_bytes = state.agent_bytes;
    manifest.last_sequence = state.last_sequence;
    manifest.active_start_offset = state.active_start_offset;
    manifest.active_start_sequence = state.active_start_sequence;
    manifest.checkpoint_file_name = name;
    manifest.checkpoint_bytes = text->size();
    manifest.checkpoint_sequence = state.last_sequence;
    manifest.checkpoint_agent_bytes = state.agent_bytes;
    std::string json;
    manifest.to_json(json);
    if (auto written = write_json_atomic(directory / kManifestName, json); !written) return written;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string entry_name = entry.path().filename().string();
        if (entry_name == name || !entry_name.starts_with("identities-") ||
            !entry_name.ends_with(".jsonl")) {
            continue;
        }
        auto metadata = symlink_metadata(entry.path());
        if (!metadata || metadata->type != FileType::Regular) continue;
        if (!fs::remove(entry.path(), error))
            return unexpected(SessionStoreError::io(error.value()));
    }
    if (error) return unexpected(SessionStoreError::io(error.value()));
    return sync_path(directory);
}

StoreResult<RestoredCheckpoint> read_checkpoint(const fs::path& agent_view_directory,
                                                const AgentViewManifest& manifest) {
    if (auto valid = validate_file_name(manifest.checkpoint_file_name, "agent checkpoint"); !valid)
        return unexpected(std::move(valid).error());
    const fs::path path = agent_view_directory / manifest.checkpoint_file_name;
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) != manifest.checkpoint_bytes) {
        return unexpected(corrupt("agent checkpoint does not match its manifest"));
    }
    if (auto ok = ensure_regular_file(path); !ok) return unexpected(std::move(ok).error());
    auto file = BufferedFile::open(path);
    if (!file) return unexpected(std::move(file).error());

    RestoredCheckpoint restored;
    AgentIdentityRegistry& r = restored.registry;
    bool header = false;
    std::string line;
    while (true) {
        line.clear();
        auto read = file->read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        if (line.size() >= kMaxCheckpointRecordBytes + 2)
            return unexpected(corrupt("agent checkpoint record exceeds its size limit"));
        if (line.back() == '\n') line.pop_back();
        auto record = read_checkpoint_line(line);
        if (!record) return unexpected(SessionStoreError::json(record.error()));
        if (std::holds_alternative<cp::Header>(*record)) {
            if (header) return unexpected(corrupt("agent checkpoint repeats its header"));
            header = true;
            continue;
        }
        if (!header) return unexpected(corrupt("checkpoint header is missing"));
        const auto repeat = [](std::string_view detail) { return unexpected(corrupt(detail)); };
        if (auto* a = std::get_if<cp::ActiveEvent>(&*record)) {
            if (auto checked = agent_rebase::validate_rebase_payload(a->event); !checked)
                return unexpected(std::move(checked).error());
            restored.active_events.push_back(std::move(a->event));
        } else if (auto* e = std::get_if<cp::Event>(&*record)) {
            if (!r.event_ids.insert(e->event_id).second)
                return repeat("agent checkpoint repeats an event identity");
        } else if (auto* m = std::get_if<cp::Message>(&*record)) {
            if (!r.messages.emplace(m->message_id, m->digest).second)
                return repeat("agent checkpoint repeats a message identity");
        } else if (auto* u = std::get_if<cp::UserSequence>(&*record)) {
            if (!r.user_sequences.emplace(u->message_id, u->sequence).second)
                return repeat("agent checkpoint repeats a user sequence");
        } else if (auto* t = std::get_if<cp::ToolCall>(&*record)) {
            if (!r.tool_calls
                     .emplace(t->call_id, AgentIdentityRegistry::ToolCallEntry{t->name, t->digest})
                     .second)
                return repeat("agent checkpoint repeats a tool call");
        } else if (auto* t = std::get_if<cp::ToolResult>(&*record)) {
            if (!r.tool_results.emplace(t->call_id, t->digest).second)
                return repeat("agent checkpoint repeats a tool result");
        } else if (auto* b = std::get_if<cp::Rebase>(&*record)) {
            if (!r.rebases.insert(b->digest).second)
                return repeat("agent checkpoint repeats a rebase");
        } else if (auto* q = std::get_if<cp::QueryRebase>(&*record)) {
            if (q->sequence == 0 || !r.query_rebases.emplace(q->query_id, q->digest).second)
                return repeat("agent checkpoint repeats a query rebase");
            r.query_rebase_sequences.emplace(q->query_id, q->sequence);
        }
    }
    if (!header) return unexpected(corrupt("checkpoint header is missing"));
    if (auto replayed = agent_reducer::replay_log(restored.active_events); !replayed)
        return unexpected(std::move(replayed).error());
    return restored;
}

StoreResult<RestoredReadModel> restore(const fs::path& session_directory,
                                       const SessionProjection& projection) {
    const fs::path directory = session_directory / "agent-view";
    auto manifest = read_manifest(directory);
    if (!manifest) return unexpected(std::move(manifest).error());
    const fs::path log = session_directory / "agent-messages.jsonl";
    support::UniqueFd fd(support::open_retrying(log, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < manifest->checkpoint_agent_bytes)
        return unexpected(corrupt("agent log changed while its checkpoint was being restored"));
    auto checkpoint = read_checkpoint(directory, *manifest);
    if (!checkpoint) return unexpected(std::move(checkpoint).error());
    if (auto counted = check_event_count(manifest->checkpoint_sequence); !counted)
        return unexpected(std::move(counted).error());

    RestoredReadModel model{
        std::move(checkpoint->registry), {}, size, manifest->checkpoint_sequence};
    if (::lseek(fd.get(), static_cast<off_t>(manifest->checkpoint_agent_bytes), SEEK_SET) < 0)
        return unexpected(SessionStoreError::io(errno));
    BufferedFile file{std::move(fd)};
    std::vector<StoredEvent> tail;
    if (auto read = agent_log::replay_events(file, std::nullopt, model.registry,
                                             model.last_sequence, &tail);
        !read)
        return unexpected(std::move(read).error());
    if (auto verified =
            agent_rebase::verify_checkpoint_chain(checkpoint->active_events, tail, projection);
        !verified) {
        return unexpected(std::move(verified).error());
    }
    model.active_events = std::move(checkpoint->active_events);
    model.active_events.insert(model.active_events.end(), std::make_move_iterator(tail.begin()),
                               std::make_move_iterator(tail.end()));
    return model;
}

}  // namespace kesto::store::agent_view
