// The agent message log of a session (`agent-messages.jsonl`) behind the repository: its read
// model, restored from the agent view or rebuilt from the log, the reconciliation that appends a
// committed answer a crash kept out of the log, the durable append, and the readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kesto-session-store/admission.h"
#include "kesto-session-store/agent_log.h"
#include "kesto-session-store/agent_rebase.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;
using Kind = SessionStoreError::Kind;
using M = AgentMessage;

namespace {

constexpr std::uint64_t kMaxProcessPageBytes = 33554432;

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The agent message a committed answer implies; none for a turn that is not a committed answer.
StoreResult<std::optional<AgentMessage>> implied_agent_message(const StoredMessage& turn) {
    if (turn.role != "assistant" || turn.state != "complete") return std::optional<AgentMessage>{};
    if (turn.response_kind == "model" && !turn.runtime_notice)
        return std::optional<AgentMessage>{AgentMessage{M::Assistant{turn.id, turn.text, {}}}};
    if (turn.response_kind == "runtime") {
        if (!turn.runtime_notice)
            return unexpected(
                corrupt("a committed runtime response is missing its notice metadata"));
        return std::optional<AgentMessage>{
            AgentMessage{M::RuntimeNotice{turn.id, turn.text, *turn.runtime_notice}}};
    }
    return unexpected(corrupt("a committed assistant response has an invalid response kind"));
}

// Reads the whole line that starts at `offset`, without its line feed.
StoreResult<std::string> line_at(int fd, std::uint64_t offset) {
    std::string line;
    char buffer[8192];
    for (std::uint64_t at = offset;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(SessionStoreError::io(errno));
        if (n == 0) return line;
        const std::string_view piece(buffer, static_cast<std::size_t>(n));
        if (const auto feed = piece.find('\n'); feed != std::string_view::npos) {
            line.append(piece.substr(0, feed));
            return line;
        }
        line.append(piece);
        if (line.size() > kMaxEventBytes)
            return unexpected(corrupt("agent event line exceeds the event size limit"));
        at += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

// ---- The read model

StoreResult<AgentModelHandle> JsonlSessionRepository::agent_read_model(
    std::string_view workspace_id, std::string_view session_id) {
    const Key key{std::string(workspace_id), std::string(session_id)};
    {
        std::lock_guard guard(state_mutex_);
        if (auto opened = open_workspace(state_, workspace_id); !opened)
            return unexpected(std::move(opened).error());
        if (auto cached = state_.agent_models.lookup(key)) return std::move(*cached);
    }
    auto state = session_snapshot(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    auto model = load_agent_model(workspace_id, session_id, (*state)->projection);
    std::lock_guard guard(state_mutex_);
    if (!model) {
        state_.agent_models.remove(key);
        return unexpected(std::move(model).error());
    }
    AgentModelHandle entry = make_agent_entry(std::move(*model));
    state_.agent_models.insert(key, entry, agent_model_weight(*entry));
    return entry;
}

StoreResult<AgentModelHandle> JsonlSessionRepository::agent_read_model_locked(
    State& state, std::string_view workspace_id, std::string_view session_id) {
    const Key key{std::string(workspace_id), std::string(session_id)};
    if (auto opened = open_workspace(state, workspace_id); !opened)
        return unexpected(std::move(opened).error());
    if (auto cached = state.agent_models.lookup(key)) return std::move(*cached);
    auto loaded = session_snapshot_locked(state, workspace_id, session_id);
    if (!loaded) return unexpected(std::move(loaded).error());
    auto model = load_agent_model(workspace_id, session_id, (*loaded)->projection);
    if (!model) {
        state.agent_models.remove(key);
        return unexpected(std::move(model).error());
    }
    AgentModelHandle entry = make_agent_entry(std::move(*model));
    state.agent_models.insert(key, entry, agent_model_weight(*entry));
    return entry;
}

StoreResult<AgentReadModel> JsonlSessionRepository::load_agent_model(
    std::string_view workspace_id, std::string_view session_id,
    const SessionProjection& projection) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    if (auto checked = check_session_directory(*directory, session_id); !checked)
        return unexpected(std::move(checked).error());
    const fs::path log = *directory / "agent-messages.jsonl";
    if (!symlink_metadata(log)) return unexpected(corrupt("agent-messages.jsonl is missing"));
    if (auto repaired = repair_log_tail(workspace_id, session_id, log, "agent-messages"); !repaired)
        return unexpected(std::move(repaired).error());
    auto size = detail::file_size(log);
    if (!size) return unexpected(std::move(size).error());

    if (auto manifest = agent_view::read_manifest(*directory / "agent-view");
        manifest && *size >= manifest->checkpoint_agent_bytes) {
        auto restored = [&]() -> StoreResult<AgentReadModel> {
            auto read = agent_view::restore(*directory, projection);
            if (!read) return unexpected(std::move(read).error());
            // The window runs from the last rebase that passes the history gate; the backward scan
            // gives its byte offset, which must name the same event.
            const std::size_t start =
                agent_reducer::active_start_index(read->active_events, projection.revisions);
            support::UniqueFd fd(support::open_retrying(log, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return unexpected(SessionStoreError::io(errno));
            auto offset =
                agent_log::find_active_start(fd.get(), read->agent_bytes, projection.revisions);
            if (!offset) return unexpected(std::move(offset).error());
            AgentReadModel model;
            model.registry = std::move(read->registry);
            model.agent_bytes = read->agent_bytes;
            model.last_sequence = read->last_sequence;
            model.active_start_offset = *offset;
            model.active_start_sequence = read->last_sequence + 1;
            if (*offset < read->agent_bytes) {
                auto line = line_at(fd.get(), *offset);
                if (!line) return unexpected(std::move(line).error());
                auto first = agent_log::parse_event_line(*line, false, 0);
                if (!first) return unexpected(std::move(first).error());
                if (start >= read->active_events.size() ||
                    read->active_events[start].sequence != first->sequence)
                    return unexpected(corrupt("agent active window has no first event"));
                model.active_start_sequence = first->sequence;
            }
            model.active_events.assign(std::make_move_iterator(read->active_events.begin() +
                                                               static_cast<std::ptrdiff_t>(start)),
                                       std::make_move_iterator(read->active_events.end()));
            return model;
        }();
        if (restored) return restored;
        warn("agent checkpoint is unusable; rebuilding from authoritative JSONL", session_id,
             restored.error());
    }
    auto rebuilt = rebuild_agent_model(log, projection);
    if (!rebuilt) return rebuilt;
    write_agent_view(session_id, *directory, *rebuilt, true,
                     "agent read checkpoint will be rebuilt on demand");
    return rebuilt;
}

StoreResult<AgentReadModel> JsonlSessionRepository::rebuild_agent_model(
    const fs::path& log, const SessionProjection& projection) {
    if (auto regular = ensure_regular_file(log); !regular)
        return unexpected(std::move(regular).error());
    if (auto verified = agent_rebase::verify_log_file(log, projection); !verified)
        return unexpected(std::move(verified).error());
    support::UniqueFd fd(support::open_retrying(log, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return unexpected(SessionStoreError::io(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    auto start = agent_log::find_active_start(fd.get(), size, projection.revisions);
    if (!start) return unexpected(std::move(start).error());
    auto prefix = agent_log::replay_prefix(fd.get(), *start);
    if (!prefix) return unexpected(std::move(prefix).error());

    AgentReadModel model;
    model.registry = std::move(prefix->registry);
    model.agent_bytes = size;
    model.active_start_offset = *start;
    model.active_start_sequence = prefix->next_sequence;
    model.last_sequence = prefix->next_sequence - 1;
    if (::lseek(fd.get(), static_cast<off_t>(*start), SEEK_SET) < 0)
        return unexpected(SessionStoreError::io(errno));
    BufferedFile file{std::move(fd)};
    if (auto read = agent_log::replay_events(file, std::nullopt, model.registry,
                                             model.last_sequence, &model.active_events);
        !read)
        return unexpected(std::move(read).error());
    if (auto replayed = agent_reducer::replay_log(model.active_events); !replayed)
        return unexpected(std::move(replayed).error());
    return model;
}

void JsonlSessionRepository::write_agent_view(std::string_view session_id,
                                              const fs::path& directory,
                                              const AgentReadModel& model, bool forced,
                                              std::string_view warning,
                                              std::optional<agent_view::ManifestMemo>* memo) {
    if (auto written = agent_view::write(directory, model, forced, memo); !written)
        warn(warning, session_id, written.error());
}

namespace {

// Whether a window was built for exactly these events and this committed history: the events
// only ever grow at the end with rising sequences, so their count and last sequence name them.
bool window_fits(const agent_reducer::ActiveWindow& window, const AgentReadModel& model,
                 const SessionProjection& projection) {
    if (window.events != model.active_events.size()) return false;
    if (!model.active_events.empty() &&
        window.last_event_sequence.value_or(0) != model.active_events.back().sequence)
        return false;
    return history::committed_history_matches(window.committed, projection);
}

}  // namespace

StoreResult<void> JsonlSessionRepository::check_branch_images(
    std::string_view workspace_id, std::string_view session_id,
    const std::vector<AgentMessage>& messages) {
    for (const AgentMessage& message : messages) {
        const auto* user = std::get_if<M::User>(&message.value);
        if (user == nullptr) continue;
        for (const AgentImage& image : user->images) {
            AgentImage checked = image;
            if (auto read = read_image_asset(workspace_id, session_id, checked); !read)
                return unexpected(std::move(read).error());
        }
    }
    return {};
}

StoreResult<void> JsonlSessionRepository::ensure_agent_window(std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              const SessionProjection& projection,
                                                              AgentModelEntry& entry) {
    const AgentReadModel& model = entry.model;
    if (!entry.window || !window_fits(*entry.window, model, projection)) {
        entry.window.reset();
        auto built = agent_reducer::build_window(
            model.active_events, history::committed_history(projection), model.last_sequence);
        if (!built) return unexpected(std::move(built).error());
        entry.window = std::move(*built);
    }
    return check_branch_images(workspace_id, session_id, entry.window->active.messages);
}

StoreResult<AgentContextView> JsonlSessionRepository::active_agent_messages(
    std::string_view workspace_id, std::string_view session_id, const SessionProjection& projection,
    AgentModelEntry& entry) {
    if (auto window = ensure_agent_window(workspace_id, session_id, projection, entry); !window)
        return unexpected(std::move(window).error());
    AgentContextView view = entry.window->active;
    view.last_sequence = entry.model.last_sequence;
    return view;
}

// ---- Reconciliation

StoreResult<void> JsonlSessionRepository::repair_agent_responses(
    std::string_view workspace_id, std::string_view session_id, const SessionProjection& projection,
    AgentModelEntry& entry) {
    AgentReadModel& model = entry.model;
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    const auto& turns = projection.turns;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        auto expected = implied_agent_message(turns[i]);
        if (!expected) return unexpected(std::move(expected).error());
        if (!*expected) continue;
        const AgentMessage& message = **expected;
        if (auto known = model.registry.messages.find(turns[i].id);
            known != model.registry.messages.end()) {
            if (known->second != message_digest(message))
                return unexpected(corrupt("a committed response conflicts with its agent message"));
            continue;
        }
        for (std::size_t later = i + 1; later < turns.size(); ++later) {
            if (model.registry.messages.contains(turns[later].id))
                return unexpected(
                    corrupt("a committed response is missing before later agent messages"));
        }
        if (auto admitted = admit_agent_message(message); !admitted)
            return unexpected(std::move(admitted).error());
        if (auto counted = check_event_count(model.last_sequence + 1); !counted)
            return unexpected(std::move(counted).error());
        StoredEvent event = StoredEvent::make(model.last_sequence + 1,
                                              std::string(agent_event_type::kMessageAppended),
                                              message.to_json_value());
        AgentIdentityRegistry registry = model.registry;
        if (auto applied = agent_reducer::apply_event(registry, event); !applied)
            return unexpected(std::move(applied).error());
        std::vector<StoredEvent> window = model.active_events;
        window.push_back(event);
        if (auto replayed = agent_reducer::replay_log(window); !replayed)
            return unexpected(std::move(replayed).error());
        const fs::path log = *directory / "agent-messages.jsonl";
        auto size = agent_log::append_lines(log, event);
        if (!size) return unexpected(std::move(size).error());
        model.registry = std::move(registry);
        model.active_events = std::move(window);
        model.last_sequence = event.sequence;
        model.agent_bytes = *size;
        entry.payload_bytes += event.payload.dump().size();
        entry.window.reset();
    }
    write_agent_view(session_id, *directory, model, false,
                     "agent read checkpoint update failed during response reconciliation",
                     &entry.manifest_memo);
    return {};
}

StoreResult<AgentModelHandle> JsonlSessionRepository::reconcile_agent_log(
    std::string_view workspace_id, std::string_view session_id) {
    const Key key{std::string(workspace_id), std::string(session_id)};
    auto reconciled = [&]() -> StoreResult<AgentModelHandle> {
        auto handle = agent_read_model(workspace_id, session_id);
        if (!handle) return handle;
        AgentModelEntry& entry = **handle;
        auto state = session_snapshot(workspace_id, session_id);
        if (!state) return unexpected(std::move(state).error());
        // The history is append-only, so an unchanged last sequence means unchanged turns; and the
        // log's identities only grow, so every committed response is still in it as it was.
        if (entry.reconciled_history == (*state)->last_sequence) return handle;
        entry.reconciled_history.reset();
        if (auto repaired =
                repair_agent_responses(workspace_id, session_id, (*state)->projection, entry);
            !repaired)
            return unexpected(std::move(repaired).error());
        entry.reconciled_history = (*state)->last_sequence;
        return handle;
    }();
    std::lock_guard guard(state_mutex_);
    if (!reconciled) {
        state_.agent_models.remove(key);
        return reconciled;
    }
    state_.agent_models.insert(key, *reconciled, agent_model_weight(**reconciled));
    return reconciled;
}

// ---- The durable append

StoreResult<AgentContextUpdate> JsonlSessionRepository::append_agent_event(
    std::string_view workspace_id, std::string_view session_id, const AgentModelHandle& handle,
    std::string_view type, nlohmann::json payload, bool with_view) {
    const Key key{std::string(workspace_id), std::string(session_id)};
    // The entry is changed in place: a failure takes it out of the cache, so the next call reads
    // the log again.
    auto failed = [&](SessionStoreError error) -> StoreResult<AgentContextUpdate> {
        std::lock_guard guard(state_mutex_);
        state_.agent_models.remove(key);
        return unexpected(std::move(error));
    };
    AgentModelEntry& entry = *handle;
    AgentReadModel& model = entry.model;
    auto state = session_snapshot(workspace_id, session_id);
    if (!state) return failed(std::move(state).error());
    const SessionProjection& projection = (*state)->projection;
    if (auto counted = check_event_count(model.last_sequence + 1); !counted)
        return failed(std::move(counted).error());
    StoredEvent event =
        StoredEvent::make(model.last_sequence + 1, std::string(type), std::move(payload));
    if (auto applied = agent_reducer::apply_event(model.registry, event); !applied)
        return failed(std::move(applied).error());

    bool new_window = false;
    if (event.type == agent_event_type::kContextRebased) {
        nlohmann::json copy = event.payload;
        auto rebase = AgentContextRebasedPayload::from_json_value(std::move(copy));
        if (!rebase) return failed(SessionStoreError::json(rebase.error()));
        new_window = agent_reducer::contains_message_id(*rebase, projection.revisions);
    }
    // A message extends the window the entry keeps; a rebase, or a window built for other events
    // or another committed history, means the whole window is read again.
    const bool extend = event.type == agent_event_type::kMessageAppended && entry.window &&
                        window_fits(*entry.window, model, projection);
    if (new_window) {
        model.active_events.clear();
        entry.payload_bytes = 0;
    }
    model.active_events.push_back(event);
    entry.payload_bytes += event.payload.dump().size();
    model.last_sequence = event.sequence;
    if (extend) {
        if (auto extended = agent_reducer::extend_window(*entry.window, event); !extended)
            return failed(std::move(extended).error());
        if (auto images =
                check_branch_images(workspace_id, session_id, entry.window->active.messages);
            !images)
            return failed(std::move(images).error());
    } else {
        entry.window.reset();
        if (auto window = ensure_agent_window(workspace_id, session_id, projection, entry); !window)
            return failed(std::move(window).error());
    }

    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return failed(std::move(directory).error());
    const fs::path log = *directory / "agent-messages.jsonl";
    auto size = agent_log::append_lines(log, event);
    if (!size) return failed(std::move(size).error());
    // Durable from here: later failures never remove the line.
    if (new_window) {
        model.active_start_offset = model.agent_bytes;
        model.active_start_sequence = event.sequence;
    }
    model.agent_bytes = *size;
    write_agent_view(session_id, *directory, model, false,
                     "agent read checkpoint update failed after durable append",
                     &entry.manifest_memo);
    {
        std::lock_guard guard(state_mutex_);
        state_.agent_models.insert(key, handle, agent_model_weight(entry));
    }
    return AgentContextUpdate{with_view ? entry.window->active : AgentContextView{},
                              {AgentMessageEvent::from(event)}};
}

// ---- Operations

StoreResult<AgentContextView> JsonlSessionRepository::read_agent_messages(
    std::string_view workspace_id, std::string_view session_id) {
    const OperationScope operation;
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto handle = reconcile_agent_log(workspace_id, session_id);
    if (!handle) return unexpected(std::move(handle).error());
    AgentModelEntry& entry = **handle;
    const AgentReadModel* model = &entry.model;
    auto state = session_snapshot(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    const SessionProjection& projection = (*state)->projection;
    for (const StoredMessage& turn : projection.turns) {
        if (turn.role == "user" && !model->registry.messages.contains(turn.id))
            return unexpected(
                corrupt("committed query " + turn.id + " is missing from agent messages"));
    }
    for (const auto& [control_id, identity] : projection.inputs.continuations) {
        if (!model->registry.messages.contains(control_id))
            return unexpected(corrupt("committed continuation " + control_id +
                                      " is missing from agent messages"));
    }
    return active_agent_messages(workspace_id, session_id, projection, entry);
}

StoreResult<AgentContextUpdate> JsonlSessionRepository::append_agent_message(
    std::string_view workspace_id, std::string_view session_id, const AgentMessage& message) {
    return append_message(workspace_id, session_id, message, true);
}

StoreResult<std::vector<AgentMessageEvent>> JsonlSessionRepository::record_agent_message(
    std::string_view workspace_id, std::string_view session_id, const AgentMessage& message) {
    auto appended = append_message(workspace_id, session_id, message, false);
    if (!appended) return unexpected(std::move(appended).error());
    return std::move(appended->events);
}

StoreResult<AgentContextUpdate> JsonlSessionRepository::append_message(
    std::string_view workspace_id, std::string_view session_id, const AgentMessage& message,
    bool with_view) {
    if (std::holds_alternative<M::ContextCheckpoint>(message.value))
        return unexpected(corrupt("context checkpoints may only be written by context.rebased"));
    if (auto admitted = admit_agent_message(message); !admitted)
        return unexpected(std::move(admitted).error());
    const OperationScope operation;
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto handle = reconcile_agent_log(workspace_id, session_id);
    if (!handle) return unexpected(std::move(handle).error());
    AgentModelEntry& entry = **handle;
    const AgentReadModel* model = &entry.model;

    const support::Sha256Digest digest = message_digest(message);
    const auto* tool = std::get_if<M::Tool>(&message.value);
    const auto& identities = tool ? model->registry.tool_results : model->registry.messages;
    const std::string key = tool ? tool->call_id : agent_message_identity_key(message);
    if (auto known = identities.find(key); known != identities.end()) {
        if (known->second != digest)
            return unexpected(
                corrupt("agent message identifier was reused with different content"));
        auto state = session_snapshot(workspace_id, session_id);
        if (!state) return unexpected(std::move(state).error());
        if (!with_view) {
            auto window =
                ensure_agent_window(workspace_id, session_id, (*state)->projection, entry);
            if (!window) return unexpected(std::move(window).error());
            return AgentContextUpdate{};
        }
        auto view = active_agent_messages(workspace_id, session_id, (*state)->projection, entry);
        if (!view) return unexpected(std::move(view).error());
        return AgentContextUpdate{std::move(*view), {}};
    }
    return append_agent_event(workspace_id, session_id, *handle, agent_event_type::kMessageAppended,
                              message.to_json_value(), with_view);
}

StoreResult<AgentProcessPage> JsonlSessionRepository::read_agent_process_page(
    std::string_view workspace_id, std::string_view session_id,
    std::optional<AgentProcessCursor> cursor, std::uint64_t limit) {
    if (limit == 0 || limit > kMaxAgentProcessPageLimit)
        return unexpected(SessionStoreError::of(Kind::AgentProcessPageLimit));
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto handle = reconcile_agent_log(workspace_id, session_id);
    if (!handle) return unexpected(std::move(handle).error());
    const std::uint64_t length = (*handle)->model.agent_bytes;
    AgentProcessCursor at = cursor.value_or(AgentProcessCursor{0, 1});
    if (cursor && (at.offset > length || at.next_sequence == 0))
        return unexpected(corrupt("agent process cursor is invalid"));
    AgentProcessPage page;
    if (at.offset == length) return page;

    auto log = agent_messages_path(workspace_id, session_id);
    if (!log) return unexpected(std::move(log).error());
    support::UniqueFd fd(support::open_retrying(*log, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    if (::lseek(fd.get(), static_cast<off_t>(at.offset), SEEK_SET) < 0)
        return unexpected(SessionStoreError::io(errno));
    BufferedFile file{std::move(fd)};
    std::uint64_t bytes = 0;
    std::string line;
    // A line that would overfill the page is read again as the next page's first.
    while (page.events.size() < limit) {
        line.clear();
        auto read = file.read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) break;
        bytes = saturating_add(bytes, *read);
        if (!page.events.empty() && bytes > kMaxProcessPageBytes) break;
        auto event = agent_log::parse_event_line(line, true, at.next_sequence);
        if (!event) return unexpected(std::move(event).error());
        if (auto checked = agent_rebase::validate_rebase_payload(*event); !checked)
            return unexpected(std::move(checked).error());
        if (auto counted = check_event_count(event->sequence); !counted)
            return unexpected(std::move(counted).error());
        page.events.push_back(AgentMessageEvent::from(*event));
        at.offset += *read;
        at.next_sequence = event->sequence + 1;
    }
    if (at.offset < length) page.next_cursor = at;
    return page;
}

}  // namespace kesto::store
