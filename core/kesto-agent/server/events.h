#pragma once

// How session and agent events leave the agent core: one sink shared by the request server, the
// core runtime and every run and aside task, which hands each event to the outbound transport as a
// notification.
//
// Order: each call finishes its hand-over before it returns, so the events of one caller reach the
// outbound queue in call order. A handler that changes a session publishes the change's events
// before it returns its response; both are reliable frames, so the application reads the
// `session/event` notifications of a change before the answer to the request that made it.
//
// Delivery is best effort: an event the transport refuses is dropped with a warning, and the
// caller learns nothing. Every session event describes a change the store has already committed,
// so nothing depends on its delivery.

#include <vector>

#include "kesto-agent/transport.h"
#include "kesto-core/core_runtime.h"
#include "kesto-protocol/responses.h"

namespace kesto::agent::server {

// The one event sink the request server, the core runtime and every run share; any thread may call
// either operation at any time, and neither waits for room in the queue.
using EventSink = core::EventSink;

// The sink over the outbound transport. It holds a producer handle, so the transport's drain at
// shutdown waits until the last copy of the sink is released. Holds no lock of its own; each
// hand-over takes the transport's lock for the admission only.
class TransportEventSink final : public EventSink {
  public:
    explicit TransportEventSink(OutboundTransport transport);

    void emit_agent_event(protocol::rpc::AgentEventParams event) override;
    void emit_session_event(protocol::rpc::SessionEventParams event) override;

  private:
    OutboundTransport transport_;
};

// Emits each event in list order.
void publish_session_events(std::vector<protocol::rpc::SessionEventParams> events, EventSink& sink);

}  // namespace kesto::agent::server
