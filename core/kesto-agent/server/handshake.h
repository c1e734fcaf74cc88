#pragma once

// The handshake: the `initialize` request, the `initialized` notification and the shutdown
// transition, the three things that move the protocol lifecycle.
//
//   New --initialize--> InitializeAccepted --initialized--> Ready
//   New --initialize with unreadable params or without "0.40"--> Rejected
//   any --shutdown--> ShuttingDown
//   New, Ready, Rejected --initialized--> Rejected (ShuttingDown stays)
//
// Rejected is left only by the shutdown request. The two lifecycle steps that are not requests,
// lifecycle::accept_initialized and lifecycle::begin_shutdown, are declared with ServerState.

#include <cstdint>
#include <string_view>

#include "kesto-agent/server/server.h"
#include "kesto-contract/kap_contract.h"
#include "kesto-protocol/rpc.h"

namespace kesto::agent::server {

// The contract's version, the one both programs are generated with.
using kesto::contract::kProtocolVersion;
inline constexpr std::string_view kServerName = "kesto-agent";
inline constexpr std::string_view kServerVersion = "0.1.0";

// One response for an `initialize` request: the result with the negotiated frame limit (the
// requested `maxMessageBytes` clamped to 1,024..16,777,216) and the fixed capabilities object, or
// the error. Of any number of concurrent calls at most one is accepted. The frame loop applies the
// negotiated limit to the transport after it has queued this response.
protocol::RpcMessage handle_initialize(ServerState& state, protocol::RpcRequest request);

}  // namespace kesto::agent::server
