#include "kesto-agent/server/server.h"

#include "kesto-agent/server/handlers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/server/handshake.h"
#include "kesto-protocol/responses.h"
#include "kesto-support/rfc3339.h"

namespace kesto::agent::server {

namespace {

using protocol::LifecycleState;
using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;

std::string_view refusal_text(LifecycleState state) noexcept {
    switch (state) {
        case LifecycleState::New:
            return "Core has not accepted initialize";
        case LifecycleState::InitializeAccepted:
            return "Core has not received initialized";
        case LifecycleState::ShuttingDown:
            return "Core is shutting down";
        case LifecycleState::Rejected:
            return "Core rejected the protocol handshake";
        case LifecycleState::Ready:
            break;
    }
    return {};
}

// A missing service is a fault of start-up, not of any request: stop before one is served.
template <class Service>
std::shared_ptr<Service> required(std::shared_ptr<Service> service, std::string_view name) {
    if (!service) {
        std::fprintf(stderr, "kesto-agent: the request server was built without its %.*s\n",
                     static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return service;
}

}  // namespace

ServerState::ServerState(ServerServices services)
    : runtime(required(std::move(services.runtime), "core runtime")),
      provider_management(required(std::move(services.provider_management), "provider management")),
      workspace_backends(
          required(std::move(services.workspace_backends), "workspace backend factory")),
      clock(required(std::move(services.clock), "clock")) {}

RpcMessage method_not_found(RpcRequest request) {
    nlohmann::json data = {{"method", std::move(request.method)}};
    return rpc::error_response(std::move(request.id), -32601, "Method not found", std::move(data));
}

namespace {

// `params` is not read: the shutdown answer never depends on it.
RpcMessage answer_shutdown(Method, RpcRequest request, const RequestContext& context) {
    lifecycle::begin_shutdown(context.state);
    return rpc::success_response(std::move(request.id), nlohmann::json::object());
}

RpcMessage answer_initialize(Method, RpcRequest request, const RequestContext& context) {
    return handle_initialize(context.state, std::move(request));
}

// `params` is ignored, whatever it holds.
RpcMessage answer_ping(Method, RpcRequest request, const RequestContext&) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return rpc::success_response(
        std::move(request.id),
        {{"status", "ready"}, {"timestamp", support::format_rfc3339_offset(now)}});
}

constexpr bool shorter_or_smaller(std::string_view a, std::string_view b) noexcept {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct Row {
    std::string_view name;
    Method method;
    bool concurrent = false;
    RequestHandler handler = nullptr;
};

constexpr bool kConcurrent = true;

// The table as the families group it; sorted below for the lookup.
constexpr auto kRows = std::to_array<Row>({
    {"initialize", Method::Initialize, false, answer_initialize},
    {"shutdown", Method::Shutdown, false, answer_shutdown},
    {"ping", Method::Ping, false, answer_ping},

    {"agent/run.start", Method::AgentRunStart, false, handle_run_request},
    {"agent/run.continue", Method::AgentRunContinue, false, handle_run_request},
    {"agent/run.cancel", Method::AgentRunCancel, false, handle_run_request},
    {"agent/query.revise", Method::AgentQueryRevise, false, handle_run_request},
    {"agent/aside.start", Method::AgentAsideStart, false, handle_run_request},
    {"agent/aside.cancel", Method::AgentAsideCancel, false, handle_run_request},

    {"session/create", Method::SessionCreate, false, handle_session_request},
    {"session/list", Method::SessionList, false, handle_session_request},
    {"session/read", Method::SessionRead, false, handle_session_request},
    {"session/rename", Method::SessionRename, false, handle_session_request},
    {"session/fork", Method::SessionFork, false, handle_session_request},
    {"session/pinned.set", Method::SessionPinnedSet, false, handle_session_request},
    {"session/archived.set", Method::SessionArchivedSet, false, handle_session_request},
    {"agent/session.open", Method::AgentSessionOpen, false, handle_session_request},
    {"agent/session.close", Method::AgentSessionClose, false, handle_session_request},

    {"session/review.list", Method::SessionReviewList, false, handle_review_request},
    {"session/review.record", Method::SessionReviewRecord, false, handle_review_request},
    {"session/review.update", Method::SessionReviewUpdate, false, handle_review_request},

    {"workspace/open", Method::WorkspaceOpen, false, handle_workspace_request},
    {"workspace/overlay.update", Method::WorkspaceOverlayUpdate, false, handle_workspace_request},
    {"workspace/reference.resolve", Method::WorkspaceReferenceResolve, false,
     handle_workspace_request},
    {"workspace/close", Method::WorkspaceClose, false, handle_workspace_request},

    {"session/delete", Method::SessionDelete, false, handle_session_request},
    {"session/clear", Method::SessionClear, false, handle_session_request},
    {"session/runActivity.read", Method::SessionRunActivityRead, false, handle_session_request},

    {"workspace/file.search", Method::WorkspaceFileSearch, kConcurrent, handle_search_request},
    {"workspace/content.search", Method::WorkspaceContentSearch, kConcurrent,
     handle_search_request},

    {"workspace/semantic.swiftPrepare", Method::SemanticSwiftPrepare, false,
     handle_semantic_request},
    {"workspace/semantic.rustRepairContext", Method::SemanticRustRepairContext, false,
     handle_semantic_request},
    {"workspace/semantic.status", Method::SemanticStatus, kConcurrent, handle_semantic_request},
    {"workspace/semantic.prepare", Method::SemanticPrepare, kConcurrent, handle_semantic_request},
    {"workspace/semantic.sync", Method::SemanticSync, kConcurrent, handle_semantic_request},
    {"workspace/semantic.closeDocument", Method::SemanticCloseDocument, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.checkCancel", Method::SemanticCheckCancel, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.hover", Method::SemanticHover, kConcurrent, handle_semantic_request},
    {"workspace/semantic.definition", Method::SemanticDefinition, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.references", Method::SemanticReferences, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.implementations", Method::SemanticImplementations, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.callHierarchy", Method::SemanticCallHierarchy, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.documentSymbols", Method::SemanticDocumentSymbols, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.workspaceSymbols", Method::SemanticWorkspaceSymbols, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.completion", Method::SemanticCompletion, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.completionResolve", Method::SemanticCompletionResolve, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.signatureHelp", Method::SemanticSignatureHelp, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.formatting", Method::SemanticFormatting, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.server.configure", Method::SemanticServerConfigure, kConcurrent,
     handle_semantic_request},
    {"workspace/semantic.developmentContext", Method::SemanticDevelopmentContext, kConcurrent,
     handle_semantic_request},
    {"workspace/developmentTrust.configure", Method::DevelopmentTrustConfigure, kConcurrent,
     handle_semantic_request},

    {"provider/orvanel/models", Method::OrvanelModels, kConcurrent, handle_provider_request},
    {"provider/orvanel/oauth.start", Method::OrvanelOauthStart, kConcurrent,
     handle_provider_request},
    {"provider/orvanel/oauth.poll", Method::OrvanelOauthPoll, kConcurrent, handle_provider_request},
    {"provider/orvanel/oauth.status", Method::OrvanelOauthStatus, kConcurrent,
     handle_provider_request},
    {"provider/orvanel/oauth.logout", Method::OrvanelOauthLogout, kConcurrent,
     handle_provider_request},
});
static_assert(kRows.size() == kMethodCount);

constexpr std::array<MethodEntry, kMethodCount> build_table() {
    std::array<MethodEntry, kMethodCount> table{};
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const Row& row = kRows[i];
        const bool any_state = row.method == Method::Initialize || row.method == Method::Shutdown;
        table[i] = MethodEntry{row.name, row.method, any_state, row.concurrent, row.handler};
    }
    std::sort(table.begin(), table.end(), [](const MethodEntry& a, const MethodEntry& b) {
        return shorter_or_smaller(a.name, b.name);
    });
    return table;
}

constexpr auto kTable = build_table();

constexpr bool names_unique_and_methods_complete() {
    std::array<bool, kMethodCount> seen{};
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (i > 0 && kTable[i - 1].name == kTable[i].name) return false;
        const auto index = static_cast<std::size_t>(kTable[i].method);
        if (index >= kMethodCount || seen[index]) return false;
        seen[index] = true;
    }
    return true;
}
static_assert(names_unique_and_methods_complete());

}  // namespace

const MethodEntry* find_method(std::string_view name) noexcept {
    // Length first, so most names are told apart without looking at their bytes.
    auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                               [](const MethodEntry& entry, std::string_view key) {
                                   return shorter_or_smaller(entry.name, key);
                               });
    if (it == kTable.end() || it->name != name) return nullptr;
    return &*it;
}

std::span<const MethodEntry> method_table() noexcept {
    return kTable;
}

RpcMessage dispatch_request(RpcRequest request, ServerState& state,
                            const std::shared_ptr<EventSink>& events,
                            const std::shared_ptr<HostServices>& host_services,
                            const support::CancellationToken& token) {
    const RequestContext context{state, events, host_services, token};
    const MethodEntry* entry = find_method(request.method);

    // initialize and shutdown apply their own lifecycle rules.
    if (entry != nullptr && entry->admitted_in_any_state) {
        return entry->handler(entry->method, std::move(request), context);
    }

    // Read once; a request admitted here is not refused later by a concurrent shutdown.
    const LifecycleState current = state.state();
    if (current != LifecycleState::Ready) {
        return rpc::error_response(std::move(request.id), -32010, refusal_text(current),
                                   std::nullopt);
    }

    if (entry == nullptr) return method_not_found(std::move(request));
    return entry->handler(entry->method, std::move(request), context);
}

}  // namespace kesto::agent::server
