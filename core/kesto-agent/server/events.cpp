#include "kesto-agent/server/events.h"

#include <string>
#include <utility>

#include "kesto-agent/logging.h"

namespace kesto::agent::server {

namespace {

constexpr std::string_view kTarget = "kesto_agent::server";

void warn_not_queued(std::string_view message, std::string_view type, std::string_view error) {
    logging::warn(kTarget, message,
                  {{"category", "protocol"}, {"event_type", type}, {"error", error}});
}

}  // namespace

TransportEventSink::TransportEventSink(OutboundTransport transport)
    : transport_(std::move(transport)) {}

void TransportEventSink::emit_agent_event(protocol::rpc::AgentEventParams event) {
    std::string type = event.type;  // the event itself goes to the transport
    auto sent = transport_.send_agent_event(std::move(event));
    if (!sent) warn_not_queued("agent event could not be queued", type, sent.error());
}

void TransportEventSink::emit_session_event(protocol::rpc::SessionEventParams event) {
    auto sent = transport_.send(protocol::rpc::session_event_notification("session/event", event),
                                /*transient=*/false);
    if (!sent) warn_not_queued("session event could not be queued", event.type, sent.error());
}

void publish_session_events(std::vector<protocol::rpc::SessionEventParams> events,
                            EventSink& sink) {
    for (auto& event : events) sink.emit_session_event(std::move(event));
}

}  // namespace kesto::agent::server
