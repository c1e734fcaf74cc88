#include "kesto-core/tools/semantic_tools.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "kesto-core/tools/abandonable.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/tool_args.h"

namespace kesto::core::semantic {

namespace {

using nlohmann::json;
using workspace::WorkspaceError;
using LsKind = lsp::LanguageServiceError::Kind;

constexpr std::uint32_t kMaxLine = std::numeric_limits<std::uint32_t>::max();

// The escaped length of `text` inside a JSON string, quotes excluded.
std::size_t json_string_length(std::string_view text) {
    std::size_t length = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
            c == '\t') {
            length += 2;
        } else if (byte < 0x20) {
            length += 6;
        } else {
            length += 1;
        }
    }
    return length;
}

struct OutlineState {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t max_depth = 0;
    std::uint32_t budget = 0;
    bool dropped = false;
    std::string text;
    std::size_t measured = 0;  // json_string_length(text)
};

std::pair<std::uint64_t, std::uint64_t> one_based_lines(const contract::KAPRange& range) {
    const json lines =
        tools::line_range_value(range.start.line, range.end.line, range.end.character);
    return {lines.at("startLine").get<std::uint64_t>(), lines.at("endLine").get<std::uint64_t>()};
}

void render(const std::vector<contract::KAPDocumentSymbol>& symbols, std::uint32_t depth,
            OutlineState& state) {
    const auto overlaps = [&](const contract::KAPDocumentSymbol& symbol) {
        const auto [s, e] = one_based_lines(symbol.range);
        return !(e < state.start || s > state.end);
    };
    if (depth >= state.max_depth) {
        for (const auto& symbol : symbols) {
            if (overlaps(symbol)) state.dropped = true;
        }
        return;
    }
    for (const auto& symbol : symbols) {
        const auto [s, e] = one_based_lines(symbol.range);
        if (e < state.start || s > state.end) continue;
        if (state.budget == 0) {
            state.dropped = true;
            continue;
        }
        std::string name = symbol.name;
        for (auto& c : name) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        std::string line(std::size_t{depth} * 2, ' ');
        line +=
            symbol.kind + " " + name + " [" + std::to_string(s) + "-" + std::to_string(e) + "]\n";
        const std::size_t measured = state.measured + json_string_length(line);
        if (measured + 2 > kOutlineTextLimit) {
            state.dropped = true;
            continue;
        }
        state.text += line;
        state.measured = measured;
        --state.budget;
        render(symbol.children, depth + 1, state);
    }
}

bool is_cancelled_error(const WorkspaceError& error) {
    return error.kind == WorkspaceError::Kind::Cancelled;
}

template <class Args>
std::optional<protocol::Position> explicit_position(const Args& args) {
    if (!args.line || !args.character) return std::nullopt;
    return protocol::Position{std::max<std::uint32_t>(*args.line, 1) - 1,
                              std::max<std::uint32_t>(*args.character, 1) - 1};
}

}  // namespace

std::string_view server_label(protocol::SemanticServerId server) noexcept {
    switch (server) {
        case protocol::SemanticServerId::SourcekitLsp:
            return "sourcekit-lsp";
        case protocol::SemanticServerId::RustAnalyzer:
            return "rust-analyzer";
        case protocol::SemanticServerId::Clangd:
            return "clangd";
        case protocol::SemanticServerId::Pyright:
            return "pyright";
        case protocol::SemanticServerId::TypescriptLanguageServer:
            return "typescript-language-server";
        case protocol::SemanticServerId::Gopls:
            return "gopls";
    }
    return "clangd";
}

json project_outline(const contract::KAPDocumentSymbolsResult& answer, std::uint32_t start_line,
                     std::uint32_t end_line, std::uint32_t max_depth, std::uint32_t max_symbols) {
    OutlineState state;
    state.start = start_line;
    state.end = end_line;
    state.max_depth = max_depth;
    state.budget = max_symbols;
    render(answer.symbols, 0, state);
    const bool truncated = answer.truncated || state.dropped;
    return {{"path", answer.path},
            {"revision", answer.revision},
            {"source", "workspace"},
            {"evidence", false},
            {"hierarchical", answer.hierarchical},
            {"truncated", truncated},
            {"symbolCount", max_symbols - state.budget},
            {"outline", state.text},
            {"truncationReason", answer.truncated ? json("upstreamLimit")
                                 : state.dropped  ? json("projectionLimit")
                                                  : json(nullptr)},
            {"recovery", truncated ? json("Narrow the line range or read relevant source ranges; "
                                          "upstream truncation may omit declarations.")
                                   : json(nullptr)}};
}

json model_workspace_symbols(const contract::KAPWorkspaceSymbolsResult& answer) {
    json symbols = json::array();
    for (const auto& symbol : answer.symbols) symbols.push_back(symbol_value(symbol));
    return {{"serverId", contract::raw_value(answer.serverId)},
            {"symbols", std::move(symbols)},
            {"truncated", answer.truncated},
            {"incomplete", answer.incomplete},
            {"evidence", false}};
}

