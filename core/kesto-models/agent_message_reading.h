#pragma once

// The reading of an agent message nested in another record (a list of messages in an event
// payload): for the .cpp files that define such a record's reading, beside record_reading.h.

#include "kesto-models/agent_message.h"
#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {

template <>
struct Reader<models::AgentMessage> {
    template <class N>
    static ReadResult<models::AgentMessage> read(N& n, const Context& ctx) {
        auto variant = read_node<models::AgentMessage::Variant>(n, ctx);
        if (!variant) return support::unexpected(std::move(variant).error());
        return models::AgentMessage{std::move(*variant)};
    }
};

}  // namespace kesto::protocol::read
