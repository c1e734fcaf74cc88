#include "kesto-core/runtime/session_runtime.h"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace kesto::core {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t quarter_up(std::uint64_t bytes) {
    return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

std::uint64_t message_bytes(const models::AgentMessage& message) {
    return std::visit(
        [](const auto& value) -> std::uint64_t {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, models::AgentMessage::ContextCheckpoint>) {
                return value.checkpoint.render_for_model().size();
            } else if constexpr (std::is_same_v<T, models::AgentMessage::User>) {
                return add(value.message_id.size(), value.content.size());
            } else if constexpr (std::is_same_v<T, models::AgentMessage::ContinuationControl>) {
                return add(add(value.control_id.size(), value.interrupted_run_id.size()),
                           add(value.source_query_message_id.size(), value.content.size()));
            } else if constexpr (std::is_same_v<T, models::AgentMessage::Assistant>) {
                std::uint64_t bytes = add(value.message_id.size(), value.content.size());
                for (const auto& call : value.tool_calls) {
                    bytes = add(bytes, add(call.call_id.size(), call.name.size()));
                    bytes = add(bytes, call.arguments.dump().size());
                }
                return bytes;
            } else if constexpr (std::is_same_v<T, models::AgentMessage::RuntimeNotice>) {
                return add(value.message_id.size(), value.content.size());
            } else {
                return add(value.call_id.size(), value.content.size());
            }
        },
        message.value);
}

}  // namespace

namespace context {

std::uint64_t approximate_context_tokens(const std::vector<models::AgentMessage>& messages) {
    std::uint64_t bytes = 0;
    for (const auto& message : messages) bytes = add(bytes, add(message_bytes(message), 32));
    return quarter_up(bytes);
}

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
    snapshot.estimated_context_tokens = context::approximate_context_tokens(agent_messages);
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