json model_semantic_locations(const protocol::SemanticLocationsResult& answer) {
    json locations = json::array();
    for (const auto& location : answer.locations) {
        locations.push_back(location_entry(location.path, location.range));
    }
    return {{"serverId", server_label(answer.server_id)},
            {"locations", std::move(locations)},
            {"truncated", answer.truncated},
            {"fallbackUsed", answer.fallback_used},
            {"evidence", false}};
}

json model_call_hierarchy(const protocol::CallHierarchyResult& answer) {
    const std::string root_path = answer.root ? answer.root->location.path : std::string();
    json incoming = json::array();
    for (const auto& call : answer.incoming) incoming.push_back(incoming_call_entry(call));
    json outgoing = json::array();
    for (const auto& call : answer.outgoing) {
        outgoing.push_back(outgoing_call_entry(call, root_path));
    }
    return {{"serverId", server_label(answer.server_id)},
            {"root", answer.root ? symbol_value(*answer.root) : json(nullptr)},
            {"incoming", std::move(incoming)},
            {"outgoing", std::move(outgoing)},
            {"incomingSupported", answer.incoming_supported},
            {"outgoingSupported", answer.outgoing_supported},
            {"truncated", answer.truncated},
            {"fallbackUsed", answer.fallback_used},
            {"evidence", false}};
}

workspace::WorkspaceResult<protocol::Position> locate_semantic_target(
    workspace::WorkspaceBackend& backend, std::string_view path, std::string_view symbol,
    std::optional<std::uint32_t> line_hint, const support::CancellationToken& token) {
    workspace::ContentSearchRequest request;
    request.query = std::string(symbol);
    request.mode = contract::KAPWorkspaceSearchMode::literal;
    request.case_mode = contract::KAPWorkspaceSearchCaseMode::sensitive;
    request.whole_word = true;
    request.path = std::string(path);
    request.context_lines = 0;
    request.limit = 50;
    request.output_bytes = 65'536;
    request.include_hidden = true;
    request.include_git_ignored = false;
    auto found = backend.search(request, token);
    if (!found) return support::unexpected(found.error());
    const std::int64_t hint = line_hint ? *line_hint : 1;
    const protocol::WorkspaceContentSearchMatch* best = nullptr;
    std::int64_t best_distance = 0;
    for (const auto& match : found->matches) {
        if (match.path != path) continue;
        const std::int64_t line = std::int64_t{match.range.start.line} + 1;
        const std::int64_t distance = std::llabs(line - hint);
        if (best == nullptr || distance < best_distance) {
            best = &match;
            best_distance = distance;
        }
    }
    if (best == nullptr) {
        WorkspaceError error;
        error.kind = WorkspaceError::Kind::NotFound;
        return support::unexpected(error);
    }
    return best->range.start;
}

ToolCallResult semantic_reading_error(const models::AgentToolCall& call,
                                      const WorkspaceError& error) {
    constexpr std::string_view kTooLarge = "The document or outline exceeded its size limit.";
    switch (error.kind) {
        case WorkspaceError::Kind::RevisionChanged:
        case WorkspaceError::Kind::OverlayGenerationMismatch:
            return tools::tool_error(call, "staleRevision",
                                     "The workspace snapshot changed; refresh the outline.");
        case WorkspaceError::Kind::ReadLimitExceeded:
            return tools::tool_error(call, "tooLarge", kTooLarge);
        case WorkspaceError::Kind::Semantic:
            switch (error.semantic.kind) {
                case LsKind::UnsupportedLanguage:
                case LsKind::CapabilityUnavailable:
                    return tools::tool_error(call, "unsupported",
                                             "This file has no supported language server; use "
                                             "bounded search and source reads.");
                case LsKind::ProjectLoading:
                    return tools::tool_error(call, "loading",
                                             "The language server is loading the project; retry "
                                             "after it is ready.");
                case LsKind::TimedOut:
                    return tools::tool_error(call, "timedOut", "The outline request timed out.");
                case LsKind::OutputLimitExceeded:
                    return tools::tool_error(call, "tooLarge", kTooLarge);
                default:
                    return tools::tool_error(call, "unavailable",
                                             "The language service is unavailable; use bounded "
                                             "search and source reads.");
            }
        default:
            return tools::tool_workspace_error(call, error);
    }
}

