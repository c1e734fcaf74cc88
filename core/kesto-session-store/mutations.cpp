// The durable audit of workspace mutations: each step is one history event appended under the
// session's lock; the projection decides whether the step fits the run and its preparation.
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"

namespace kesto::store {

using support::unexpected;

namespace {

StoreResult<SessionEvent> first_event(StoreResult<SessionUpdate> update, std::string_view missing) {
    if (!update) return unexpected(std::move(update).error());
    if (update->events.empty()) return unexpected(SessionStoreError::corrupt(missing));
    return std::move(update->events.front());
}

}  // namespace

StoreResult<SessionEvent> JsonlSessionRepository::prepare_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id,
    const WorkspaceMutationPreparation& preparation) {
    if (auto valid = mutation::validate_preparation(preparation); !valid)
        return unexpected(std::move(valid).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    return first_event(
        append_history_event(workspace_id, session_id, history::event_type::kMutationPrepared,
                             protocol::write::to_value(preparation)),
        "mutation preparation did not produce an event");
}

StoreResult<SessionEvent> JsonlSessionRepository::commit_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
    WorkspaceMutationCommitSource source) {
    if (auto valid = is_durable_identifier(mutation_id); !valid)
        return unexpected(std::move(valid).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    auto state = session_state(workspace_id, session_id);
    if (!state) return unexpected(std::move(state).error());
    if (!state->projection.pending_workspace_mutations.contains(std::string(mutation_id)))
        return unexpected(
            SessionStoreError::corrupt("workspace mutation preparation was not found"));
    WorkspaceMutationCommittedPayload payload;
    payload.mutation_id = std::string(mutation_id);
    payload.source = source;
    return first_event(
        append_history_event(workspace_id, session_id, history::event_type::kMutationCommitted,
                             protocol::write::to_value(payload)),
        "mutation commit did not produce an event");
}

StoreResult<SessionEvent> JsonlSessionRepository::fail_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
    bool recovered) {
    if (auto valid = is_durable_identifier(mutation_id); !valid)
        return unexpected(std::move(valid).error());
    auto mutex = session_lock(workspace_id, session_id);
    std::lock_guard held(*mutex);
    WorkspaceMutationFailedPayload payload;
    payload.mutation_id = std::string(mutation_id);
    payload.recovered = recovered;
    return first_event(
        append_history_event(workspace_id, session_id, history::event_type::kMutationFailed,
                             protocol::write::to_value(payload)),
        "mutation failure did not produce an event");
}

}  // namespace kesto::store
