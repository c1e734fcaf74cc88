#pragma once

// The check every agent message passes on its own before the store appends it or accepts it from
// a rebase: identifier forms, no empty message, well-formed parts, size limits. A refused message
// is never written.

#include <cstddef>
#include <string>
#include <string_view>

#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"

namespace kesto::store {

// The compact text of a checkpoint on its own, and of a whole message.
inline constexpr std::size_t kMaxCheckpointBytes = 65536;
inline constexpr std::size_t kMaxAgentMessageBytes = kMaxEventBytes;

// The one text a continuation control may carry, so that every continuation reads the same to
// the model: four lines, each ending in a line feed, the identifiers inserted as they are.
std::string continuation_control_content(std::string_view interrupted_run_id,
                                         std::string_view source_query_message_id);

// Nothing, or the first failure: "invalid session store identifier" for an identifier of the
// wrong form, a corrupt-log error naming what is wrong with the message otherwise, or the size
// error.
support::Expected<void, SessionStoreError> admit_agent_message(const models::AgentMessage& message);

}  // namespace kesto::store
