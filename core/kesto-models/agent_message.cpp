#include "kesto-models/agent_message.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<models::AgentImage>;
template struct TextReading<models::AgentImage>;
template struct Reading<models::AgentToolCall>;
template struct Reading<models::AgentMessage::Variant>;
}  // namespace kesto::protocol::read

namespace kesto::models {

protocol::read::ReadResult<AgentImage> AgentImage::from_json_value(nlohmann::json&& value) {
    return protocol::read::from_json_value<AgentImage>(std::move(value));
}

protocol::read::ReadResult<AgentImage> AgentImage::from_json_text(std::string_view text) {
    return protocol::read::from_json_text<AgentImage>(text);
}

std::string_view AgentMessage::role() const {
    return protocol::read::TaggedTraits<Variant>::names[value.index()];
}

void AgentMessage::serialize(std::string& out) const {
    protocol::write::append_direct(out, value);
}

std::string AgentMessage::to_compact_json() const {
    std::string out;
    out.reserve(128);
    serialize(out);
    return out;
}

nlohmann::json AgentMessage::to_json_value() const {
    return protocol::write::to_value(value);
}

protocol::read::ReadResult<AgentMessage> AgentMessage::deserialize(nlohmann::json&& value) {
    auto variant = protocol::read::from_json_value<Variant>(std::move(value));
    if (!variant) return support::unexpected(std::move(variant).error());
    return AgentMessage{std::move(*variant)};
}

void serialize_agent_messages(const std::vector<AgentMessage>& messages, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& message : messages) {
        if (!first) out += ',';
        first = false;
        message.serialize(out);
    }
    out += ']';
}

std::string agent_messages_compact_json(const std::vector<AgentMessage>& messages) {
    std::string out;
    out.reserve(128);
    serialize_agent_messages(messages, out);
    return out;
}

protocol::read::ReadResult<std::vector<AgentMessage>> deserialize_agent_messages(
    std::vector<nlohmann::json>&& elements) {
    std::vector<AgentMessage> messages;
    messages.reserve(elements.size());
    for (auto& element : elements) {
        auto message = AgentMessage::deserialize(std::move(element));
        if (!message) return support::unexpected(std::move(message).error());
        messages.push_back(std::move(*message));
    }
    return messages;
}

}  // namespace kesto::models
