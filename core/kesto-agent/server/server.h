#pragma once

// The request server's entry: lifecycle gating, `shutdown`, the handshake and dispatch by method
// name. Only the handshake and `ping` have handlers so far; every other method is answered as
// unknown until its handler exists.

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/cancellation.h"

namespace kesto::agent::server {

inline constexpr std::uint64_t kDefaultMaxMessageBytes = 16'777'216;
inline constexpr std::uint64_t kMinMaxMessageBytes = 1'024;
inline constexpr std::string_view kProtocolVersion = "0.40";

// Shared by the frame loop and every dispatch; the lock is never held across a wait.
struct ServerState {
    mutable std::shared_mutex lock;
    std::uint64_t max_message_bytes = kDefaultMaxMessageBytes;
    protocol::LifecycleState lifecycle = protocol::LifecycleState::New;

    std::uint64_t frame_limit() const {
        std::shared_lock guard(lock);
        return max_message_bytes;
    }
    protocol::LifecycleState state() const {
        std::shared_lock guard(lock);
        return lifecycle;
    }
};

// Always one response for the request's id.
protocol::RpcMessage dispatch_request(protocol::RpcRequest request, ServerState& state,
                                      const support::CancellationToken& token);

namespace lifecycle {
// InitializeAccepted becomes Ready; ShuttingDown stays; any other state becomes Rejected. Returns
// the state found when the notification is refused.
std::optional<protocol::LifecycleState> accept_initialized(ServerState& state);
void begin_shutdown(ServerState& state);
}  // namespace lifecycle

}  // namespace kesto::agent::server
