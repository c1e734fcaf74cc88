#pragma once

// The request server's entry: `shutdown`, lifecycle gating and dispatch by method name.
//
// Every request method has one row in the method table. A family of methods plugs in by giving
// its rows a handler; the dispatcher owns only the order of the checks (shutdown and initialize
// before the lifecycle gate, the gate before the lookup) and `ping`.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "kesto-agent/server/events.h"
#include "kesto-core/core_runtime.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/clock.h"

namespace kesto::agent {
class HostServices;
}  // namespace kesto::agent

namespace kesto::workspace {
class WorkspaceBackendFactory;
}  // namespace kesto::workspace

namespace orvanel {
class OrvanelProviderManagement;
}  // namespace orvanel

namespace kesto::agent::server {

inline constexpr std::uint64_t kDefaultMaxMessageBytes = 16'777'216;
inline constexpr std::uint64_t kMinMaxMessageBytes = 1'024;

// Moved only by `initialize`, `initialized` and `shutdown`; read by the dispatcher once per
// request and by the frame loop for its frame limit.
struct ProtocolLifecycle {
    protocol::LifecycleState state = protocol::LifecycleState::New;
    std::uint64_t max_message_bytes =
        kDefaultMaxMessageBytes;  // the negotiated limit once accepted
};

// What the handlers use besides the lifecycle. Start-up builds them; none may be null.
struct ServerServices {
    // The facade that executes every request.
    std::shared_ptr<core::CoreRuntime> runtime;
    // What the `provider/orvanel/...` requests use of the provider, sign-in attempts included.
    std::shared_ptr<orvanel::OrvanelProviderManagement> provider_management;
    // How `workspace/open` opens a local workspace.
    std::shared_ptr<workspace::WorkspaceBackendFactory> workspace_backends;
    // What the handlers that wait on time measure it with.
    std::shared_ptr<const support::Clock> clock = support::steady_clock();
};

// Shared by the frame loop and every dispatch. The services are fixed for the life of the process.
// The lock is taken only to read or move the lifecycle, never across a wait, a send or a call into
// the core runtime.
struct ServerState {
    // Ends the process when a service is missing: no handler has a fallback for one.
    explicit ServerState(ServerServices services);
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    const std::shared_ptr<core::CoreRuntime> runtime;
    const std::shared_ptr<orvanel::OrvanelProviderManagement> provider_management;
    const std::shared_ptr<workspace::WorkspaceBackendFactory> workspace_backends;
    const std::shared_ptr<const support::Clock> clock;

    mutable std::shared_mutex lock;
    ProtocolLifecycle lifecycle;  // guarded by `lock`

    std::uint64_t frame_limit() const {
        std::shared_lock guard(lock);
        return lifecycle.max_message_bytes;
    }
    protocol::LifecycleState state() const {
        std::shared_lock guard(lock);
        return lifecycle.state;
    }
};

namespace lifecycle {

// For every `initialized` notification. InitializeAccepted becomes Ready (nothing is returned);
// otherwise the state found is returned, and it becomes Rejected unless it was ShuttingDown.
std::optional<protocol::LifecycleState> accept_initialized(ServerState& state);

// The `shutdown` request and the stop sequence: ShuttingDown whatever the state was.
void begin_shutdown(ServerState& state);

}  // namespace lifecycle

// The request methods, one per row of the method table.
enum class Method : std::uint8_t {
    Initialize,
    Shutdown,
    Ping,
    // runs and asides
    AgentRunStart,
    AgentRunContinue,
    AgentRunCancel,
    AgentQueryRevise,
    AgentAsideStart,
    AgentAsideCancel,
    // sessions
    SessionCreate,
    SessionList,
    SessionRead,
    SessionRename,
    SessionFork,
    SessionPinnedSet,
    SessionArchivedSet,
    AgentSessionOpen,
    AgentSessionClose,
    // review
    SessionReviewList,
    SessionReviewRecord,
    SessionReviewUpdate,
    // workspace
    WorkspaceOpen,
    WorkspaceOverlayUpdate,
    WorkspaceReferenceResolve,
    WorkspaceClose,
    // session deletion, clearing and run activity
    SessionDelete,
    SessionClear,
    SessionRunActivityRead,
    // search
    WorkspaceFileSearch,
    WorkspaceContentSearch,
    // semantic and editor
    SemanticSwiftPrepare,
    SemanticRustRepairContext,
    SemanticStatus,
    SemanticPrepare,
    SemanticSync,
    SemanticCloseDocument,
    SemanticCheckCancel,
    SemanticHover,
    SemanticDefinition,
    SemanticReferences,
    SemanticImplementations,
    SemanticCallHierarchy,
    SemanticDocumentSymbols,
    SemanticWorkspaceSymbols,
    SemanticCompletion,
    SemanticCompletionResolve,
    SemanticSignatureHelp,
    SemanticFormatting,
    SemanticServerConfigure,
    SemanticDevelopmentContext,
    DevelopmentTrustConfigure,
    // provider management
    OrvanelModels,
    OrvanelOauthStart,
    OrvanelOauthPoll,
    OrvanelOauthStatus,
    OrvanelOauthLogout,
};

inline constexpr std::size_t kMethodCount = 56;

// What a handler gets besides the request. `events` and `host_services` are passed through
// untouched; only the handlers that publish events, start runs or ask the host use them.
struct RequestContext {
    ServerState& state;
    const std::shared_ptr<EventSink>& events;
    const std::shared_ptr<HostServices>& host_services;
    // Cancelled only for a concurrent request named by "$/cancelRequest", or by the frame loop
    // before `shutdown` and `workspace/close`.
    const support::CancellationToken& token;
};

// Resolves to exactly one response for the request's id; never throws.
using RequestHandler = protocol::RpcMessage (*)(Method method, protocol::RpcRequest request,
                                                const RequestContext& context);

struct MethodEntry {
    std::string_view name;  // matched byte for byte
    Method method;
    bool admitted_in_any_state;  // initialize and shutdown; every other method only in Ready
    bool concurrent;             // the frame loop runs it as a cancellable task
    RequestHandler handler;      // null while the family's handler is not built
};

// The row whose name is exactly `name`, or null. Allocates nothing.
const MethodEntry* find_method(std::string_view name) noexcept;

// Every row, ordered by name length and then by bytes.
std::span<const MethodEntry> method_table() noexcept;

// Always one response for the request's id: every fault becomes an error response. It never
// touches the transport; the caller sends the response. The frame loop passes a sink and the host
// services handle; a caller that reaches none of the handlers using them may pass null. A handler
// that throws is not caught here: the caller's dispatch boundary (RequestRunner) answers for it.
protocol::RpcMessage dispatch_request(protocol::RpcRequest request, ServerState& state,
                                      const std::shared_ptr<EventSink>& events,
                                      const std::shared_ptr<HostServices>& host_services,
                                      const support::CancellationToken& token);

}  // namespace kesto::agent::server
