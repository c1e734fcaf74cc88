// The inputs that open a run (a query, a revised query, a continuation), committed once per
// workspace-wide identity and only after their intent is in the agent log, and the answer that
// closes the run.
#include <algorithm>

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history_view_files.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"
#include "kesto-support/uuid.h"

namespace kesto::store {

using support::unexpected;
using Kind = SessionStoreError::Kind;
namespace fs = std::filesystem;

namespace {

QueryCommitIdentity query_identity(const NewMessage& message, std::string_view run_id,
                                   std::optional<std::string> revision_target) {
    QueryCommitIdentity identity;
    identity.run_id = std::string(run_id);
    identity.text = message.text;
    identity.context = message.context;
    identity.images = message.images;
    identity.revision_target = std::move(revision_target);
    identity.response_language = message.response_language;
    identity.workspace_write_enabled = message.workspace_write_enabled;
    return identity;
}

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

}  // namespace

// Enters a committed input in the workspace's identity index; an index that cannot take it is
// dropped and rebuilt from the histories on its next use.
void JsonlSessionRepository::record_input_owner(State& state, std::string_view workspace_id,
                                                std::string_view session_id,
                                                std::string_view message_id,
                                                const QueryCommitIdentity& identity) {
    auto index = ensure_identity_index(state, workspace_id, session_id);
    if (!index) return;
    if (!identity::check_run_input_ownership(**index, session_id, message_id, identity))
        state.identity_indexes.erase(std::string(workspace_id));
}

// The index is read from every session's identities file, each view brought up to date with its
// log first; a session cached in memory gives its inputs directly. Another thread's session is
// brought up to date only under its own mutex (taken without waiting: the state mutex is held);
// while that thread works in it, its view is read as it stands. A folder whose name no session
// can have is passed over, as the listing passes it over, so one stray folder does not stop
// every run of the workspace.
StoreResult<WorkspaceIdentityIndex*> JsonlSessionRepository::ensure_identity_index(
    State& state, std::string_view workspace_id, std::string_view held_session) {
    if (auto found = state.identity_indexes.find(workspace_id);
        found != state.identity_indexes.end())
        return &found->second;
    auto workspace = open_workspace(state, workspace_id);
    if (!workspace) return unexpected(std::move(workspace).error());
    const fs::path sessions = *workspace / "sessions";
    auto names = detail::directory_names(sessions);
    if (!names) return unexpected(std::move(names).error());
    std::sort(names->begin(), names->end());
    WorkspaceIdentityIndex index;
    for (const std::string& name : *names) {
        if (!detail::is_real_directory(sessions / name)) continue;
        if (!is_durable_identifier(name)) {
            warn("session folder with an invalid name was passed over", name,
                 SessionStoreError::invalid_identifier());
            continue;
        }
        std::vector<HistoryIdentityRecord> records;
        if (auto cached = state.projections.lookup(Key{std::string(workspace_id), name})) {
            const SessionProjection& projection = (*cached)->projection;
            if (projection.deleted) continue;
            for (const auto& [id, identity] : projection.inputs.queries)
                records.push_back(HistoryIdentityRecord{id, QueryRunInput{identity}});
            for (const auto& [id, identity] : projection.inputs.continuations)
                records.push_back(HistoryIdentityRecord{id, ContinuationRunInput{identity}});
            std::sort(records.begin(), records.end(),
                      [](const auto& a, const auto& b) { return a.input_id < b.input_id; });
        } else {
            std::shared_ptr<std::mutex> mutex;
            std::unique_lock<std::mutex> held;
            if (name != held_session) {
                mutex = session_lock(workspace_id, name);
                held = std::unique_lock(*mutex, std::try_to_lock);
            }
            if (auto opened = open_workspace(state, workspace_id); !opened)
                return unexpected(std::move(opened).error());
            const bool owned = name == held_session || held.owns_lock();
            const fs::path view = sessions / name / "view";
            auto manifest =
                owned ? ensure_view(workspace_id, name) : history_view::read_manifest(view, name);
            if (!manifest) return unexpected(std::move(manifest).error());
            if (manifest->deleted) continue;
            auto read = history_view::read_identities(view, *manifest);
            if (!read && owned) {
                // A damaged identities file is rewritten from the log, not trusted or skipped.
                if (auto dropped = history_view::discard(sessions / name); !dropped)
                    return unexpected(std::move(dropped).error());
                manifest = ensure_view(workspace_id, name);
                if (!manifest) return unexpected(std::move(manifest).error());
                read = history_view::read_identities(view, *manifest);
            }
            if (!read) return unexpected(std::move(read).error());
            records = std::move(*read);
        }
        for (const HistoryIdentityRecord& record : records) {
            support::Expected<void, SessionStoreError> entered{};
            if (const auto* query = std::get_if<QueryRunInput>(&record.identity)) {
                if (query->identity.inherited) continue;
                entered = identity::check_run_input_ownership(index, name, record.input_id,
                                                              query->identity);
            } else {
                const auto& continuation = std::get<ContinuationRunInput>(record.identity);
                if (continuation.identity.inherited) continue;
                entered = identity::check_continuation_ownership(index, name, record.input_id,
                                                                 continuation.identity);
            }
            if (!entered) return unexpected(std::move(entered).error());
        }
    }
    auto [at, inserted] =
        state.identity_indexes.emplace(std::string(workspace_id), std::move(index));
    return &at->second;
}

StoreResult<void> JsonlSessionRepository::check_input_intent(
    State& state, std::string_view workspace_id, std::string_view session_id,
    const SessionProjection& projection, std::string_view input_id, bool revision) {
    auto model = agent_read_model_locked(state, workspace_id, session_id);
    if (!model) return unexpected(std::move(model).error());
    const AgentIdentityRegistry& r = (*model)->model.registry;
    const auto& intents = revision ? r.query_rebase_sequences : r.user_sequences;
    const auto intent = intents.find(std::string(input_id));
    if (intent == intents.end())
        return unexpected(corrupt("history query commit has no matching prior agent intent"));
    std::uint64_t latest = 0;
    const auto consider = [&](const std::string& id) {
        if (auto at = r.user_sequences.find(id); at != r.user_sequences.end())
            latest = std::max(latest, at->second);
        if (auto at = r.query_rebase_sequences.find(id); at != r.query_rebase_sequences.end())
            latest = std::max(latest, at->second);
    };
    for (const auto& entry : projection.inputs.queries) consider(entry.first);
    for (const auto& entry : projection.inputs.continuations) consider(entry.first);
    if (intent->second < latest)
        return unexpected(
            corrupt("agent query intent was superseded by a later durable history commit"));
    return {};
}

StoreResult<SessionUpdate> JsonlSessionRepository::commit_run_input(State& state,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    std::string_view type,
                                                                    nlohmann::json payload) {
    const Key key{std::string(workspace_id), std::string(session_id)};
    auto loaded = session_state_locked(state, workspace_id, session_id);
    if (!loaded) return unexpected(std::move(loaded).error());
    auto event =
        append_history_event_durably(workspace_id, session_id, type, std::move(payload), *loaded);
    if (!event) {
        state.projections.remove(key);
        state.identity_indexes.erase(std::string(workspace_id));
        return unexpected(std::move(event).error());
    }
    state.projections.insert(key, *loaded, projection_weight(loaded->projection));
    return SessionUpdate{{history_event_record(workspace_id, session_id, *event)},
                         std::move(loaded->projection)};
}

StoreResult<SessionUpdate> JsonlSessionRepository::start_run(std::string_view workspace_id,
                                                             std::string_view session_id,
                                                             std::string_view run_id,
                                                             NewMessage message) {
    if (!protocol::is_valid_run_identifier(run_id) ||
        !protocol::is_valid_durable_identifier(message.id))
        return unexpected(SessionStoreError::invalid_identifier());
    if (auto valid = history::validate_query_message(message, run_id); !valid)
        return unexpected(std::move(valid).error());
    const QueryCommitIdentity identity = query_identity(message, run_id, std::nullopt);

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    auto loaded = session_state_locked(state_, workspace_id, session_id);
    if (!loaded) return unexpected(std::move(loaded).error());
    const SessionProjection& projection = loaded->projection;
    auto index = ensure_identity_index(state_, workspace_id, session_id);
    if (!index) return unexpected(std::move(index).error());
    if (auto owned = (*index)->query_messages.find(message.id);
        owned != (*index)->query_messages.end()) {
        if (owned->second.session_id == session_id && owned->second.identity.same_as(identity))
            return SessionUpdate::unchanged(projection);
        return unexpected(
            corrupt("query message identifier was reused with different ownership or content"));
    }
    if ((*index)->runs.contains(std::string(run_id)))
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    if (projection.active_run_id)
        return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    if (auto intent =
            check_input_intent(state_, workspace_id, session_id, projection, message.id, false);
        !intent)
        return unexpected(std::move(intent).error());

    QueryCommittedPayload payload;
    payload.run_id = std::string(run_id);
    payload.response_language = message.response_language;
    if (projection.turns.empty() && projection.title.source == TitleSource::Placeholder)
        payload.fallback_title = history::fallback_title(message.text);
    const std::string message_id = message.id;
    payload.message = std::move(message).into_stored(detail::now_utc());
    auto update =
        commit_run_input(state_, workspace_id, session_id, history::event_type::kQueryCommitted,
                         protocol::write::to_value(payload));
    if (update) record_input_owner(state_, workspace_id, session_id, message_id, identity);
    return update;
}

StoreResult<SessionUpdate> JsonlSessionRepository::start_revised_run(
    std::string_view workspace_id, std::string_view session_id, std::string_view target_message_id,
    std::string_view run_id, NewMessage message) {
    if (!protocol::is_valid_durable_identifier(target_message_id) ||
        !protocol::is_valid_run_identifier(run_id) ||
        !protocol::is_valid_durable_identifier(message.id))
        return unexpected(SessionStoreError::invalid_identifier());

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    auto loaded = session_state_locked(state_, workspace_id, session_id);
    if (!loaded) return unexpected(std::move(loaded).error());
    const SessionProjection& projection = loaded->projection;
    const auto target = projection.inputs.queries.find(std::string(target_message_id));
    if (target == projection.inputs.queries.end())
        return unexpected(
            SessionStoreError::with_detail(Kind::MessageNotFound, std::string(target_message_id)));
    // A revision keeps its target's context and images whatever the caller sent.
    message.context = target->second.context;
    message.images = target->second.images;
    if (auto valid = history::validate_query_message(message, run_id); !valid)
        return unexpected(std::move(valid).error());
    const QueryCommitIdentity identity =
        query_identity(message, run_id, std::string(target_message_id));
    auto index = ensure_identity_index(state_, workspace_id, session_id);
    if (!index) return unexpected(std::move(index).error());
    if (auto owned = (*index)->query_messages.find(message.id);
        owned != (*index)->query_messages.end()) {
        if (owned->second.session_id == session_id && owned->second.identity.same_as(identity))
            return SessionUpdate::unchanged(projection);
        return unexpected(
            corrupt("query message identifier was reused with different ownership or content"));
    }
    if ((*index)->runs.contains(std::string(run_id)))
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    if (projection.active_run_id)
        return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    if (auto intent =
            check_input_intent(state_, workspace_id, session_id, projection, message.id, true);
        !intent)
        return unexpected(std::move(intent).error());

    const auto& turns = projection.turns;
    const auto at = std::find_if(turns.begin(), turns.end(), [&](const StoredMessage& turn) {
        return turn.id == target_message_id;
    });
    if (at == turns.end())
        return unexpected(
            SessionStoreError::with_detail(Kind::MessageNotFound, std::string(target_message_id)));
    const bool reused = std::any_of(turns.begin(), turns.end(), [&](const StoredMessage& turn) {
        return turn.id == message.id || turn.run_id == run_id;
    });
    if (at->role != "user" || message.id == target_message_id || reused)
        return unexpected(SessionStoreError::of(Kind::RevisionTargetNotVisible));
    const auto i = static_cast<std::size_t>(at - turns.begin());

    QueryRevisedPayload payload;
    payload.revision_id = support::uuid_v4();
    payload.target_message_id = std::string(target_message_id);
    if (i > 0) payload.base_message_id = turns[i - 1].id;
    payload.run_id = std::string(run_id);
    payload.response_language = message.response_language;
    payload.superseded_message_count = turns.size() - i;
    payload.superseded_through_message_id = turns.back().id;
    payload.superseded_message_id_digest = superseded_message_id_digest(
        std::vector<StoredMessage>(turns.begin() + static_cast<std::ptrdiff_t>(i), turns.end()));
    const auto first_user = std::find_if(
        turns.begin(), turns.end(), [](const StoredMessage& turn) { return turn.role == "user"; });
    if (projection.title.source != TitleSource::User && first_user == at)
        payload.fallback_title = history::fallback_title(message.text);
    const std::string message_id = message.id;
    payload.replacement = std::move(message).into_stored(detail::now_utc());
    auto update =
        commit_run_input(state_, workspace_id, session_id, history::event_type::kQueryRevised,
                         protocol::write::to_value(payload));
    if (update) record_input_owner(state_, workspace_id, session_id, message_id, identity);
    return update;
}

StoreResult<SessionUpdate> JsonlSessionRepository::start_continuation(
    std::string_view workspace_id, std::string_view session_id, std::string_view control_id,
    ContinuationCommitIdentity identity) {
    if (!protocol::is_valid_durable_identifier(control_id))
        return unexpected(SessionStoreError::invalid_identifier());
    if (auto valid = identity.validate(); !valid) return unexpected(std::move(valid).error());
    if (identity.inherited)
        return unexpected(corrupt("a new continuation submission cannot be inherited"));

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    std::lock_guard guard(state_mutex_);
    auto loaded = session_state_locked(state_, workspace_id, session_id);
    if (!loaded) return unexpected(std::move(loaded).error());
    const SessionProjection& projection = loaded->projection;
    auto index = ensure_identity_index(state_, workspace_id, session_id);
    if (!index) return unexpected(std::move(index).error());
    if (auto owned = (*index)->continuation_controls.find(std::string(control_id));
        owned != (*index)->continuation_controls.end()) {
        if (owned->second.session_id == session_id && owned->second.identity == identity)
            return SessionUpdate::unchanged(projection);
        return unexpected(corrupt(
            "continuation control identifier was reused with different ownership or content"));
    }
    if ((*index)->runs.contains(identity.run_id))
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    if (projection.active_run_id)
        return unexpected(SessionStoreError::of(Kind::SessionHasActiveRun));
    if (auto intent =
            check_input_intent(state_, workspace_id, session_id, projection, control_id, false);
        !intent)
        return unexpected(std::move(intent).error());

    ContinuationCommittedPayload payload{std::string(control_id), identity};
    auto update = commit_run_input(state_, workspace_id, session_id,
                                   history::event_type::kContinuationCommitted,
                                   protocol::write::to_value(payload));
    if (!update) return update;
    if (auto index_now = ensure_identity_index(state_, workspace_id, session_id); index_now) {
        if (auto entered = identity::check_continuation_ownership(**index_now, session_id,
                                                                  control_id, identity);
            !entered)
            state_.identity_indexes.erase(std::string(workspace_id));
    }
    return update;
}

StoreResult<SessionUpdate> JsonlSessionRepository::finish_run(std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              std::string_view run_id,
                                                              std::string_view terminal,
                                                              std::optional<NewMessage> answer) {
    if (!protocol::is_valid_run_identifier(run_id))
        return unexpected(SessionStoreError::invalid_identifier());
    if (auto valid = validate_run_terminal(terminal); !valid)
        return unexpected(std::move(valid).error());
    if (!answer)
        return unexpected(
            SessionStoreError::corrupt("every run terminal requires a visible response"));
    if (!answer->id.starts_with("m:") || !protocol::is_valid_message_identifier(answer->id))
        return unexpected(SessionStoreError::invalid_identifier());
    ResponseCommittedPayload payload{std::string(run_id), std::string(terminal),
                                     std::move(*answer).into_stored(detail::now_utc())};
    if (auto valid = history::validate_committed_response(payload.assistant, run_id, terminal);
        !valid)
        return unexpected(std::move(valid).error());

    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    const SessionProjection& projection = state->projection;
    payload.assistant.context = review::run_context(projection.inputs, run_id);
    auto digest = answer_commit_digest(payload.assistant, run_id, terminal);
    if (!digest) return unexpected(std::move(digest).error());
    if (auto finished = projection.run_terminals.find(std::string(run_id));
        finished != projection.run_terminals.end()) {
        if (finished->second == *digest) return SessionUpdate::unchanged(projection);
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    }
    if (projection.active_run_id != run_id)
        return unexpected(SessionStoreError::of(Kind::RunMismatch));
    return append_history_event(workspace_id, session_id, history::event_type::kResponseCommitted,
                                protocol::write::to_value(payload));
}

}  // namespace kesto::store
