// Hover, outlines, project symbols, definitions, references, implementations and call
// hierarchies of the local workspace, with the servers' status, configuration and preparation.
#include <algorithm>
#include <cstring>

#include "kesto-language-service/reading.h"
#include "kesto-language-service/semantic_records.h"
#include "kesto-language-service/status.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/semantic_common.h"

namespace kesto::workspace {

using semantic::failure;
using semantic::LsKind;
using Kind = WorkspaceError::Kind;
using Clock = support::Deadline::Clock;
using lsp::LanguageServiceError;

namespace {

constexpr std::uint64_t kHoverBudget = 16'384;
constexpr std::size_t kSymbolQueryCharacters = 128;
constexpr std::uint64_t kSymbolLimitMax = 200;

lsp::ServerProfile header_of(lsp::SemanticServerId server) {
    return {server == lsp::SemanticServerId::RustAnalyzer, false, server};
}

bool project_confirmed(const lsp::ServerSession& session) {
    return !session.health_switch() || session.health().current().quiescent;
}

// One scheduled request with the reading and navigation outcome mapping.
template <class M>
support::Expected<typename M::Result, LanguageServiceError> send(
    lsp::ServerSession& session, const typename M::Params& params,
    const support::CancellationToken& token) {
    auto reply = session.request<M>(params, token, Clock::now());
    if (!reply) return support::unexpected(semantic::request_failure(reply.error(), M::method));
    return std::move(*reply);
}

bool stops_session(const LanguageServiceError& error) {
    return error.kind == LsKind::ProcessFailed || error.kind == LsKind::ProtocolFailed;
}

contract::KAPRange to_contract(const lsp::OutlineRange& range) {
    return {{range.start.line, range.start.character}, {range.end.line, range.end.character}};
}

contract::KAPDocumentSymbol to_contract(const lsp::OutlineSymbol& symbol) {
    contract::KAPDocumentSymbol out;
    out.name = symbol.name;
    out.kind = symbol.kind;
    out.detail = symbol.detail;
    out.range = to_contract(symbol.range);
    out.selectionRange = to_contract(symbol.selection_range);
    for (const auto& child : symbol.children) out.children.push_back(to_contract(child));
    return out;
}

bool position_before(const lsp::OutlinePosition& a, const lsp::OutlinePosition& b) {
    return a.line != b.line ? a.line < b.line : a.character < b.character;
}

// SHA-256 over the path, then per document in path order: length, path, version, text digest.
lsp::SymbolCacheKey outline_key(std::string_view path,
                                const std::vector<lsp::SemanticDocument>& documents) {
    std::vector<const lsp::SemanticDocument*> sorted;
    for (const auto& document : documents) sorted.push_back(&document);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->path < b->path; });
    std::string input(path);
    for (const auto* document : sorted) {
        const std::uint64_t length = document->path.size();
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
        input += document->path;
        const auto version = static_cast<std::uint32_t>(document->version);
        for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
        const auto digest = support::sha256(document->text);
        input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    const auto key = support::sha256(input);
    lsp::SymbolCacheKey out{};
    std::memcpy(out.data(), key.data(), out.size());
    return out;
}

// The text cut to at most `limit` bytes at a character boundary.
std::string_view cut_utf8(std::string_view text, std::uint64_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = static_cast<std::size_t>(limit);
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

contract::KAPSemanticServerStatus own_status(const lsp::ServerProfile& header,
                                             contract::KAPSemanticServerState state) {
    contract::KAPSemanticServerStatus status;
    status.serverId = std::string(lsp::server_id_name(header.server));
    status.state = state;
    status.safeProfile = true;
    status.managedInstallSupported = header.managed_install_supported;
    return status;
}

protocol::SemanticLocationsResult to_protocol(lsp::SemanticLocationsResult result) {
    protocol::SemanticLocationsResult out;
    out.server_id = semantic::to_protocol(result.server_id);
    out.locations = std::move(result.locations);
    out.truncated = result.truncated;
    out.fallback_used = result.fallback_used;
    return out;
}

}  // namespace

// ---- Reading requests: hover, outline, project symbols.

WorkspaceResult<contract::KAPHoverResult> LocalWorkspace::semantic_hover(
    SemanticTarget target, protocol::Revision expected_revision, std::uint64_t overlay_generation,
    bool automatic, const support::CancellationToken& token) {
    auto snapshot = reading_snapshot(target.path, expected_revision, overlay_generation);
    if (!snapshot) return support::unexpected(std::move(snapshot).error());
    if (auto valid =
            validate_position(snapshot->text, target.position.line, target.position.character);
        !valid) {
        return support::unexpected(std::move(valid).error());
    }
    auto documents = snapshot_documents(*snapshot, false);
    if (!documents) return support::unexpected(std::move(documents).error());
    auto session =
        language_->reading_session(target.path, semantic::sync_batch(*documents), automatic, token);
    if (!session) return failure(std::move(session).error());
    const auto& live = *session;
    const auto asked = [&]() -> support::Expected<std::optional<lsp::Hover>, LanguageServiceError> {
        if (!live->semantic_capabilities().hover) {
            return support::unexpected(
                LanguageServiceError{LsKind::CapabilityUnavailable, "hover"});
        }
        auto uri = live->uri_for_logical_path(target.path);
        if (!uri) return support::unexpected(std::move(uri).error());
        return send<lsp::HoverRequest>(
            *live, {*uri, {target.position.line, target.position.character}}, token);
    }();
    if (!asked) {
        if (stops_session(asked.error())) language_->record_session_failure(live, asked.error());
        return failure(asked.error());
    }
    contract::KAPHoverResult result;
    std::vector<lsp::reading::HoverBlock> blocks;
    std::optional<lsp::Range> range;
    if (*asked) {
        const auto& contents = (*asked)->contents;
        if (contents.is_object() && contents.contains("kind")) {
            const auto value = contents.find("value");
            blocks.push_back({value != contents.end() && value->is_string()
                                  ? value->get<std::string>()
                                  : std::string(),
                              std::nullopt});
        } else if (contents.is_array()) {
            for (const auto& item : contents) blocks.push_back(lsp::reading::marked_block(item));
        } else {
            blocks.push_back(lsp::reading::marked_block(contents));
        }
        range = (*asked)->range;
    }
    std::uint64_t allowance = kHoverBudget;
    for (auto& block : blocks) {
        if (allowance == 0) break;
        if (block.text.size() > allowance) {
            block.text = std::string(cut_utf8(block.text, allowance));
            result.truncated = true;
        }
        allowance -= block.text.size();
        if (!block.text.empty()) result.contents.push_back({block.language, block.text});
        if (allowance == 0) result.truncated = true;
    }
    result.serverId = semantic::result_server(live->server());
    result.sessionGeneration = live->generation();
    if (range) {
        result.range = contract::KAPRange{{range->start.line, range->start.character},
                                          {range->end.line, range->end.character}};
        if (auto valid = validate_range(snapshot->text, *result.range); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    if (auto same = check_reading_snapshot(*snapshot); !same)
        return support::unexpected(same.error());
    result.path = snapshot->identity.path;
    result.revision = semantic::revision_json(snapshot->identity.revision);
    result.overlayGeneration = snapshot->identity.overlay_generation;
    return result;
}

WorkspaceResult<contract::KAPDocumentSymbolsResult> LocalWorkspace::semantic_document_symbols(
    std::string_view path, protocol::Revision expected_revision, std::uint64_t overlay_generation,
    bool automatic, const support::CancellationToken& token) {
    auto snapshot = reading_snapshot(path, expected_revision, overlay_generation);
    if (!snapshot) return support::unexpected(std::move(snapshot).error());
    auto documents = snapshot_documents(*snapshot, false);
    if (!documents) return support::unexpected(std::move(documents).error());
    const std::string own(path);
    auto session =
        language_->reading_session(own, semantic::sync_batch(*documents), automatic, token);
    if (!session) return failure(std::move(session).error());
    const auto live = *session;
    if (!live->semantic_capabilities().document_symbols) {
        return failure(LsKind::CapabilityUnavailable, "documentSymbols");
    }
    const auto key = outline_key(path, *documents);
    auto outline = live->document_symbol_cache().lookup(key);
    if (!outline) {
        auto shaped = [&]() -> support::Expected<lsp::CachedOutline, LanguageServiceError> {
            auto uri = live->uri_for_logical_path(path);
            if (!uri) return support::unexpected(std::move(uri).error());
            auto answer = send<lsp::DocumentSymbols>(*live, {*uri}, token);
            if (!answer) return support::unexpected(std::move(answer).error());
            lsp::SymbolOutline result;
            result.server_id = live->server();
            result.session_generation = live->generation();
            result.hierarchical = true;
            lsp::reading::SymbolBudget budget;
            const auto take = [&](const lsp::DocumentSymbol& symbol)
                -> support::Expected<void, LanguageServiceError> {
                auto normalized = lsp::reading::normalize_document_symbol(symbol, 0, budget);
                if (!normalized) return support::unexpected(std::move(normalized).error());
                if (*normalized) result.symbols.push_back(std::move(**normalized));
                return {};
            };
            if (*answer) {
                if (const auto* nested = std::get_if<std::vector<lsp::DocumentSymbol>>(&**answer)) {
                    for (const auto& symbol : *nested) {
                        if (auto done = take(symbol); !done)
                            return support::unexpected(done.error());
                    }
                } else {
                    result.hierarchical = false;
                    for (const auto& info :
                         std::get<std::vector<lsp::SymbolInformation>>(**answer)) {
                        auto where = live->logical_path_for_uri(info.location.uri);
                        if (!where) return support::unexpected(std::move(where).error());
                        if (*where != path) {
                            return support::unexpected(
                                LanguageServiceError{LsKind::UriOutsideWorkspace, {}});
                        }
                        lsp::DocumentSymbol symbol;
                        symbol.name = info.name;
                        symbol.kind = info.kind;
                        symbol.range = info.location.range;
                        symbol.selection_range = info.location.range;
                        if (auto done = take(symbol); !done)
                            return support::unexpected(done.error());
                    }
                }
            }
            result.truncated = budget.truncated;
            std::stable_sort(result.symbols.begin(), result.symbols.end(),
                             [](const auto& a, const auto& b) {
                                 return position_before(a.range.start, b.range.start);
                             });
            if (result.symbols.empty() && !project_confirmed(*live)) {
                return support::unexpected(LanguageServiceError{LsKind::ProjectLoading, {}});
            }
            const auto size = lsp::to_compact_json(result).size();
            lsp::CachedOutline cached;
            cached.hierarchical = result.hierarchical;
            cached.truncated = result.truncated;
            for (const auto& symbol : result.symbols) cached.symbols.push_back(to_contract(symbol));
            live->document_symbol_cache().insert(key, cached, size);
            return cached;
        }();
        if (!shaped) {
            if (stops_session(shaped.error()))
                language_->record_session_failure(live, shaped.error());
            return failure(shaped.error());
        }
        outline = std::move(*shaped);
    }
    const TextPositions positions(snapshot->text);
    for (const auto& symbol : outline->symbols) {
        if (auto valid = validate_symbol(symbol, positions); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    if (auto same = check_reading_snapshot(*snapshot); !same)
        return support::unexpected(same.error());
    contract::KAPDocumentSymbolsResult result;
    result.serverId = semantic::result_server(live->server());
    result.sessionGeneration = live->generation();
    result.truncated = outline->truncated;
    result.hierarchical = outline->hierarchical;
    result.symbols = std::move(outline->symbols);
    result.path = snapshot->identity.path;
    result.revision = semantic::revision_json(snapshot->identity.revision);
    result.overlayGeneration = snapshot->identity.overlay_generation;
    return result;
}

WorkspaceResult<contract::KAPWorkspaceSymbolsResult> LocalWorkspace::semantic_workspace_symbols(
    std::string_view anchor_path, std::uint64_t overlay_generation, std::string_view query,
    std::uint64_t limit, const support::CancellationToken& token) {
    auto snapshot = reading_snapshot(anchor_path, std::nullopt, overlay_generation);
    if (!snapshot) return support::unexpected(std::move(snapshot).error());
    auto documents = semantic_documents_for_path(anchor_path);
    if (!documents) return support::unexpected(std::move(documents).error());
    for (const auto& document : *documents) {
        if (document.text.size() > kSemanticDocumentLimit) {
            return support::unexpected(WorkspaceError::read_limit(
                document.path, document.text.size(), kSemanticDocumentLimit));
        }
    }
    if (support::trim_unicode_white_space(query).empty() ||
        support::count_code_points(query) > kSymbolQueryCharacters || limit == 0 ||
        limit > kSymbolLimitMax) {
        return failure(LsKind::InvalidWorkspacePath, "invalid symbol query");
    }
    const std::string anchor(anchor_path);
    auto session =
        language_->reading_session(anchor, semantic::sync_batch(*documents), false, token);
    if (!session) return failure(std::move(session).error());
    const auto live = *session;
    contract::KAPWorkspaceSymbolsResult result;
    auto asked = [&]() -> support::Expected<void, LanguageServiceError> {
        if (!live->semantic_capabilities().workspace_symbols) {
            return support::unexpected(
                LanguageServiceError{LsKind::CapabilityUnavailable, "workspaceSymbols"});
        }
        auto answer = send<lsp::WorkspaceSymbols>(*live, {std::string(query)}, token);
        if (!answer) return support::unexpected(std::move(answer).error());
        const auto root = live->workspace_root();
        const auto project = live->project_root().value_or(root);
        const auto relative = project.lexically_relative(root);
        const auto text = relative.generic_string();
        if (relative.empty() || text.rfind("..", 0) == 0) {
            return support::unexpected(LanguageServiceError{LsKind::UriOutsideWorkspace, {}});
        }
        result.projectRoot = text == "." ? std::string() : text;
        std::replace(result.projectRoot.begin(), result.projectRoot.end(), '\\', '/');
        result.incomplete = !project_confirmed(*live);
        if (!*answer) return {};
        std::vector<std::optional<lsp::SymbolEntry>> entries;  // none: a symbol without a range
        std::visit(
            [&](const auto& list) {
                for (const auto& item : list) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, lsp::SymbolInformation>) {
                        entries.push_back(lsp::SymbolEntry{item.name, item.kind, item.location.uri,
                                                           item.location.range, item.location.range,
                                                           item.container_name});
                    } else {
                        if (!item.range) {
                            entries.emplace_back();
                            continue;
                        }
                        entries.push_back(lsp::SymbolEntry{item.name, item.kind, item.uri,
                                                           *item.range, *item.range,
                                                           item.container_name});
                    }
                }
            },
            **answer);
        for (const auto& slot : entries) {
            if (!slot) {
                result.incomplete = true;
                continue;
            }
            const auto& entry = *slot;
            auto where = live->logical_path_for_uri(entry.uri);
            if (!where) continue;
            if (!result.projectRoot.empty() && where->rfind(result.projectRoot + "/", 0) != 0) {
                continue;
            }
            const auto& r = entry.range;
            if (r.end.line < r.start.line ||
                (r.end.line == r.start.line && r.end.character < r.start.character)) {
                return support::unexpected(
                    LanguageServiceError{LsKind::ProtocolFailed, "invalid symbol range"});
            }
            if (result.symbols.size() >= limit) {
                result.truncated = true;
                continue;
            }
            auto symbol = live->uris().normalize_symbol(entry);
            if (!symbol) continue;
            std::string name = symbol->name;
            if (support::count_code_points(name) > 256) {
                std::size_t at = 0;
                for (int i = 0; i < 256; ++i) at += support::decode_utf8_at(name, at).length;
                name.resize(at);
            }
            symbol->name = std::move(name);
            result.symbols.push_back(std::move(*symbol));
        }
        return {};
    }();
    if (!asked) {
        if (stops_session(asked.error())) language_->record_session_failure(live, asked.error());
        return failure(asked.error());
    }
    const auto match_class = [&](const std::string& name) {
        if (name == query) return 0;
        if (name.rfind(query, 0) == 0) return 1;
        return 2;
    };
    std::stable_sort(result.symbols.begin(), result.symbols.end(),
                     [&](const auto& a, const auto& b) {
                         const int ca = match_class(a.name);
                         const int cb = match_class(b.name);
                         if (ca != cb) return ca < cb;
                         if (a.name != b.name) return a.name < b.name;
                         if (a.location.path != b.location.path)
                             return a.location.path < b.location.path;
                         return a.location.range.start.line < b.location.range.start.line;
                     });
    result.serverId = semantic::result_server(live->server());
    result.sessionGeneration = live->generation();
    // The files as they are now: symbols whose text is gone are dropped.
    std::map<std::string, std::optional<TextPositions>> files;
    for (const auto& symbol : result.symbols) files.try_emplace(symbol.location.path);
    for (auto& [file, positions] : files) {
        auto text = read(file, std::nullopt, kSemanticDocumentLimit);
        if (text && !text->truncated) positions.emplace(text->content);
    }
    const auto before = result.symbols.size();
    std::erase_if(result.symbols, [&](const contract::KAPSemanticSymbol& symbol) {
        const auto& positions = files[symbol.location.path];
        if (!positions) return true;
        if (!revalidate_location(symbol.location)) return true;
        const auto& r = symbol.location.range;
        return !positions->validate_position(r.start.line, r.start.character) ||
               !positions->validate_position(r.end.line, r.end.character);
    });
    if (result.symbols.size() != before) result.incomplete = true;
    if (auto same = check_reading_snapshot(*snapshot); !same)
        return support::unexpected(same.error());
    result.overlayGeneration = snapshot->identity.overlay_generation;
    return result;
}

// ---- Navigation: locations and call hierarchies.

WorkspaceResult<protocol::SemanticLocationsResult> LocalWorkspace::semantic_locations(
    SemanticTarget target, SemanticLocationKind kind, bool include_declaration,
    const support::CancellationToken& token) {
    auto documents = semantic_documents(target);
    if (!documents) return support::unexpected(std::move(documents).error());
    auto answered = [&]() -> support::Expected<lsp::SemanticLocationsResult, LanguageServiceError> {
        const auto server = semantic::server_for_path(target.path);
        if (!server) {
            return support::unexpected(
                LanguageServiceError{LsKind::UnsupportedLanguage, target.path});
        }
        std::shared_ptr<lsp::ServerSession> session;
        {
            auto permit = language_->operation_permit(*server, token);
            if (!permit) return support::unexpected(std::move(permit).error());
            auto acquired = language_->acquire_session(target.path, token);
            if (!acquired) return support::unexpected(std::move(acquired).error());
            session = std::move(*acquired);
            auto synced = language_->sync_project_documents(
                *session, semantic::sync_batch(*documents), token);
            if (!synced) return support::unexpected(std::move(synced).error());
        }
        const auto request = kind == SemanticLocationKind::Definition
                                 ? lsp::ServerSession::LocationRequest::Definition
                             : kind == SemanticLocationKind::References
                                 ? lsp::ServerSession::LocationRequest::References
                                 : lsp::ServerSession::LocationRequest::Implementations;
        return session->locations(request, target.path,
                                  {target.position.line, target.position.character},
                                  include_declaration, token);
    }();
    if (!answered) {
        const auto& error = answered.error();
        if (semantic::fallback_eligible(error.kind)) return semantic_text_fallback(target, token);
        return support::unexpected(semantic::cancelled_or_semantic(error));
    }
    const auto resolved = std::move(answered->resolved_paths);
    auto result = to_protocol(std::move(*answered));
    if (!result.locations.empty()) {
        if (auto valid = revalidate_locations(result.locations, &resolved); !valid) {
            return support::unexpected(std::move(valid).error());
        }
        return result;
    }
    auto fallback = semantic_text_fallback(target, token);
    if (!fallback && fallback.error().kind == Kind::InvalidSearch) return result;
    return fallback;
}

WorkspaceResult<protocol::CallHierarchyResult> LocalWorkspace::semantic_call_hierarchy(
    SemanticTarget target, const support::CancellationToken& token) {
    const auto server = semantic::server_for_path(target.path);
    if (!server) return failure(LsKind::UnsupportedLanguage, target.path);
    auto documents = semantic_documents(target);
    if (!documents) return support::unexpected(std::move(documents).error());
    auto answered =
        [&]() -> support::Expected<protocol::CallHierarchyResult, LanguageServiceError> {
        std::shared_ptr<lsp::ServerSession> session;
        {
            auto permit = language_->operation_permit(*server, token);
            if (!permit) return support::unexpected(std::move(permit).error());
            auto acquired = language_->acquire_session(target.path, token);
            if (!acquired) return support::unexpected(std::move(acquired).error());
            session = std::move(*acquired);
            auto synced = language_->sync_project_documents(
                *session, semantic::sync_batch(*documents), token);
            if (!synced) return support::unexpected(std::move(synced).error());
        }
        return session->call_hierarchy(target.path,
                                       {target.position.line, target.position.character}, token);
    }();
    if (!answered) {
        const auto& error = answered.error();
        if (semantic::fallback_eligible(error.kind)) {
            protocol::CallHierarchyResult empty;
            empty.server_id = semantic::to_protocol(*server);
            empty.fallback_used = true;
            return empty;
        }
        return support::unexpected(semantic::cancelled_or_semantic(error));
    }
    if (answered->root) {
        if (auto valid = revalidate_location(answered->root->location); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    for (const auto* calls : {&answered->incoming, &answered->outgoing}) {
        for (const auto& call : *calls) {
            if (auto valid = revalidate_location(call.symbol.location); !valid) {
                return support::unexpected(std::move(valid).error());
            }
            for (const auto& site : call.call_sites) {
                if (site.end.line < site.start.line ||
                    (site.end.line == site.start.line &&
                     site.end.character < site.start.character)) {
                    return failure(LsKind::ProtocolFailed, "invalid server range");
                }
            }
        }
    }
    return std::move(*answered);
}

// ---- Status, configuration and preparation.

WorkspaceResult<contract::KAPSemanticServerStatus> LocalWorkspace::semantic_status(
    std::string_view path, const support::CancellationToken& token) {
    using State = contract::KAPSemanticServerState;
    if (auto allowed = paths_.ensure_overlay_path_allowed(path); !allowed) {
        return support::unexpected(std::move(allowed).error());
    }
    if (language_->shutting_down() || token.is_cancelled()) {
        return support::unexpected(WorkspaceError::bare(Kind::Cancelled));
    }
    const auto server = semantic::server_for_path(path);
    if (!server) return failure(LsKind::UnsupportedLanguage, std::string(path));
    const auto header = header_of(*server);
    const auto configuration = language_->configuration(*server);
    if (!configuration.enabled) {
        auto status = own_status(header, State::disabled);
        status.message = "disabled by user";
        return status;
    }
    const auto running = language_->session(*server);
    if (running && !running->project()) return lsp::session_status(header, *running);
    const auto starting = language_->starting(*server);
    const auto starting_status = [&] {
        auto status = own_status(header, State::starting);
        status.version = configuration.managed_version;
        return status;
    };
    if (starting && !*starting) return starting_status();
    auto context = language_->project_context(std::string(path), header, token, false);
    if (!context) {
        auto status = lsp::prepare_error_status(header, configuration, std::move(context).error());
        if (auto* error = std::get_if<LanguageServiceError>(&status)) {
            return support::unexpected(semantic::cancelled_or_semantic(std::move(*error)));
        }
        return std::get<contract::KAPSemanticServerStatus>(std::move(status));
    }
    if (starting && lsp::same_project(*starting, *context)) return starting_status();
    if (running && lsp::same_project(running->project(), *context)) {
        return lsp::session_status(header, *running);
    }
    if (const auto record = language_->start_record(*server);
        record && lsp::same_project(record->project, *context)) {
        auto status = own_status(header, State::failed);
        status.version = configuration.managed_version;
        status.message = record->message;
        return status;
    }
    auto launch = language_->resolve_launch(header, configuration.managed_version, *context, token);
    if (launch) {
        auto status = own_status(header, State::available);
        status.source = std::string(lsp::server_source_name(launch->source));
        status.version = launch->version;
        return status;
    }
    switch (launch.error().kind) {
        case LsKind::NotInstalled: {
            auto status = own_status(header, State::missing);
            status.version = configuration.managed_version;
            status.message = "language server is not installed";
            return status;
        }
        case LsKind::ToolchainUnavailable: {
            auto status = own_status(header, State::failed);
            status.message = "workspace Rust toolchain unavailable";
            return status;
        }
        default:
            return support::unexpected(semantic::cancelled_or_semantic(launch.error()));
    }
}

WorkspaceResult<void> LocalWorkspace::configure_semantic_server(
    protocol::SemanticServerId id, bool enabled, std::optional<std::string> managed_version) {
    const auto server = semantic::to_lsp(id);
    if (language_->shutting_down()) return failure(LanguageServiceError::cancelled());
    if (managed_version) {
        if (server != lsp::SemanticServerId::RustAnalyzer) {
            return failure(LsKind::InvalidWorkspacePath,
                           "managed version is unsupported for this language server");
        }
        const auto& v = *managed_version;
        const bool valid =
            !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
            });
        if (!valid) return failure(LsKind::InvalidWorkspacePath, "invalid managed server version");
    }
    const bool swift = server == lsp::SemanticServerId::SourcekitLsp;
    if (swift) language_->cancel_development_work();
    auto gate = language_->operation_gate(server);
    gate->acquire(support::CancellationToken::none());
    lsp::OperationPermit permit(gate);
    if (language_->shutting_down()) return failure(LanguageServiceError::cancelled());
    if (swift) language_->cancel_development_work();
    language_->configure(server, {std::move(managed_version), enabled});
    return {};
}

WorkspaceResult<contract::KAPSemanticServerStatus> LocalWorkspace::prepare_semantic_server(
    std::string_view path, const support::CancellationToken& token) {
    auto documents = semantic_documents_for_path(path);
    if (!documents) return support::unexpected(std::move(documents).error());
    const auto server = semantic::server_for_path(path);
    if (!server) return failure(LsKind::UnsupportedLanguage, std::string(path));
    auto permit = language_->operation_permit(*server, token);
    if (!permit) return support::unexpected(semantic::cancelled_or_semantic(permit.error()));
    const auto header = header_of(*server);
    const auto configuration = language_->configuration(*server);
    const auto as_status =
        [&](LanguageServiceError error) -> WorkspaceResult<contract::KAPSemanticServerStatus> {
        auto status = lsp::prepare_error_status(header, configuration, std::move(error));
        if (auto* left = std::get_if<LanguageServiceError>(&status)) {
            return support::unexpected(semantic::cancelled_or_semantic(std::move(*left)));
        }
        return std::get<contract::KAPSemanticServerStatus>(std::move(status));
    };
    auto session = language_->acquire_session(std::string(path), token);
    if (!session) return as_status(std::move(session).error());
    auto synced =
        language_->sync_project_documents(**session, semantic::sync_batch(*documents), token);
    if (!synced) return as_status(std::move(synced).error());
    return lsp::session_status(header, **session);
}

}  // namespace kesto::workspace
