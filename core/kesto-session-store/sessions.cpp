// Session lifecycle: creation through the staging folder, listing from the summary read model,
// reading, metadata changes, deletion through the deleting folder, and the pending mutation list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history_view_files.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

namespace fs = std::filesystem;
using support::unexpected;
using Kind = SessionStoreError::Kind;

namespace {

StoreResult<std::string> checked_title(std::string_view title) {
    const std::string_view trimmed = support::trim_unicode_white_space(title);
    if (trimmed.empty() || trimmed.size() > history::kMaxTitleBytes)
        return unexpected(SessionStoreError::corrupt(history::kTitleLength));
    return std::string(trimmed);
}

nlohmann::json optional_time(bool set) {
    if (!set) return nullptr;
    return support::format_rfc3339_utc(detail::now_utc());
}

constexpr std::uint64_t kMaxSummaryBytes = 16777216;

}  // namespace

// ---- The summary read model

StoreResult<void> JsonlSessionRepository::rebuild_view(std::string_view workspace_id,
                                                       std::string_view session_id,
                                                       const SessionState& state,
                                                       std::uint64_t history_bytes) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    return history_view::rebuild(*directory, state.projection, state.last_sequence, history_bytes,
                                 state.event_ids);
}

StoreResult<HistorySummaryView> JsonlSessionRepository::read_summary(std::string_view workspace_id,
                                                                     std::string_view session_id) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    const fs::path path = *directory / "summary.json";
    auto metadata = symlink_metadata(path);
    if (!metadata || metadata->type != FileType::Regular ||
        static_cast<std::uint64_t>(metadata->size) > kMaxSummaryBytes)
        return unexpected(
            SessionStoreError::corrupt("history summary is not a bounded regular file"));
    support::UniqueFd fd(support::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(SessionStoreError::io(errno));
    std::string text(static_cast<std::size_t>(metadata->size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(SessionStoreError::io(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    auto view = protocol::read::from_json_text<HistorySummaryView>(text);
    if (!view) return unexpected(SessionStoreError::json(view.error()));
    if (view->schema_version != kHistoryViewSchemaVersion || view->session.id != session_id ||
        view->history_sequence == 0)
        return unexpected(
            SessionStoreError::corrupt("history summary has an invalid identity or version"));
    std::set<std::string> seen;
    for (const auto& preparation : view->pending_workspace_mutations) {
        if (auto valid = mutation::validate_preparation(preparation); !valid)
            return unexpected(std::move(valid).error());
        if (!seen.insert(preparation.mutation_id).second)
            return unexpected(
                SessionStoreError::corrupt("history summary repeats a pending workspace mutation"));
    }
    return std::move(*view);
}

StoreResult<HistorySummaryView> JsonlSessionRepository::current_summary(
    std::string_view workspace_id, std::string_view session_id) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    if (auto checked = check_session_directory(*directory, session_id); !checked)
        return unexpected(std::move(checked).error());
    const fs::path history = *directory / "history.jsonl";
    if (!detail::exists_following_links(history))
        return unexpected(SessionStoreError::corrupt("history.jsonl is missing"));
    if (auto repaired = repair_log_tail(workspace_id, session_id, history, "history"); !repaired)
        return unexpected(std::move(repaired).error());
    auto size = detail::file_size(history);
    if (!size) return unexpected(std::move(size).error());
    if (auto summary = read_summary(workspace_id, session_id);
        summary && summary->history_bytes == *size)
        return summary;
    auto state = load_projection(workspace_id, session_id, history);
    if (!state) return unexpected(std::move(state).error());
    if (auto written = rebuild_view(workspace_id, session_id, *state, *size); !written)
        return unexpected(std::move(written).error());
    return read_summary(workspace_id, session_id);
}

StoreResult<HistoryViewManifest> JsonlSessionRepository::ensure_view(std::string_view workspace_id,
                                                                     std::string_view session_id) {
    auto summary = current_summary(workspace_id, session_id);
    if (!summary) return unexpected(std::move(summary).error());
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    const fs::path view = *directory / "view";
    if (auto manifest = history_view::read_manifest(view, session_id);
        manifest && manifest->history_sequence == summary->history_sequence &&
        manifest->history_bytes == summary->history_bytes)
        return manifest;
    auto state = load_projection(workspace_id, session_id, *directory / "history.jsonl");
    if (!state) return unexpected(std::move(state).error());
    if (auto written = rebuild_view(workspace_id, session_id, *state, summary->history_bytes);
        !written)
        return unexpected(std::move(written).error());
    return history_view::read_manifest(view, session_id);
}

// ---- Creation

StoreResult<SessionUpdate> JsonlSessionRepository::create(std::string_view workspace_id,
                                                          std::string_view title) {
    auto trimmed = checked_title(title);
    if (!trimmed) return unexpected(std::move(trimmed).error());
    const TitleSource source =
        *trimmed == history::kDefaultTitle ? TitleSource::Placeholder : TitleSource::User;
    const std::string session_id = support::uuid_v4();
    const support::UtcTime created_at = detail::now_utc();

    std::lock_guard guard(state_mutex_);
    auto workspace = open_workspace(state_, workspace_id);
    if (!workspace) return unexpected(std::move(workspace).error());
    const fs::path sessions = *workspace / "sessions";
    const fs::path creating = *workspace / "creating";
    const fs::path final_directory = sessions / session_id;
    const fs::path staging = creating / session_id;
    if (detail::exists_following_links(final_directory))
        return unexpected(SessionStoreError::with_detail(Kind::SessionExists, session_id));
    if (auto prepared = prepare_private_directory(staging); !prepared)
        return unexpected(std::move(prepared).error());
    if (auto synced = sync_path(creating); !synced) return unexpected(std::move(synced).error());

    StoredEvent event = StoredEvent::make(
        1, std::string(history::event_type::kSessionCreated),
        history::session_created_payload(*trimmed, source, std::nullopt, created_at));
    if (auto appended = agent_log::append_lines(staging / "history.jsonl", event); !appended)
        return unexpected(std::move(appended).error());
    {
        support::UniqueFd agent(
            support::open_retrying(staging / "agent-messages.jsonl",
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!agent) return unexpected(SessionStoreError::io(errno));
        if (const int error = support::sync_retrying(agent.get()))
            return unexpected(SessionStoreError::io(error));
    }
    if (auto synced = sync_path(staging); !synced) return unexpected(std::move(synced).error());
    if (auto prepared = prepare_private_directory(staging / "attachments"); !prepared)
        return unexpected(std::move(prepared).error());
    if (auto synced = sync_path(staging); !synced) return unexpected(std::move(synced).error());
    if (::rename(staging.c_str(), final_directory.c_str()) != 0)
        return unexpected(SessionStoreError::io(errno));
    if (auto synced = sync_path(sessions); !synced) return unexpected(std::move(synced).error());
    if (auto synced = sync_path(creating); !synced) return unexpected(std::move(synced).error());

    auto replayed = history::replay_events(workspace_id, session_id, {event});
    if (!replayed) return unexpected(std::move(replayed).error());
    SessionState state{std::move(replayed->projection), {event.event_id}, 1};
    auto size = detail::file_size(final_directory / "history.jsonl");
    if (!size) return unexpected(std::move(size).error());
    if (auto written = rebuild_view(workspace_id, session_id, state, *size); !written)
        warn("new session history read model will be rebuilt on demand", session_id,
             written.error());
    Key key{std::string(workspace_id), session_id};
    state_.projections.insert(key, state, projection_weight(state.projection));
    return SessionUpdate{{history_event_record(workspace_id, session_id, event)},
                         std::move(state.projection)};
}

// ---- Listing

StoreResult<SessionListing> JsonlSessionRepository::list(std::string_view workspace_id) {
    fs::path sessions;
    {
        std::lock_guard guard(state_mutex_);
        auto workspace = open_workspace(state_, workspace_id);
        if (!workspace) return unexpected(std::move(workspace).error());
        sessions = *workspace / "sessions";
    }
    auto names = detail::directory_names(sessions);
    if (!names) return unexpected(std::move(names).error());

    SessionListing listing;
    for (const std::string& name : *names) {
        if (!detail::is_real_directory(sessions / name)) continue;
        if (!support::is_valid_utf8(name) || !is_durable_identifier(name)) continue;
        auto mutex = session_lock(workspace_id, name);
        std::unique_lock held(*mutex, std::try_to_lock);
        auto summary = held.owns_lock() ? current_summary(workspace_id, name)
                                        : read_summary(workspace_id, name);
        std::optional<StoredSessionSummary> listed;
        if (summary && summary->deleted) {
            if (held.owns_lock()) {
                std::lock_guard guard(state_mutex_);
                if (auto removed = remove_session_files(state_, workspace_id, name); !removed)
                    return unexpected(std::move(removed).error());
            }
            continue;
        }
        if (summary && (!held.owns_lock() || !summary->session.active_run_id)) {
            listed = summary->session;
        } else if (summary) {
            auto state = session_state(workspace_id, name);
            if (state)
                listed = StoredSessionSummary::from(state->projection);
            else
                summary = unexpected(std::move(state).error());
        }
        if (!summary) {
            if (!detail::unreadable_kind(summary.error().kind))
                return unexpected(std::move(summary).error());
            listing.unreadable.push_back(name);
            continue;
        }
        listing.sessions.push_back(std::move(*listed));
    }
    std::stable_sort(listing.sessions.begin(), listing.sessions.end(),
                     [](const StoredSessionSummary& a, const StoredSessionSummary& b) {
                         if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
                         return a.created_at > b.created_at;
                     });
    std::sort(listing.unreadable.begin(), listing.unreadable.end());
    return listing;
}

// ---- Reading

StoreResult<SessionProjection> JsonlSessionRepository::read(std::string_view workspace_id,
                                                            std::string_view session_id) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    if (state->projection.deleted) {
        std::lock_guard guard(state_mutex_);
        if (auto removed = remove_session_files(state_, workspace_id, session_id); !removed)
            return unexpected(std::move(removed).error());
        return unexpected(
            SessionStoreError::with_detail(Kind::SessionNotFound, std::string(session_id)));
    }
    return std::move(state->projection);
}

StoreResult<SessionTurnPage> JsonlSessionRepository::read_page(
    std::string_view workspace_id, std::string_view session_id,
    std::optional<std::string_view> before_turn_id, std::uint64_t limit) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    const auto current_view = [&]() -> StoreResult<HistoryViewManifest> {
        if (auto opened = open_workspace(state_, workspace_id); !opened)
            return unexpected(std::move(opened).error());
        return ensure_view(workspace_id, session_id);
    };
    auto manifest = current_view();
    if (!manifest) return unexpected(std::move(manifest).error());
    if (manifest->session.active_run_id) {
        // The first load in this process closes a run an earlier process left active.
        if (auto state = session_state_locked(state_, workspace_id, session_id); !state)
            return unexpected(std::move(state).error());
        manifest = current_view();
        if (!manifest) return unexpected(std::move(manifest).error());
    }
    if (manifest->deleted) {
        if (auto removed = remove_session_files(state_, workspace_id, session_id); !removed)
            return unexpected(std::move(removed).error());
        return unexpected(
            SessionStoreError::with_detail(Kind::SessionNotFound, std::string(session_id)));
    }
    auto view = view_directory_path(workspace_id, session_id);
    if (!view) return unexpected(std::move(view).error());
    auto window = history_view::read_turn_page(*view, *manifest, before_turn_id, limit);
    if (!window && window.error().kind != Kind::TurnPageLimit &&
        window.error().kind != Kind::TurnPageCursor) {
        // A damaged view: dropping the summary makes the next check rebuild it from the log, and
        // dropping its files keeps the rebuild from reusing a damaged one under its old name.
        if (auto dropped = history_view::discard(view->parent_path()); !dropped)
            return unexpected(std::move(dropped).error());
        manifest = current_view();
        if (!manifest) return unexpected(std::move(manifest).error());
        window = history_view::read_turn_page(*view, *manifest, before_turn_id, limit);
    }
    if (!window) return unexpected(std::move(window).error());
    SessionTurnPage page;
    SessionProjection& p = page.projection;
    const StoredSessionSummary& s = manifest->session;
    p.id = s.id;
    p.workspace_id = std::string(workspace_id);
    p.title.text = s.title;
    p.title.source = history::parse_title_source(manifest->title_source).value_or(p.title.source);
    p.title.source_message = manifest->title_based_on_message_id;
    p.created_at = s.created_at;
    p.updated_at = s.updated_at;
    p.pinned_at = s.pinned_at;
    p.archived_at = s.archived_at;
    p.active_run_id = s.active_run_id;
    p.state = s.state;
    p.lineage = s.lineage;
    p.deleted = manifest->deleted;
    p.turns = std::move(window->turns);
    page.has_earlier_turns = window->has_earlier_turns;
    return page;
}

// ---- Metadata

StoreResult<SessionUpdate> JsonlSessionRepository::rename(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          std::string_view title) {
    auto trimmed = checked_title(title);
    if (!trimmed) return unexpected(std::move(trimmed).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    nlohmann::json payload = {
        {"operation", "rename"}, {"title", *trimmed}, {"titleSource", "user"}};
    return append_history_event(workspace_id, session_id,
                                history::event_type::kSessionMetadataUpdated, std::move(payload));
}

StoreResult<SessionUpdate> JsonlSessionRepository::set_pinned(std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              bool pinned) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    nlohmann::json payload = {{"operation", "setPinned"}, {"pinnedAt", optional_time(pinned)}};
    return append_history_event(workspace_id, session_id,
                                history::event_type::kSessionMetadataUpdated, std::move(payload));
}

StoreResult<SessionUpdate> JsonlSessionRepository::set_archived(std::string_view workspace_id,
                                                                std::string_view session_id,
                                                                bool archived) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    if (archived && state->projection.active_run_id)
        return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    nlohmann::json payload = {{"archivedAt", optional_time(archived)},
                              {"operation", "setArchived"}};
    return append_history_event(workspace_id, session_id,
                                history::event_type::kSessionMetadataUpdated, std::move(payload));
}

StoreResult<std::optional<SessionUpdate>> JsonlSessionRepository::rename_generated_title(
    std::string_view workspace_id, std::string_view session_id,
    std::string_view based_on_message_id, std::string_view title) {
    if (auto valid = is_durable_identifier(based_on_message_id); !valid)
        return unexpected(std::move(valid).error());
    auto trimmed = checked_title(title);
    if (!trimmed) return unexpected(std::move(trimmed).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    const auto& projection = state->projection;
    auto first_user = std::find_if(projection.turns.begin(), projection.turns.end(),
                                   [](const StoredMessage& turn) { return turn.role == "user"; });
    if (projection.title.source != TitleSource::Fallback ||
        projection.title.source_message != based_on_message_id ||
        first_user == projection.turns.end() || first_user->id != based_on_message_id)
        return std::optional<SessionUpdate>();
    nlohmann::json payload = {{"basedOnMessageId", std::string(based_on_message_id)},
                              {"operation", "rename"},
                              {"title", *trimmed},
                              {"titleSource", "generated"}};
    auto update = append_history_event(
        workspace_id, session_id, history::event_type::kSessionMetadataUpdated, std::move(payload));
    if (!update) return unexpected(std::move(update).error());
    return std::optional<SessionUpdate>(std::move(*update));
}

// ---- Deletion

StoreResult<SessionDeletion> JsonlSessionRepository::delete_session(std::string_view workspace_id,
                                                                    std::string_view session_id) {
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    if (auto opened = open_workspace(state_, workspace_id); !opened)
        return unexpected(std::move(opened).error());
    return delete_session_locked(state_, workspace_id, session_id);
}

StoreResult<SessionDeletion> JsonlSessionRepository::delete_session_locked(
    State& state, std::string_view workspace_id, std::string_view session_id) {
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    if (auto checked = check_session_directory(*directory, session_id); !checked)
        return unexpected(std::move(checked).error());
    const auto synthetic = [&] {
        return history_event_record(
            workspace_id, session_id,
            StoredEvent::make(1, std::string(history::event_type::kSessionDeleted),
                              nlohmann::json::object()));
    };
    std::optional<SessionHistoryEvent> record;
    auto loaded = session_state_locked(state, workspace_id, session_id);
    if (!loaded) {
        if (!detail::unreadable_kind(loaded.error().kind))
            return unexpected(std::move(loaded).error());
        record = synthetic();
    } else if (loaded->projection.active_run_id) {
        return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    } else if (loaded->projection.deleted) {
        record = synthetic();
    } else {
        if (loaded->last_sequence >= kMaxLogEvents)
            return unexpected(SessionStoreError::limit_exhausted(storage_limit::kEventCount));
        StoredEvent event = StoredEvent::make(loaded->last_sequence + 1,
                                              std::string(history::event_type::kSessionDeleted),
                                              nlohmann::json::object());
        SessionProjection copy = loaded->projection;
        if (auto applied = history::apply_event(copy, event); !applied)
            return unexpected(std::move(applied).error());
        if (auto appended = agent_log::append_lines(*directory / "history.jsonl", event);
            !appended) {
            state.projections.remove({std::string(workspace_id), std::string(session_id)});
            state.identity_indexes.erase(std::string(workspace_id));
            return unexpected(std::move(appended).error());
        }
        record = history_event_record(workspace_id, session_id, event);
    }
    if (auto removed = remove_session_files(state, workspace_id, session_id); !removed)
        return unexpected(std::move(removed).error());
    return SessionDeletion{std::string(session_id), {std::move(*record)}};
}

StoreResult<void> JsonlSessionRepository::remove_session_files(State& state,
                                                               std::string_view workspace_id,
                                                               std::string_view session_id) {
    auto workspace = workspace_directory_path(workspace_id);
    if (!workspace) return unexpected(std::move(workspace).error());
    auto directory = session_directory_path(workspace_id, session_id);
    if (!directory) return unexpected(std::move(directory).error());
    const fs::path sessions = *workspace / "sessions";
    const fs::path deleting = *workspace / "deleting";
    const fs::path quarantine = *workspace / "quarantine";
    const std::string id(session_id);

    const auto move_out = [&](const fs::path& source, const fs::path& parent,
                              const std::string& prefix,
                              std::string_view warning) -> StoreResult<void> {
        const fs::path target = deleting / (prefix + id + "-" + support::uuid_v4());
        if (::rename(source.c_str(), target.c_str()) != 0)
            return unexpected(SessionStoreError::io(errno));
        if (auto synced = sync_path(parent); !synced) return synced;
        if (auto synced = sync_path(deleting); !synced) return synced;
        std::error_code error;
        fs::remove_all(target, error);
        if (error) {
            warn(warning, session_id, SessionStoreError::io(error.value()));
            return {};
        }
        return sync_path(deleting);
    };

    const fs::path quarantined = quarantine / id;
    if (detail::exists_following_links(quarantined)) {
        if (auto real = check_real_directory(quarantined, "quarantine session"); !real) return real;
        if (auto moved = move_out(quarantined, quarantine, "quarantine-",
                                  "durably deleted quarantine is awaiting physical cleanup");
            !moved)
            return moved;
    }
    if (detail::exists_following_links(*directory)) {
        if (auto checked = check_session_directory(*directory, session_id); !checked)
            return checked;
        if (auto moved = move_out(*directory, sessions, "session-",
                                  "durably deleted session is awaiting physical cleanup");
            !moved)
            return moved;
    }
    const Key key{std::string(workspace_id), id};
    state.projections.remove(key);
    state.agent_models.remove(key);
    state.loaded.erase(key);
    state.identity_indexes.erase(std::string(workspace_id));
    {
        std::lock_guard registry(subagent_mutex_);
        subagents_.remove_session(workspace_id, session_id);
    }
    return {};
}

StoreResult<std::vector<SessionDeletion>> JsonlSessionRepository::clear(
    std::string_view workspace_id) {
    fs::path sessions;
    {
        std::lock_guard guard(state_mutex_);
        auto workspace = open_workspace(state_, workspace_id);
        if (!workspace) return unexpected(std::move(workspace).error());
        sessions = *workspace / "sessions";
    }
    auto names = detail::directory_names(sessions);
    if (!names) return unexpected(std::move(names).error());
    std::vector<std::string> ids;
    for (const std::string& name : *names) {
        if (!detail::is_real_directory(sessions / name)) continue;
        if (!support::is_valid_utf8(name) || !is_durable_identifier(name))
            return unexpected(SessionStoreError::invalid_identifier());
        ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<SessionDeletion> deletions;
    for (const std::string& id : ids) {
        auto mutex = session_lock(workspace_id, id);
        std::lock_guard held(*mutex);
        std::lock_guard guard(state_mutex_);
        auto deleted = delete_session_locked(state_, workspace_id, id);
        if (!deleted) return unexpected(std::move(deleted).error());
        deletions.push_back(std::move(*deleted));
    }
    return deletions;
}

// ---- Pending workspace mutations

// A stray folder or one damaged session must not keep a whole workspace from opening: such
// sessions are skipped with a warning, as the listing skips them.
StoreResult<std::vector<PendingWorkspaceMutation>>
JsonlSessionRepository::pending_workspace_mutations(std::string_view workspace_id) {
    fs::path sessions;
    {
        std::lock_guard guard(state_mutex_);
        auto workspace = open_workspace(state_, workspace_id);
        if (!workspace) return unexpected(std::move(workspace).error());
        sessions = *workspace / "sessions";
    }
    auto names = detail::directory_names(sessions);
    if (!names) return unexpected(std::move(names).error());
    std::vector<std::string> ids;
    for (const std::string& name : *names) {
        if (!detail::is_real_directory(sessions / name)) continue;
        if (!support::is_valid_utf8(name) || !is_durable_identifier(name)) {
            warn("session folder with an invalid name skipped", name,
                 SessionStoreError::invalid_identifier());
            continue;
        }
        ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<PendingWorkspaceMutation> pending;
    for (const std::string& id : ids) {
        auto mutex = session_lock(workspace_id, id);
        std::unique_lock held(*mutex);
        auto summary = current_summary(workspace_id, id);
        held.unlock();
        if (!summary) {
            if (!detail::unreadable_kind(summary.error().kind))
                return unexpected(std::move(summary).error());
            warn("unreadable session skipped while listing pending workspace mutations", id,
                 summary.error());
            continue;
        }
        for (auto& preparation : summary->pending_workspace_mutations)
            pending.push_back({std::string(workspace_id), id, std::move(preparation)});
    }
    return pending;
}

}  // namespace kesto::store
