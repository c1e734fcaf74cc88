#include "kesto-session-store/history.h"

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {
template struct Reading<store::StoredSessionForkOrigin>;
template struct Reading<store::ContinuationCommittedPayload>;
template struct Reading<store::QueryCommittedPayload>;
template struct Reading<store::QueryRevisedPayload>;
template struct Reading<store::ResponseCommittedPayload>;
}  // namespace kesto::protocol::read
