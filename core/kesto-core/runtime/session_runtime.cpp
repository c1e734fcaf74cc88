#include "kesto-core/runtime/session_runtime.h"

#include <utility>

#include "kesto-core/context/context_fitting.h"

namespace kesto::core {

namespace context {

ConversationWindow conversation_window(const store::SessionProjection& session) {
    std::vector<ConversationMessage> messages;
    for (const auto& message : session.turns) {
        const bool kept =
            message.role == "user" || (message.role == "assistant" && message.state == "complete");
        if (kept) messages.push_back({message.id, message.role, message.text});
    }
    return ConversationWindow::create(std::move(messages), false);
}

}  // namespace context

void SessionRuntime::take_agent_view(AgentView view) {
    agent_messages = std::move(view.messages);
    agent_log_count = view.log_count;
    context_revision = view.context_revision.value_or(0);
}

SessionSnapshot SessionRuntime::snapshot(std::string_view session_id) const {
    SessionSnapshot snapshot;
    snapshot.workspace_id = workspace_id;
    snapshot.session_id = std::string(session_id);
    snapshot.active_run_id = active_run_id;
    for (const auto& message : agent_messages) {
        const auto role = message.role();
        if (role == "user" || role == "assistant" || role == "runtimeNotice")
            ++snapshot.restored_turns;
    }
    snapshot.retained_turns = snapshot.restored_turns;
    snapshot.summarized_turns = 0;
    snapshot.estimated_context_tokens = context::approximate_message_tokens(agent_messages);
    snapshot.context_revision = context_revision;
    return snapshot;
}

std::unordered_set<std::string> known_run_ids(const store::SessionProjection& session) {
    std::unordered_set<std::string> ids;
    for (const auto& [run_id, input] : session.inputs.run_inputs) ids.insert(run_id);
    for (const auto& message : session.turns) {
        if (message.run_id) ids.insert(*message.run_id);
    }
    return ids;
}

}  // namespace kesto::core
