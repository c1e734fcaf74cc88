// The end of a run: its final answer or runtime notice committed once, closing the active run.
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/repository_detail.h"

namespace kesto::store {

using support::unexpected;
using Kind = SessionStoreError::Kind;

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
