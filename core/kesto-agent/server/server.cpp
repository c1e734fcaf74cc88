#include "kesto-agent/server/server.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kesto-agent/error_mapping.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/handshake.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-support/rfc3339.h"

namespace kesto::agent::server {

using protocol::LifecycleState;
using protocol::RpcMessage;
namespace rpc = protocol::rpc;

namespace {

std::string_view refusal_text(LifecycleState state) {
    switch (state) {
        case LifecycleState::New: return "Core has not accepted initialize";
        case LifecycleState::InitializeAccepted: return "Core has not received initialized";
        case LifecycleState::ShuttingDown: return "Core is shutting down";
        case LifecycleState::Rejected: return "Core rejected the protocol handshake";
        case LifecycleState::Ready: break;
    }
    return {};
}

// Sets Rejected only while the handshake has not moved the state on.
void reject_if_new(ServerState& state) {
    std::unique_lock guard(state.lock);
    if (state.lifecycle == LifecycleState::New) state.lifecycle = LifecycleState::Rejected;
}

RpcMessage handle_initialize(protocol::RpcRequest request, ServerState& state) {
    if (state.state() != LifecycleState::New) {
        return rpc::error_response(std::move(request.id), -32010,
                                   "Initialize is not valid in the current lifecycle state", std::nullopt);
    }
    auto params = protocol::read::from_json_value<protocol::InitializeParams>(std::move(request.params));
    if (!params) {
        reject_if_new(state);
        return error_mapping::invalid_params_response(std::move(request.id), std::move(params).error());
    }
    const auto& versions = params->protocol_versions;
    if (std::find(versions.begin(), versions.end(), kProtocolVersion) == versions.end()) {
        reject_if_new(state);
        return rpc::error_response(std::move(request.id), -32001, "Protocol version mismatch",
                                   nlohmann::json{{"supported", {kProtocolVersion}}});
    }
    std::uint64_t limit = std::clamp(params->max_message_bytes, kMinMaxMessageBytes, kDefaultMaxMessageBytes);
    {
        std::unique_lock guard(state.lock);
        if (state.lifecycle != LifecycleState::New) {
            guard.unlock();
            return rpc::error_response(std::move(request.id), -32010,
                                       "Initialize is not valid in the current lifecycle state", std::nullopt);
        }
        state.max_message_bytes = limit;
        state.lifecycle = LifecycleState::InitializeAccepted;
    }
    protocol::AgentInitializeResult result{
        std::string(kProtocolVersion),
        protocol::ServerIdentity{"kesto-agent", KESTO_VERSION, std::nullopt},
        limit,
        // The capability object is built by the handshake handler, which is not there yet.
        nlohmann::json::object(),
    };
    return rpc::success_response(std::move(request.id), result.to_json_value());
}

RpcMessage handle_ping(protocol::RpcRequest request) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return rpc::success_response(std::move(request.id),
                                 {{"status", "ready"}, {"timestamp", support::format_rfc3339_offset(now)}});
}

}  // namespace

namespace lifecycle {

std::optional<LifecycleState> accept_initialized(ServerState& state) {
    std::unique_lock guard(state.lock);
    LifecycleState found = state.lifecycle;
    if (found == LifecycleState::InitializeAccepted) {
        state.lifecycle = LifecycleState::Ready;
        return std::nullopt;
    }
    if (found != LifecycleState::ShuttingDown) state.lifecycle = LifecycleState::Rejected;
    return found;
}

void begin_shutdown(ServerState& state) {
    std::unique_lock guard(state.lock);
    state.lifecycle = LifecycleState::ShuttingDown;
}

}  // namespace lifecycle

RpcMessage dispatch_request(protocol::RpcRequest request, ServerState& state, const support::CancellationToken&) {
    if (request.method == "shutdown") {
        lifecycle::begin_shutdown(state);
        return rpc::success_response(std::move(request.id), nlohmann::json::object());
    }
    if (request.method == "initialize") return handle_initialize(std::move(request), state);

    LifecycleState current = state.state();
    if (current != LifecycleState::Ready) {
        return rpc::error_response(std::move(request.id), -32010, refusal_text(current), std::nullopt);
    }
    if (request.method == "ping") return handle_ping(std::move(request));
    nlohmann::json data = {{"method", request.method}};
    return rpc::error_response(std::move(request.id), -32601, "Method not found", std::move(data));
}

}  // namespace kesto::agent::server
