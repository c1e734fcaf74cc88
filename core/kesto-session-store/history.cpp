#include "kesto-session-store/history.h"

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {
template struct Reading<store::StoredSessionForkOrigin>;
template struct Reading<store::ContinuationCommittedPayload>;
template struct Reading<store::QueryCommittedPayload>;
template struct Reading<store::QueryRevisedPayload>;
template struct Reading<store::ResponseCommittedPayload>;
}  // namespace kesto::protocol::read

namespace kesto::store::history {

support::Expected<void, SessionStoreError> validate_fork_origin(
    const StoredSessionForkOrigin& origin) {
    const SessionLineage& l = origin.lineage;
    if (!protocol::is_valid_durable_identifier(origin.request_id) ||
        !protocol::is_valid_durable_identifier(l.root_session_id) ||
        !protocol::is_valid_durable_identifier(l.parent_session_id) ||
        !protocol::is_valid_message_identifier(l.forked_from_turn_id) || l.depth < 1 ||
        l.depth > kMaxForkDepth) {
        return support::unexpected(SessionStoreError::corrupt(kForkOriginInvalid));
    }
    return {};
}

}  // namespace kesto::store::history
