// The repository frame: paths, locks, opening a workspace, the projection cache, loading a
// session from its log, the durable history append and the torn-tail repair.
#include "kesto-session-store/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history_view_files.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/recovery.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-session-store/writer_lock.h"
#include "kesto-support/files.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;
using Kind = SessionStoreError::Kind;

namespace detail {

StoreResult<std::vector<std::string>> directory_names(const fs::path& directory) {
    auto names = support::list_directory(directory);
    if (!names) return unexpected(SessionStoreError::io(names.error()));
    return std::move(*names);
}

bool is_real_directory(const fs::path& path) {
    auto metadata = symlink_metadata(path);
    return metadata && metadata->type == FileType::Directory;
}

bool exists_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

StoreResult<std::uint64_t> file_size(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

bool unreadable_kind(Kind kind) {
    switch (kind) {
        case Kind::SessionHasActiveRun:
        case Kind::RunMismatch:
        case Kind::MessageNotFound:
        case Kind::RevisionTargetNotVisible:
        case Kind::CorruptEventLog:
        case Kind::Json:
            return true;
        default:
            return false;
    }
}

}  // namespace detail

SessionHistoryEvent history_event_record(std::string_view workspace_id, std::string_view session_id,
                                         const StoredEvent& event) {
    SessionHistoryEvent record;
    record.schema_version = kSessionEventSchemaVersion;
    record.workspace_id = std::string(workspace_id);
    record.session_id = std::string(session_id);
    record.generation = 1;
    record.sequence = event.sequence;
    record.event_id = event.event_id;
    record.timestamp = event.timestamp;
    record.type = event.type;
    record.payload = event.payload;
    return record;
}

// ---- Projection cache

std::uint64_t projection_weight(const SessionProjection& projection) {
    std::string text;
    projection.to_json(text);
    return text.size();
}

namespace {

std::uint64_t identities_weight(const AgentIdentityRegistry& r) {
    // Each identity costs about its key and a digest.
    return 64 * (r.event_ids.size() + r.messages.size() + r.user_sequences.size() +
                 r.tool_calls.size() + r.tool_results.size() + r.rebases.size() +
                 r.compactions.size() + r.query_rebases.size());
}

std::uint64_t payloads_weight(const std::vector<StoredEvent>& events) {
    std::uint64_t weight = 0;
    for (const StoredEvent& event : events) weight += event.payload.dump().size();
    return weight;
}

}  // namespace

std::uint64_t agent_model_weight(const AgentReadModel& model) {
    return identities_weight(model.registry) + payloads_weight(model.active_events);
}

std::uint64_t agent_model_weight(const AgentModelEntry& entry) {
    return identities_weight(entry.model.registry) + entry.payload_bytes;
}

AgentModelHandle make_agent_entry(AgentReadModel model) {
    auto entry = std::make_shared<AgentModelEntry>();
    entry->payload_bytes = payloads_weight(model.active_events);
    entry->model = std::move(model);
    return entry;
}

// ---- Paths

JsonlSessionRepository::JsonlSessionRepository(fs::path root, StoreLogger logger)
    : root_(std::move(root)), logger_(std::move(logger)) {}

StoreResult<fs::path> JsonlSessionRepository::workspace_directory_path(
    std::string_view workspace_id) const {
    if (auto valid = is_durable_identifier(workspace_id); !valid)
        return unexpected(std::move(valid).error());
    return root_ / "SessionStore" / "v12" / "workspaces" / std::string(workspace_id);
}

StoreResult<fs::path> JsonlSessionRepository::sessions_directory_path(
    std::string_view workspace_id) const {
    auto workspace = workspace_directory_path(workspace_id);
    if (!workspace) return workspace;
    return *workspace / "sessions";
}

StoreResult<fs::path> JsonlSessionRepository::session_directory_path(
    std::string_view workspace_id, std::string_view session_id) const {
    if (auto valid = is_durable_identifier(session_id); !valid)
        return unexpected(std::move(valid).error());
    auto sessions = sessions_directory_path(workspace_id);
    if (!sessions) return sessions;
    return *sessions / std::string(session_id);
}

StoreResult<fs::path> JsonlSessionRepository::agent_messages_path(
    std::string_view workspace_id, std::string_view session_id) const {
    auto session = session_directory_path(workspace_id, session_id);
    if (!session) return session;
    return *session / "agent-messages.jsonl";
}

StoreResult<fs::path> JsonlSessionRepository::attachments_directory_path(
    std::string_view workspace_id, std::string_view session_id) const {
    auto session = session_directory_path(workspace_id, session_id);
    if (!session) return session;
    return *session / "attachments";
}

StoreResult<fs::path> JsonlSessionRepository::view_directory_path(
    std::string_view workspace_id, std::string_view session_id) const {
    auto session = session_directory_path(workspace_id, session_id);
    if (!session) return session;
    return *session / "view";
}

// ---- Locks and opening a workspace

std::shared_ptr<std::mutex> JsonlSessionRepository::session_lock(std::string_view workspace_id,
                                                                 std::string_view session_id) {
    Key key{std::string(workspace_id), std::string(session_id)};
    std::lock_guard guard(lock_map_mutex_);
    std::erase_if(session_locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = session_locks_[key];
    if (auto alive = slot.lock()) return alive;
    auto created = std::make_shared<std::mutex>();
    slot = created;
    return created;
}

namespace {

// The workspaces the calling thread's current operation has opened, by repository.
struct OpenedInOperation {
    int depth = 0;
    std::vector<std::pair<const void*, std::string>> workspaces;
};
thread_local OpenedInOperation opened_in_operation;

}  // namespace

JsonlSessionRepository::OperationScope::OperationScope() {
    ++opened_in_operation.depth;
}

JsonlSessionRepository::OperationScope::~OperationScope() {
    if (--opened_in_operation.depth == 0) opened_in_operation.workspaces.clear();
}

StoreResult<fs::path> JsonlSessionRepository::open_workspace(State& state,
                                                             std::string_view workspace_id) {
    auto workspace = workspace_directory_path(workspace_id);
    if (!workspace) return workspace;
    auto& operation = opened_in_operation;
    if (operation.depth > 0) {
        const auto opened = std::find_if(
            operation.workspaces.begin(), operation.workspaces.end(),
            [&](const auto& entry) { return entry.first == this && entry.second == workspace_id; });
        if (opened != operation.workspaces.end() && state.open_workspaces.contains(workspace_id))
            return workspace;
    }
    for (const fs::path& directory :
         {*workspace, *workspace / "sessions", *workspace / "quarantine", *workspace / "deleting",
          *workspace / "creating"}) {
        if (auto prepared = prepare_private_directory(directory); !prepared)
            return unexpected(std::move(prepared).error());
    }
    if (!state.open_workspaces.contains(workspace_id)) {
        const fs::path lock_path = *workspace / ".writer.lock";
        support::UniqueFd fd(
            support::open_retrying(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return unexpected(SessionStoreError::io(errno));
        if (auto regular = ensure_regular_file(lock_path); !regular)
            return unexpected(std::move(regular).error());
        if (auto acquired = writer_lock::acquire(fd.get(), logger_); !acquired)
            return unexpected(std::move(acquired).error());
        state.open_workspaces.emplace(std::string(workspace_id), std::move(fd));
    }
    for (const char* staging : {"deleting", "creating"}) {
        if (auto cleared = clear_staging_directory(*workspace / staging); !cleared)
            return unexpected(std::move(cleared).error());
    }
    if (operation.depth > 0) operation.workspaces.emplace_back(this, std::string(workspace_id));
    return *workspace;
}

StoreResult<fs::path> JsonlSessionRepository::open(std::string_view workspace_id) {
    std::lock_guard guard(state_mutex_);
    return open_workspace(state_, workspace_id);
}

void JsonlSessionRepository::forget(const Key& key) {
    state_.projections.remove(key);
    state_.loaded.erase(key);
}

void JsonlSessionRepository::warn(std::string_view message, std::string_view session_id,
                                  const SessionStoreError& error) const {
    emit(logger_, StoreLogEvent{StoreLogLevel::Warn,
                                "kesto_session_store::repository",
                                message,
                                {{"category", std::string("sessionStore")},
                                 {"session_id", std::string(session_id)},
                                 {"error", error.message()}}});
}

// ---- Loading

StoreResult<SessionState> JsonlSessionRepository::session_state(std::string_view workspace_id,
                                                                std::string_view session_id) {
    auto snapshot = session_snapshot(workspace_id, session_id);
    if (!snapshot) return unexpected(std::move(snapshot).error());
    return SessionState(**snapshot);
}

StoreResult<SessionState> JsonlSessionRepository::session_state_locked(
    State& state, std::string_view workspace_id, std::string_view session_id) {
    auto snapshot = session_snapshot_locked(state, workspace_id, session_id);
    if (!snapshot) return unexpected(std::move(snapshot).error());
    return SessionState(**snapshot);
}

StoreResult<SessionSnapshot> JsonlSessionRepository::session_snapshot(std::string_view workspace_id,
                                                                      std::string_view session_id) {
    Key key{std::string(workspace_id), std::string(session_id)};
    bool loaded_before = false;
    {
        std::lock_guard guard(state_mutex_);
        if (auto opened = open_workspace(state_, workspace_id); !opened)
            return unexpected(std::move(opened).error());
        if (auto cached = state_.projections.lookup(key)) {
            state_.loaded.insert(key);
            return std::move(*cached);
        }
        loaded_before = state_.loaded.contains(key);
    }
    auto loaded = load_session_state(workspace_id, session_id, !loaded_before);
    std::lock_guard guard(state_mutex_);
    if (!loaded) {
        state_.projections.remove(key);
        state_.identity_indexes.erase(key.first);
        return unexpected(std::move(loaded).error());
    }
    state_.loaded.insert(key);
    const std::uint64_t weight = projection_weight(loaded->projection);
    SessionSnapshot snapshot(std::move(*loaded));
    state_.projections.insert(key, snapshot, weight);
    return snapshot;
}

StoreResult<SessionSnapshot> JsonlSessionRepository::session_snapshot_locked(
    State& state, std::string_view workspace_id, std::string_view session_id) {
    Key key{std::string(workspace_id), std::string(session_id)};
    if (auto opened = open_workspace(state, workspace_id); !opened)
        return unexpected(std::move(opened).error());
    if (auto cached = state.projections.lookup(key)) {
        state.loaded.insert(key);
        return std::move(*cached);
    }
    auto loaded = load_session_state(workspace_id, session_id, !state.loaded.contains(key));
    if (!loaded) {
        state.projections.remove(key);
        state.identity_indexes.erase(key.first);
        return unexpected(std::move(loaded).error());
    }
    state.loaded.insert(key);
    const std::uint64_t weight = projection_weight(loaded->projection);
    SessionSnapshot snapshot(std::move(*loaded));
    state.projections.insert(key, snapshot, weight);
    return snapshot;
}

StoreResult<SessionState> JsonlSessionRepository::load_session_state(std::string_view workspace_id,
                                                                     std::string_view session_id,
                                                                     bool recover) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    if (auto checked = check_session_directory(*directory, session_id); !checked)
        return unexpected(std::move(checked).error());
    const fs::path history = *directory / "history.jsonl";
    if (!symlink_metadata(history))
        return unexpected(SessionStoreError::corrupt("history.jsonl is missing"));
    auto manifest = ensure_view(workspace_id, session_id);
    if (!manifest) return unexpected(std::move(manifest).error());
    auto state = restore_from_checkpoint(workspace_id, session_id, *directory, *manifest);
    if (!state) {
        warn("history checkpoint is unusable; rebuilding from authoritative JSONL", session_id,
             state.error());
        // The rewrite must not find the unusable file again under the same name.
        if (auto dropped =
                history_view::discard_file(*directory / "view", manifest->checkpoint_file_name);
            !dropped)
            return unexpected(std::move(dropped).error());
        state = load_projection(workspace_id, session_id, history);
        if (!state) return state;
        auto size = detail::file_size(history);
        if (!size) return unexpected(std::move(size).error());
        if (auto rebuilt = rebuild_view(workspace_id, session_id, *state, *size); !rebuilt)
            return unexpected(std::move(rebuilt).error());
    }
    if (recover && state->projection.active_run_id) {
        if (auto recovered = recover_interrupted_run(workspace_id, session_id, *state); !recovered)
            return unexpected(std::move(recovered).error());
    }
    return state;
}

// The one repair a log gets is the torn-tail cut below; any other damage is reported, never
// skipped or truncated.
StoreResult<SessionState> JsonlSessionRepository::load_projection(std::string_view workspace_id,
                                                                  std::string_view session_id,
                                                                  const fs::path& history) {
    if (auto repaired = repair_log_tail(workspace_id, session_id, history, "history"); !repaired)
        return unexpected(std::move(repaired).error());
    if (auto regular = ensure_regular_file(history); !regular)
        return unexpected(std::move(regular).error());
    auto file = BufferedFile::open(history);
    if (!file) return unexpected(std::move(file).error());

    // The one replay of a history: the same rules decide what loads and what may be appended.
    history::HistoryReplayer replayer{std::string(workspace_id), std::string(session_id)};
    std::string line;
    for (std::uint64_t expected = 1;; ++expected) {
        line.clear();
        auto read = file->read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        auto event = agent_log::parse_event_line(line, true, expected);
        if (!event) return unexpected(std::move(event).error());
        if (auto applied = replayer.apply(*event); !applied)
            return unexpected(std::move(applied).error());
    }
    auto replayed = std::move(replayer).finish();
    if (!replayed) return unexpected(std::move(replayed).error());
    return SessionState{std::move(replayed->projection), std::move(replayed->event_ids),
                        replayed->event_count};
}

StoreResult<SessionState> JsonlSessionRepository::restore_from_checkpoint(
    std::string_view workspace_id, std::string_view session_id, const fs::path& directory,
    const HistoryViewManifest& m) {
    auto restored = history_view::read_checkpoint(directory / "view", m, workspace_id, session_id);
    if (!restored) return unexpected(std::move(restored).error());
    const fs::path history = directory / "history.jsonl";
    support::UniqueFd fd(support::open_retrying(history, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    if (static_cast<std::uint64_t>(info.st_size) != m.history_bytes)
        return unexpected(
            SessionStoreError::corrupt("history changed while its checkpoint was being restored"));
    if (::lseek(fd.get(), static_cast<off_t>(m.checkpoint_history_bytes), SEEK_SET) < 0)
        return unexpected(SessionStoreError::io(errno));
    SessionState state{std::move(restored->projection), std::move(restored->event_ids),
                       m.checkpoint_sequence};
    BufferedFile file{std::move(fd)};
    std::string line;
    for (;;) {
        if (auto counted = check_event_count(state.last_sequence); !counted)
            return unexpected(std::move(counted).error());
        line.clear();
        auto read = file.read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        auto event = agent_log::parse_event_line(line, true, state.last_sequence + 1);
        if (!event) return unexpected(std::move(event).error());
        if (!state.event_ids.insert(event->event_id).second)
            return unexpected(SessionStoreError::corrupt("history event identifier is duplicated"));
        if (auto applied = history::apply_event(state.projection, *event); !applied)
            return unexpected(std::move(applied).error());
        state.last_sequence = event->sequence;
    }
    const SessionProjection& p = state.projection;
    if (state.last_sequence != m.history_sequence || StoredSessionSummary::from(p) != m.session ||
        history_view::title_source_text(p.title.source) != m.title_source ||
        p.title.source_message != m.title_based_on_message_id || p.deleted != m.deleted)
        return unexpected(SessionStoreError::corrupt(
            "history checkpoint does not reproduce the current read model"));
    return state;
}

namespace {

constexpr std::string_view kRecoveryTextEnglish =
    "No final answer is available for this run. You can retry or ask me to continue.";
constexpr std::string_view kRecoveryTextChinese =
    "本次运行没有可用的最终答复。你可以重试，或让我继续。";

// The language of the input that opened the run; "en" when the run or its input is unknown.
std::string run_response_language(const SessionProjection& projection, std::string_view run_id) {
    const auto& inputs = projection.inputs;
    auto input = inputs.run_inputs.find(std::string(run_id));
    if (input == inputs.run_inputs.end()) return "en";
    if (auto query = inputs.queries.find(input->second); query != inputs.queries.end())
        return query->second.response_language;
    if (auto control = inputs.continuations.find(input->second);
        control != inputs.continuations.end())
        return control->second.response_language;
    return "en";
}

}  // namespace

StoreResult<void> JsonlSessionRepository::recover_interrupted_run(std::string_view workspace_id,
                                                                  std::string_view session_id,
                                                                  SessionState& state) {
    const std::string run_id = *state.projection.active_run_id;
    const std::string_view text = run_response_language(state.projection, run_id) == "zh-Hans"
                                      ? kRecoveryTextChinese
                                      : kRecoveryTextEnglish;
    NewMessage answer =
        NewMessage::runtime_notice_message(identity::run_response_message_id(run_id), run_id, text,
                                           "interrupted", "recovery", "processInterrupted");
    ResponseCommittedPayload payload{run_id, "interrupted",
                                     std::move(answer).into_stored(detail::now_utc())};
    auto appended = append_history_event_durably(
        workspace_id, session_id, history::event_type::kResponseCommitted,
        protocol::write::to_value(payload), state,
        "history read model will be rebuilt after interrupted-run recovery");
    if (!appended) return unexpected(std::move(appended).error());
    return {};
}

// ---- Appending

StoreResult<StoredEvent> JsonlSessionRepository::append_history_event_durably(
    std::string_view workspace_id, std::string_view session_id, std::string_view type,
    nlohmann::json payload, SessionState& state, std::string_view view_warning) {
    if (state.last_sequence >= kMaxLogEvents)
        return unexpected(SessionStoreError::limit_exhausted(storage_limit::kEventCount));
    StoredEvent event =
        StoredEvent::make(state.last_sequence + 1, std::string(type), std::move(payload));
    SessionState next = state;
    if (auto applied = history::apply_event(next.projection, event); !applied)
        return unexpected(std::move(applied).error());
    if (next.projection.turns.size() > kMaxVisibleTurns)
        return unexpected(SessionStoreError::limit_exhausted(storage_limit::kVisibleTurnCount));
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    const fs::path history = *directory / "history.jsonl";
    auto size = agent_log::append_lines(history, event);
    if (!size) return unexpected(std::move(size).error());
    // The event is durable from here: later failures never remove the line.
    if (!next.event_ids.insert(event.event_id).second)
        return unexpected(SessionStoreError::corrupt("history event identifier is duplicated"));
    next.last_sequence = event.sequence;
    if (auto updated = history_view::apply_appended_event(
            *directory, state.projection.turns, next.projection, event, *size, next.event_ids);
        !updated)
        warn(view_warning, session_id, updated.error());
    state = std::move(next);
    return event;
}

StoreResult<SessionUpdate> JsonlSessionRepository::append_history_event(
    std::string_view workspace_id, std::string_view session_id, std::string_view type,
    nlohmann::json payload) {
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    Key key{std::string(workspace_id), std::string(session_id)};
    auto event =
        append_history_event_durably(workspace_id, session_id, type, std::move(payload), *state);
    std::lock_guard guard(state_mutex_);
    if (!event) {
        state_.projections.remove(key);
        state_.identity_indexes.erase(key.first);
        return unexpected(std::move(event).error());
    }
    state_.projections.insert(key, *state, projection_weight(state->projection));
    return SessionUpdate{{history_event_record(workspace_id, session_id, *event)},
                         std::move(state->projection)};
}

// ---- Torn tails

StoreResult<void> JsonlSessionRepository::repair_log_tail(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          const fs::path& log_path,
                                                          std::string_view label) {
    if (auto regular = ensure_regular_file(log_path); !regular) return regular;
    support::UniqueFd fd(support::open_retrying(log_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    const off_t length = info.st_size;
    if (length == 0) return {};
    char last = 0;
    if (::pread(fd.get(), &last, 1, length - 1) != 1)
        return unexpected(SessionStoreError::io(errno));
    if (last == '\n') return {};

    constexpr off_t kChunk = 8192;
    off_t cut = 0;
    std::string chunk;
    for (off_t end = length; end > 0 && cut == 0;) {
        const off_t start = end > kChunk ? end - kChunk : 0;
        chunk.resize(static_cast<std::size_t>(end - start));
        if (::pread(fd.get(), chunk.data(), chunk.size(), start) !=
            static_cast<ssize_t>(chunk.size()))
            return unexpected(SessionStoreError::io(errno ? errno : EIO));
        if (const auto at = chunk.rfind('\n'); at != std::string::npos)
            cut = start + static_cast<off_t>(at) + 1;
        end = start;
    }
    std::string tail(static_cast<std::size_t>(length - cut), '\0');
    if (::pread(fd.get(), tail.data(), tail.size(), cut) != static_cast<ssize_t>(tail.size()))
        return unexpected(SessionStoreError::io(errno ? errno : EIO));
    if (auto kept = quarantine_tail(workspace_id, session_id, label, tail); !kept) return kept;

    support::UniqueFd writer(support::open_retrying(log_path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!writer) return unexpected(SessionStoreError::io(errno));
    if (::ftruncate(writer.get(), cut) != 0) return unexpected(SessionStoreError::io(errno));
    if (const int error = support::sync_retrying(writer.get()))
        return unexpected(SessionStoreError::io(error));
    return {};
}

StoreResult<void> JsonlSessionRepository::quarantine_tail(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          std::string_view label,
                                                          std::string_view bytes) {
    auto workspace = workspace_directory_path(workspace_id);
    if (!workspace) return unexpected(std::move(workspace).error());
    if (auto valid = is_durable_identifier(session_id); !valid) return valid;
    const fs::path quarantine = *workspace / "quarantine";
    const fs::path target = quarantine / std::string(session_id);
    const bool existed = detail::exists_following_links(target);
    if (auto prepared = prepare_private_directory(target); !prepared) return prepared;
    if (!existed) {
        if (auto synced = sync_path(quarantine); !synced) return synced;
    }
    const fs::path file = target / (std::string(label) + "-" + support::uuid_v4() + ".tail");
    support::UniqueFd fd(
        support::open_retrying(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    if (const int error = support::write_all(fd.get(), bytes))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(fd.get()))
        return unexpected(SessionStoreError::io(error));
    if (auto synced = sync_path(target); !synced) return synced;
    if (const int error = fd.close()) return unexpected(SessionStoreError::io(error));
    return {};
}

}  // namespace kesto::store
