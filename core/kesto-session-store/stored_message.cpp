#include "kesto-session-store/stored_message.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<store::StoredMessage>;
template struct TextReading<store::StoredMessage>;
template struct Reading<store::SessionLineage>;
template struct Reading<store::StoredSessionSummary>;
template struct TextReading<store::StoredSessionSummary>;
}  // namespace kesto::protocol::read

namespace kesto::store {

void StoredMessage::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json StoredMessage::to_value() const {
    return protocol::write::to_value(*this);
}

void SessionLineage::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json SessionLineage::to_value() const {
    return protocol::write::to_value(*this);
}

void StoredSessionSummary::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json StoredSessionSummary::to_value() const {
    return protocol::write::to_value(*this);
}

AgentMessageEvent AgentMessageEvent::from(const StoredEvent& event) {
    return AgentMessageEvent{event.storage_version, event.sequence, event.event_id,
                             event.timestamp,       event.type,     event.payload};
}

NewMessage NewMessage::with_images(std::vector<AgentImage> replacement) && {
    images = std::move(replacement);
    return std::move(*this);
}

NewMessage NewMessage::with_context(std::vector<nlohmann::json> replacement) && {
    context = std::move(replacement);
    return std::move(*this);
}

NewMessage NewMessage::runtime_notice_message(std::string message_id, std::string_view run_id,
                                              std::string_view text, std::string_view terminal,
                                              std::string_view category, std::string_view reason) {
    NewMessage message;
    message.id = std::move(message_id);
    message.role = "assistant";
    message.text = std::string(text);
    message.state = "complete";
    message.response_kind = "runtime";
    message.run_id = std::string(run_id);
    message.runtime_notice = RuntimeNoticeMetadata{
        std::string(run_id), std::string(terminal), std::string(category), std::string(reason),
        RuntimeRecoveryMetadata::for_notice(terminal, category, /*durable=*/true)};
    message.response_language = "en";
    return message;
}

StoredMessage NewMessage::into_stored(support::UtcTime created_at) && {
    StoredMessage stored;
    stored.id = std::move(id);
    stored.role = std::move(role);
    stored.text = std::move(text);
    stored.created_at = created_at;
    stored.state = std::move(state);
    stored.response_kind = std::move(response_kind);
    stored.runtime_notice = std::move(runtime_notice);
    stored.run_id = std::move(run_id);
    stored.usage = std::move(usage);
    stored.warnings = std::move(warnings);
    stored.context = std::move(context);
    stored.images = std::move(images);
    stored.workspace_write_enabled = workspace_write_enabled;
    return stored;
}

}  // namespace kesto::store
