#include "kesto-session-store/agent_messages.h"

#include "kesto-models/agent_message_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<store::AgentCompactionRecord>;
template struct Reading<store::AgentContextRebasedPayload>;
}  // namespace kesto::protocol::read

namespace kesto::store {

protocol::read::ReadResult<AgentMessage> agent_message_from_value(nlohmann::json&& value) {
    auto variant = protocol::read::from_json_value<AgentMessage::Variant>(
        std::move(value), protocol::read::kUnitValueDialect);
    if (!variant) return support::unexpected(std::move(variant).error());
    return AgentMessage{std::move(*variant)};
}

protocol::read::ReadResult<AgentCompactionRecord> AgentCompactionRecord::from_json_value(
    nlohmann::json&& value) {
    return protocol::read::from_json_value<AgentCompactionRecord>(std::move(value));
}

nlohmann::json AgentCompactionRecord::to_value() const {
    return protocol::write::to_value(*this);
}

protocol::read::ReadResult<AgentContextRebasedPayload> AgentContextRebasedPayload::from_json_value(
    nlohmann::json&& value) {
    return protocol::read::from_json_value<AgentContextRebasedPayload>(std::move(value));
}

nlohmann::json AgentContextRebasedPayload::to_value() const {
    return protocol::write::to_value(*this);
}

}  // namespace kesto::store
