#include "kesto-core/runtime/agent_messages_before.h"

#include <optional>
#include <utility>
#include <variant>

namespace kesto::core::runtime {

namespace {

using models::AgentMessage;

support::Unexpected<CoreError> store_error(store::SessionStoreError error) {
    return support::unexpected(CoreError::from_store(std::move(error)));
}

support::Unexpected<CoreError> corrupt(std::string_view detail) {
    return store_error(store::SessionStoreError::corrupt(detail));
}

// A tool-requesting assistant message and the results received for it so far, in call order.
struct PendingGroup {
    AgentMessage assistant;
    std::vector<std::string> call_ids;
    std::vector<AgentMessage> results;
    bool broken = false;
};

// The id a visible message is known by; none for tool exchanges and checkpoints.
std::optional<std::string> history_id(const AgentMessage& message) {
    if (const auto* user = std::get_if<AgentMessage::User>(&message.value)) return user->message_id;
    if (const auto* control = std::get_if<AgentMessage::ContinuationControl>(&message.value))
        return control->control_id;
    if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value))
        return assistant->message_id;
    if (const auto* notice = std::get_if<AgentMessage::RuntimeNotice>(&message.value))
        return notice->message_id;
    return std::nullopt;
}

bool opens_query(const AgentMessage& message) {
    return std::holds_alternative<AgentMessage::User>(message.value) ||
           std::holds_alternative<AgentMessage::ContinuationControl>(message.value);
}

class Replay {
  public:
    Replay(std::string_view target, const std::unordered_set<std::string>& visible)
        : target_(target), visible_(visible) {}

    support::Expected<void, CoreError> apply(store::AgentMessageEvent& event) {
        if (event.type == "message.appended") return appended(std::move(event.payload));
        if (event.type == "context.rebased") return rebased(std::move(event.payload));
        return corrupt("unknown agent message event");
    }

    support::Expected<std::vector<AgentMessage>, CoreError> result() {
        if (!snapshot_)
            return store_error(store::SessionStoreError::of(
                store::SessionStoreError::Kind::RevisionTargetNotVisible));
        return std::move(*snapshot_);
    }

  private:
    support::Expected<void, CoreError> appended(nlohmann::json payload) {
        auto read = AgentMessage::deserialize(std::move(payload));
        if (!read) return store_error(store::SessionStoreError::json(read.error()));
        AgentMessage message = std::move(*read);
        if (std::holds_alternative<AgentMessage::ContextCheckpoint>(message.value))
            return corrupt("context checkpoint appeared outside context.rebased");
        if (auto* tool = std::get_if<AgentMessage::Tool>(&message.value)) {
            add_result(std::move(message), tool->call_id);
            return {};
        }
        pending_.reset();
        if (const auto* assistant = std::get_if<AgentMessage::Assistant>(&message.value);
            assistant && !assistant->tool_calls.empty()) {
            PendingGroup group{message, {}, {}, false};
            for (const auto& call : assistant->tool_calls) group.call_ids.push_back(call.call_id);
            pending_ = std::move(group);
            return {};
        }
        const auto id = history_id(message);
        if (opens_query(message) && id == target_) snapshot_ = collected_;
        if (id && visible_.contains(*id)) collected_.push_back(std::move(message));
        return {};
    }

    void add_result(AgentMessage message, std::string call_id) {
        if (!pending_) return;
        PendingGroup& group = *pending_;
        if (group.broken || group.results.size() >= group.call_ids.size() ||
            group.call_ids[group.results.size()] != call_id) {
            group.broken = true;
            return;
        }
        group.results.push_back(std::move(message));
        if (group.results.size() == group.call_ids.size()) {
            collected_.push_back(std::move(group.assistant));
            for (auto& result : group.results) collected_.push_back(std::move(result));
            pending_.reset();
        }
    }

    support::Expected<void, CoreError> rebased(nlohmann::json payload) {
        if (!payload.is_object()) return corrupt("agent context rebase is malformed");
        if (auto commit = payload.find("historyCommitMessageId");
            commit != payload.end() && commit->is_string() &&
            !visible_.contains(commit->get<std::string>()))
            return {};
        auto messages = payload.find("messages");
        if (messages == payload.end()) return corrupt("agent context rebase is malformed");
        auto list = models::deserialize_agent_messages(std::move(*messages));
        if (!list) return store_error(store::SessionStoreError::json(list.error()));
        for (std::size_t i = 0; i < list->size(); ++i) {
            const AgentMessage& message = (*list)[i];
            if (opens_query(message) && history_id(message) == target_) {
                snapshot_.emplace(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        collected_ = std::move(*list);
        pending_.reset();
        return {};
    }

    std::string_view target_;
    const std::unordered_set<std::string>& visible_;
    std::vector<AgentMessage> collected_;
    std::optional<std::vector<AgentMessage>> snapshot_;
    std::optional<PendingGroup> pending_;
};

}  // namespace

support::Expected<std::vector<models::AgentMessage>, CoreError> agent_messages_before(
    const AgentLogPages& pages, std::string_view target_message_id,
    const std::unordered_set<std::string>& visible_ids) {
    Replay replay(target_message_id, visible_ids);
    for (;;) {
        auto page = pages();
        if (!page) return store_error(std::move(page).error());
        for (auto& event : page->events) {
            if (auto applied = replay.apply(event); !applied)
                return support::unexpected(applied.error());
        }
        if (!page->more) break;
    }
    return replay.result();
}

store::NewMessage user_message(std::string message_id, std::string run_id, std::string text) {
    store::NewMessage message;
    message.id = std::move(message_id);
    message.role = "user";
    message.text = std::move(text);
    message.state = "complete";
    message.run_id = std::move(run_id);
    message.response_language = "en";
    return message;
}

store::NewMessage with_response_language(store::NewMessage message, std::string language) {
    message.response_language = std::move(language);
    return message;
}

}  // namespace kesto::core::runtime
