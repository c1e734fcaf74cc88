// The call hierarchy: prepare, then incoming and outgoing calls, each stage repeated while the
// server reports its content modified or, for rust-analyzer, while its project is loading.
#include <thread>

#include "kesto-language-service/session.h"

namespace kesto::lsp {

using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;
using Clock = support::Deadline::Clock;

namespace {

constexpr std::chrono::seconds kStageLimit{12};
constexpr std::chrono::milliseconds kContentModifiedPause{50};
constexpr std::size_t kCallsKept = 50;
constexpr std::size_t kRangesKept = 50;
constexpr std::int64_t kContentModified = -32801;
constexpr std::int64_t kMethodNotFound = -32601;

template <class T>
bool empty_answer(const std::optional<std::vector<T>>& answer) {
    return !answer || answer->empty();
}

bool empty_answer(const std::optional<DefinitionResult>& answer) {
    if (!answer) return true;
    if (std::holds_alternative<Location>(*answer)) return false;
    return std::visit(
        [](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Location>) {
                return false;
            } else {
                return value.empty();
            }
        },
        *answer);
}

contract::KAPRange to_contract(const Range& range) {
    return {{range.start.line, range.start.character}, {range.end.line, range.end.character}};
}

}  // namespace

// One stage: the request of method M, repeated under the stage's 12-second budget.
template <class M>
static Expected<typename M::Result, LanguageServiceError> run_stage(
    ServerSession& session, const typename M::Params& params,
    const support::CancellationToken& cancel) {
    const auto started = Clock::now();
    const auto deadline = started + kStageLimit;
    const bool rust = session.server() == SemanticServerId::RustAnalyzer;
    for (;;) {
        const bool loading_at_send = rust && !session.health().current().quiescent;
        auto reply = session.request<M>(params, cancel, started);
        if (!reply) {
            const auto& failure = reply.error();
            if (const auto* client = std::get_if<ClientError>(&failure)) {
                if (client->kind == ClientError::Kind::Server && client->code == kContentModified) {
                    const auto resume = Clock::now() + kContentModifiedPause;
                    while (Clock::now() < resume) {
                        if (cancel.is_cancelled())
                            return unexpected(LanguageServiceError::cancelled());
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    if (Clock::now() >= deadline)
                        return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
                    continue;
                }
                if (client->kind == ClientError::Kind::Server && client->code == kMethodNotFound) {
                    return unexpected(
                        LanguageServiceError{Kind::CapabilityUnavailable, "requestedMethod"});
                }
                return unexpected(map_lsp_error(*client, M::method));
            }
            return unexpected(std::get<LanguageServiceError>(failure));
        }
        if (!rust || !empty_answer(*reply)) return std::move(*reply);
        // An empty answer of a loading rust-analyzer is not trusted until it is quiescent.
        bool again = false;
        for (;;) {
            const auto seen = session.health().version();
            if (session.health().current().quiescent) {
                again = loading_at_send;
                break;
            }
            if (cancel.is_cancelled()) return unexpected(LanguageServiceError::cancelled());
            if (!session.alive())
                return unexpected(LanguageServiceError::process_failed("language server stopped"));
            if (Clock::now() >= deadline)
                return unexpected(LanguageServiceError{Kind::ProjectLoading, {}});
            session.health().wait_change_until(seen, deadline, cancel, session.token());
        }
        if (!again) return std::move(*reply);
    }
}

Expected<SemanticLocationsResult, LanguageServiceError> ServerSession::locations(
    LocationRequest request, std::string_view path, Position position, bool include_declaration,
    const support::CancellationToken& cancel) {
    const auto& c = semantic_capabilities_;
    const bool advertised = request == LocationRequest::Definition   ? c.definition
                            : request == LocationRequest::References ? c.references
                                                                     : c.implementations;
    if (!advertised) {
        const char* name = request == LocationRequest::Definition   ? "definition"
                           : request == LocationRequest::References ? "references"
                                                                    : "implementations";
        return unexpected(LanguageServiceError{Kind::CapabilityUnavailable, name});
    }
    auto uri = uri_for_logical_path(path);
    if (!uri) return unexpected(std::move(uri).error());
    if (request == LocationRequest::References) {
        auto found = run_stage<References>(*this, {*uri, position, include_declaration}, cancel);
        if (!found) return unexpected(std::move(found).error());
        return normalize_locations(found->value_or(std::vector<Location>{}));
    }
    auto found = request == LocationRequest::Definition
                     ? run_stage<Definition>(*this, {*uri, position}, cancel)
                     : run_stage<Implementation>(*this, {*uri, position}, cancel);
    if (!found) return unexpected(std::move(found).error());
    return normalize_definition_response(*found);
}

Expected<protocol::CallHierarchyResult, LanguageServiceError> ServerSession::call_hierarchy(
    std::string_view path, Position position, const support::CancellationToken& cancel) {
    if (!semantic_capabilities_.call_hierarchy) {
        return unexpected(LanguageServiceError{Kind::CapabilityUnavailable, "callHierarchy"});
    }
    auto uri = uri_for_logical_path(path);
    if (!uri) return unexpected(std::move(uri).error());
    protocol::CallHierarchyResult result;
    result.server_id = static_cast<protocol::SemanticServerId>(static_cast<int>(server_));
    result.incoming_supported = true;
    result.outgoing_supported = true;
    auto prepared = run_stage<PrepareCallHierarchy>(*this, {*uri, position}, cancel);
    if (!prepared) return unexpected(std::move(prepared).error());
    if (empty_answer(*prepared)) return result;
    const CallHierarchyItem item = (*prepared)->front();
    const auto symbol_of = [&](const CallHierarchyItem& entry) {
        return mapper_.normalize_symbol(
            {entry.name, entry.kind, entry.uri, entry.range, entry.selection_range, entry.detail});
    };
    auto root = symbol_of(item);
    if (!root) return unexpected(std::move(root).error());
    result.root = std::move(*root);

    auto incoming = run_stage<IncomingCalls>(*this, {item}, cancel);
    auto outgoing = run_stage<OutgoingCalls>(*this, {item}, cancel);
    const auto unsupported = [](const auto& outcome) {
        return !outcome && outcome.error().kind == Kind::CapabilityUnavailable;
    };
    if (!incoming && !unsupported(incoming)) return unexpected(std::move(incoming).error());
    if (!outgoing && !unsupported(outgoing)) return unexpected(std::move(outgoing).error());
    result.incoming_supported = static_cast<bool>(incoming);
    result.outgoing_supported = static_cast<bool>(outgoing);

    const auto collect =
        [&](const auto& calls, auto item_of,
            std::vector<protocol::SemanticCall>& out) -> Expected<void, LanguageServiceError> {
        if (calls.size() > kCallsKept) result.truncated = true;
        for (std::size_t i = 0; i < std::min(calls.size(), kCallsKept); ++i) {
            auto symbol = symbol_of(item_of(calls[i]));
            if (!symbol) return unexpected(std::move(symbol).error());
            protocol::SemanticCall call{std::move(*symbol), {}};
            const auto& ranges = calls[i].from_ranges;
            if (ranges.size() > kRangesKept) result.truncated = true;
            for (std::size_t r = 0; r < std::min(ranges.size(), kRangesKept); ++r) {
                call.call_sites.push_back(to_contract(ranges[r]));
            }
            out.push_back(std::move(call));
        }
        return {};
    };
    if (incoming && *incoming) {
        auto done = collect(
            **incoming, [](const auto& c) -> const CallHierarchyItem& { return c.from; },
            result.incoming);
        if (!done) return unexpected(std::move(done).error());
    }
    if (outgoing && *outgoing) {
        auto done = collect(
            **outgoing, [](const auto& c) -> const CallHierarchyItem& { return c.to; },
            result.outgoing);
        if (!done) return unexpected(std::move(done).error());
    }
    return result;
}

}  // namespace kesto::lsp
