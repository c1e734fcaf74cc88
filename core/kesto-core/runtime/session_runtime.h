#pragma once

// What the runtime keeps of a session opened for agent work: its recent conversation, its agent
// log as last read and the run it is running.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kesto-core/context/conversation_window.h"
#include "kesto-core/core_runtime.h"
#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_projection.h"

namespace kesto::core {

namespace context {

// The user messages and completed assistant messages of a stored session, trimmed.
ConversationWindow conversation_window(const store::SessionProjection& session);

}  // namespace context

// The agent log as the store reports it.
struct AgentView {
    std::vector<models::AgentMessage> messages;
    std::uint64_t log_count = 0;
    std::optional<std::uint64_t> context_revision;
};

struct SessionRuntime {
    std::string workspace_id;
    ConversationWindow window;
    std::vector<models::AgentMessage> agent_messages;
    std::optional<std::string> active_run_id;
    std::unordered_set<std::string> known_run_ids;
    std::uint64_t agent_log_count = 0;
    std::uint64_t context_revision = 0;

    void take_agent_view(AgentView view);
    SessionSnapshot snapshot(std::string_view session_id) const;
};

// The run ids a stored session names: those of its run inputs and of its messages.
std::unordered_set<std::string> known_run_ids(const store::SessionProjection& session);

}  // namespace kesto::core
