#include "kesto-agent/server/server.h"

#include <algorithm>
#include <array>
#include <chrono>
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

RpcMessage method_not_found(RpcRequest request) {
    nlohmann::json data = {{"method", std::move(request.method)}};
    return rpc::error_response(std::move(request.id), -32601, "Method not found", std::move(data));
}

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

    {"agent/run.start", Method::AgentRunStart},
    {"agent/run.continue", Method::AgentRunContinue},
    {"agent/run.cancel", Method::AgentRunCancel},
    {"agent/query.revise", Method::AgentQueryRevise},
    {"agent/aside.start", Method::AgentAsideStart},
    {"agent/aside.cancel", Method::AgentAsideCancel},

    {"session/create", Method::SessionCreate},
    {"session/list", Method::SessionList},
    {"session/read", Method::SessionRead},
    {"session/rename", Method::SessionRename},
    {"session/fork", Method::SessionFork},
    {"session/pinned.set", Method::SessionPinnedSet},
    {"session/archived.set", Method::SessionArchivedSet},
    {"agent/session.open", Method::AgentSessionOpen},
    {"agent/session.close", Method::AgentSessionClose},

    {"session/review.list", Method::SessionReviewList},
    {"session/review.record", Method::SessionReviewRecord},
    {"session/review.update", Method::SessionReviewUpdate},

    {"workspace/open", Method::WorkspaceOpen},
    {"workspace/overlay.update", Method::WorkspaceOverlayUpdate},
    {"workspace/reference.resolve", Method::WorkspaceReferenceResolve},
    {"workspace/close", Method::WorkspaceClose},

    {"session/delete", Method::SessionDelete},
    {"session/clear", Method::SessionClear},
    {"session/runActivity.read", Method::SessionRunActivityRead},

    {"workspace/file.search", Method::WorkspaceFileSearch, kConcurrent},
    {"workspace/content.search", Method::WorkspaceContentSearch, kConcurrent},

    {"workspace/semantic.swiftPrepare", Method::SemanticSwiftPrepare},
    {"workspace/semantic.rustRepairContext", Method::SemanticRustRepairContext},
    {"workspace/semantic.status", Method::SemanticStatus, kConcurrent},
    {"workspace/semantic.prepare", Method::SemanticPrepare, kConcurrent},
    {"workspace/semantic.sync", Method::SemanticSync, kConcurrent},
    {"workspace/semantic.closeDocument", Method::SemanticCloseDocument, kConcurrent},
    {"workspace/semantic.checkCancel", Method::SemanticCheckCancel, kConcurrent},
    {"workspace/semantic.hover", Method::SemanticHover, kConcurrent},
    {"workspace/semantic.definition", Method::SemanticDefinition, kConcurrent},
    {"workspace/semantic.references", Method::SemanticReferences, kConcurrent},
    {"workspace/semantic.implementations", Method::SemanticImplementations, kConcurrent},
    {"workspace/semantic.callHierarchy", Method::SemanticCallHierarchy, kConcurrent},
    {"workspace/semantic.documentSymbols", Method::SemanticDocumentSymbols, kConcurrent},
    {"workspace/semantic.workspaceSymbols", Method::SemanticWorkspaceSymbols, kConcurrent},
    {"workspace/semantic.completion", Method::SemanticCompletion, kConcurrent},
    {"workspace/semantic.completionResolve", Method::SemanticCompletionResolve, kConcurrent},
    {"workspace/semantic.signatureHelp", Method::SemanticSignatureHelp, kConcurrent},
    {"workspace/semantic.formatting", Method::SemanticFormatting, kConcurrent},
    {"workspace/semantic.server.configure", Method::SemanticServerConfigure, kConcurrent},
    {"workspace/semantic.developmentContext", Method::SemanticDevelopmentContext, kConcurrent},
    {"workspace/developmentTrust.configure", Method::DevelopmentTrustConfigure, kConcurrent},

    {"provider/orvanel/models", Method::OrvanelModels, kConcurrent},
    {"provider/orvanel/oauth.start", Method::OrvanelOauthStart, kConcurrent},
    {"provider/orvanel/oauth.poll", Method::OrvanelOauthPoll, kConcurrent},
    {"provider/orvanel/oauth.status", Method::OrvanelOauthStatus, kConcurrent},
    {"provider/orvanel/oauth.logout", Method::OrvanelOauthLogout, kConcurrent},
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
    // Stand-in while the method's family has no handler yet: answered as an unknown method.
    if (entry->handler == nullptr) return method_not_found(std::move(request));
    return entry->handler(entry->method, std::move(request), context);
}

}  // namespace kesto::agent::server
