#pragma once

// The agent context that stood just before a query: the session's agent log replayed, keeping
// what the visible history shows and whole tool exchanges only. And the user message that opens
// a run.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kesto-core/core_error.h"
#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/expected.h"

namespace kesto::core::runtime {

// One page of the agent log, and whether more follow.
struct AgentLogPage {
    std::vector<store::AgentMessageEvent> events;
    bool more = false;
};
// Each call answers the next page.
using AgentLogPages = std::function<store::StoreResult<AgentLogPage>()>;

inline constexpr std::uint64_t kAgentLogPageLimit = 512;

support::Expected<std::vector<models::AgentMessage>, CoreError> agent_messages_before(
    const AgentLogPages& pages, std::string_view target_message_id,
    const std::unordered_set<std::string>& visible_ids);

// Role "user", state "complete", response language "en".
store::NewMessage user_message(std::string message_id, std::string run_id, std::string text);
store::NewMessage with_response_language(store::NewMessage message, std::string language);

}  // namespace kesto::core::runtime