namespace {

// Runs a reading request with a child token under a time limit; on expiry cancels the child,
// waits for the request to wind down and answers `timed_out`.
template <class T, class Request>
CoreResult<ToolCallResult> timed_reading(const models::AgentToolCall& call,
                                         const support::CancellationToken& token,
                                         std::chrono::milliseconds time_limit, Request request,
                                         std::string_view timed_out,
                                         const std::function<json(const T&)>& shape) {
    const auto child = token.child();
    BackgroundCall<workspace::WorkspaceResult<T>> running(
        [request = std::move(request), child]() mutable { return request(child); });
    if (!running.wait_until(support::Deadline::after(time_limit))) {
        child.cancel();
        running.take();
        return tools::tool_error(call, "timedOut", timed_out);
    }
    auto result = running.take();
    if (!result) return support::unexpected(run_cancelled_error());
    if (!*result) {
        if (token.is_cancelled()) return support::unexpected(run_cancelled_error());
        return semantic_reading_error(call, result->error());
    }
    return tools::tool_success(call, shape(**result));
}

}  // namespace

CoreResult<ToolCallResult> execute_workspace_symbols(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token, std::chrono::milliseconds time_limit) {
    auto args = tool_args::parse_args<tool_args::WorkspaceSymbolsArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    const auto generation = backend->overlay_generation();
    const std::uint64_t limit = args->limit.value_or(30);
    return timed_reading<contract::KAPWorkspaceSymbolsResult>(
        call, token, time_limit,
        [backend, query = args->query, path = args->path, generation,
         limit](const support::CancellationToken& child) {
            return backend->semantic_workspace_symbols(path, generation, query, limit, child);
        },
        "The project symbol search timed out.",
        [](const contract::KAPWorkspaceSymbolsResult& answer) {
            return model_workspace_symbols(answer);
        });
}

CoreResult<ToolCallResult> execute_workspace_outline(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token, std::chrono::milliseconds time_limit) {
    auto args = tool_args::parse_args<tool_args::WorkspaceOutlineArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    const std::uint32_t start = args->start_line.value_or(1);
    const std::uint32_t end = args->end_line.value_or(kMaxLine);
    if (end < start) {
        return tools::tool_error(call, "invalidArguments", "endLine must not precede startLine.");
    }
    const std::uint32_t depth = args->max_depth.value_or(4);
    const std::uint32_t symbols = args->max_symbols.value_or(200);
    const auto generation = backend->overlay_generation();
    return timed_reading<contract::KAPDocumentSymbolsResult>(
        call, token, time_limit,
        [backend, path = args->path, generation](const support::CancellationToken& child) {
            // A tool call names no editor document: no expected revision, not automatic.
            return backend->semantic_document_symbols(path, protocol::Revision{}, generation, false,
                                                      child);
        },
        "The outline request timed out.",
        [=](const contract::KAPDocumentSymbolsResult& answer) {
            return project_outline(answer, start, end, depth, symbols);
        });
}

namespace {

template <class Args, class Request, class Shape>
CoreResult<ToolCallResult> positioned_request(const models::AgentToolCall& call,
                                              workspace::WorkspaceBackend& backend,
                                              const support::CancellationToken& token,
                                              const Args& args, Request request, Shape shape) {
    const auto fail = [&](const WorkspaceError& error) -> CoreResult<ToolCallResult> {
        if (is_cancelled_error(error) && token.is_cancelled()) {
            return support::unexpected(run_cancelled_error());
        }
        return tools::tool_workspace_error(call, error);
    };
    auto position = explicit_position(args);
    if (!position) {
        auto located =
            locate_semantic_target(backend, args.path, args.symbol, args.line_hint, token);
        if (!located) return fail(located.error());
        position = *located;
    }
    auto answer = request(workspace::SemanticTarget{args.path, *position});
    if (!answer) return fail(answer.error());
    return tools::tool_success(call, shape(*answer));
}

}  // namespace

CoreResult<ToolCallResult> execute_symbol_locations(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token) {
    auto args = tool_args::parse_args<tool_args::SymbolLocationsArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    workspace::SemanticLocationKind kind = workspace::SemanticLocationKind::Definition;
    if (args->kind == tool_args::SymbolLocationKindArg::References) {
        kind = workspace::SemanticLocationKind::References;
    } else if (args->kind == tool_args::SymbolLocationKindArg::Implementations) {
        kind = workspace::SemanticLocationKind::Implementations;
    }
    const bool declaration = kind == workspace::SemanticLocationKind::References &&
                             args->include_declaration.value_or(false);
    return positioned_request(
        call, *backend, token, *args,
        [&](workspace::SemanticTarget target) {
            return backend->semantic_locations(std::move(target), kind, declaration, token);
        },
        [](const protocol::SemanticLocationsResult& answer) {
            return model_semantic_locations(answer);
        });
}

CoreResult<ToolCallResult> execute_call_hierarchy(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const support::CancellationToken& token) {
    auto args = tool_args::parse_args<tool_args::CallHierarchyArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    return positioned_request(
        call, *backend, token, *args,
        [&](workspace::SemanticTarget target) {
            return backend->semantic_call_hierarchy(std::move(target), token);
        },
        [](const protocol::CallHierarchyResult& answer) { return model_call_hierarchy(answer); });
}

}  // namespace kesto::core::semantic
