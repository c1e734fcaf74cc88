// The editor's side of the language servers: development trust, documents kept in step with the
// editor, diagnostics and checks, and completion, signature help and formatting bound to the
// exact document revision and editor session they were asked for.
#include <algorithm>

#include "kesto-language-service/editor.h"
#include "kesto-language-service/semantic_records.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/path_rules.h"
#include "kesto-workspace/semantic_common.h"

namespace kesto::workspace {

using semantic::failure;
using semantic::LsKind;
using Kind = WorkspaceError::Kind;
using Clock = support::Deadline::Clock;
using lsp::LanguageServiceError;

namespace {

constexpr std::uint64_t kMaxCompletionItems = 200;
constexpr std::uint64_t kMaxRawItemBytes = 65'536;
constexpr std::uint64_t kMaxRawTotalBytes = 1'048'576;
constexpr std::uint64_t kMaxReturnedBytes = 262'144;
constexpr std::uint64_t kReturnedReserve = 16'384;
constexpr std::uint64_t kMaxResolvedBytes = 262'144;
constexpr std::chrono::seconds kCompletionEntryAge{30};
constexpr std::size_t kMaxSignatures = 8;
constexpr std::size_t kMaxSignatureLabel = 8'192;
constexpr std::uint64_t kMaxSignatureBytes = 262'144;
constexpr std::size_t kMaxFormatEdits = 10'000;
constexpr std::uint64_t kMaxFormatText = 4'194'304;

constexpr std::uint64_t kMax32 = 4'294'967'295ULL;

contract::KAPEditorResultContext result_context_of(const DocumentSnapshot& snapshot,
                                                   std::uint64_t session_generation) {
    return {snapshot.identity.path, semantic::revision_json(snapshot.identity.revision),
            snapshot.identity.overlay_generation, session_generation};
}

lsp::Range to_lsp(const contract::KAPRange& range) {
    return {{static_cast<std::uint32_t>(range.start.line),
             static_cast<std::uint32_t>(range.start.character)},
            {static_cast<std::uint32_t>(range.end.line),
             static_cast<std::uint32_t>(range.end.character)}};
}

contract::KAPRange to_contract(const lsp::Range& range) {
    return {{range.start.line, range.start.character}, {range.end.line, range.end.character}};
}

std::uint64_t utf16_length(std::string_view text) {
    std::uint64_t units = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The editor request's frame between choosing the session and shaping the answer: capability,
// the document-change counter before and after, and the outcome mapping of editor requests.
template <class M>
support::Expected<typename M::Result, LanguageServiceError> editor_send(
    lsp::ServerSession& session, std::uint64_t changes, const typename M::Params& params,
    const support::CancellationToken& token) {
    if (session.sync_generation() != changes) {
        return support::unexpected(LanguageServiceError{LsKind::ProjectLoading, {}});
    }
    auto reply = session.request<M>(params, token, Clock::now());
    if (session.sync_generation() != changes) {
        return support::unexpected(LanguageServiceError{LsKind::ProjectLoading, {}});
    }
    if (!reply) return support::unexpected(lsp::to_service_error(reply.error(), M::method));
    return std::move(*reply);
}

}  // namespace

struct LocalWorkspace::EditorSnapshot {
    DocumentSnapshot snapshot;
    std::vector<lsp::SemanticDocument> documents;
};

WorkspaceResult<LocalWorkspace::EditorSnapshot> LocalWorkspace::editor_snapshot(
    const contract::KAPEditorQueryContext& query) {
    const auto revision = semantic::read_revision(query.expectedRevision);
    if (!revision) return fail(Kind::InvalidPath, "invalid editor revision");
    auto snapshot = reading_snapshot(query.path, *revision, query.overlayGeneration);
    if (!snapshot) return support::unexpected(std::move(snapshot).error());
    auto documents = snapshot_documents(*snapshot, true);
    if (!documents) return support::unexpected(std::move(documents).error());
    return EditorSnapshot{std::move(*snapshot), std::move(*documents)};
}

namespace {

// Session, capability and development tools for one editor request.
struct EditorSession {
    std::shared_ptr<lsp::ServerSession> session;
    std::uint64_t changes = 0;
};

}  // namespace

// ---- Development trust and editor documents.

WorkspaceResult<contract::KAPWorkspaceDevelopmentTrustContext>
LocalWorkspace::configure_workspace_development_trust(
    contract::KAPWorkspaceDevelopmentTrustConfigureParams&& params,
    const support::CancellationToken& token) {
    if (language_->shutting_down()) return failure(LanguageServiceError::cancelled());
    if (semantic::lossy_utf8(language_->root().native()) != params.canonicalRoot) {
        return failure(LsKind::UriOutsideWorkspace);
    }
    const auto generation = language_->begin_trust_change(params.trusted);
    if (!params.trusted) {
        language_->cancel_development_work();
        language_->remove_session(lsp::SemanticServerId::RustAnalyzer);
        language_->remove_session(lsp::SemanticServerId::SourcekitLsp);
    }
    auto rust = language_->operation_permit(lsp::SemanticServerId::RustAnalyzer, token);
    if (!rust) return failure(std::move(rust).error());
    auto swift = language_->operation_permit(lsp::SemanticServerId::SourcekitLsp, token);
    if (!swift) return failure(std::move(swift).error());
    if (token.is_cancelled() || language_->trust_generation() != generation) {
        return failure(LanguageServiceError::cancelled());
    }
    if (params.trusted) {
        auto identity = lsp::development::directory_identity(language_->root());
        if (!identity) return failure(std::move(identity).error());
        if (*identity != params.workspaceIdentity) {
            return failure(LsKind::InvalidWorkspacePath,
                           "Workspace identity changed; review trust again");
        }
    }
    if (!language_->store_trust_if_current(
            generation, params.trusted ? std::optional(params.workspaceIdentity) : std::nullopt)) {
        return failure(LanguageServiceError::cancelled());
    }
    language_->remove_session(lsp::SemanticServerId::RustAnalyzer);
    language_->remove_session(lsp::SemanticServerId::SourcekitLsp);
    language_->forget_project_records();
    language_->forget_start_record(lsp::SemanticServerId::RustAnalyzer);
    language_->forget_start_record(lsp::SemanticServerId::SourcekitLsp);
    return contract::KAPWorkspaceDevelopmentTrustContext{
        std::move(params.canonicalRoot), std::move(params.workspaceIdentity), params.trusted};
}

WorkspaceResult<contract::KAPDevelopmentContext> LocalWorkspace::editor_development_context(
    std::string_view path, const support::CancellationToken& token) {
    if (auto allowed = paths_.ensure_overlay_path_allowed(path); !allowed) {
        return support::unexpected(std::move(allowed).error());
    }
    auto project = language_->development_project(std::string(path), token, true);
    if (!project) return failure(std::move(project).error());
    auto context = language_->development_context(*project);
    if (!context) return failure(std::move(context).error());
    contract::KAPDevelopmentContext out;
    out.projectRoot = context->project_root;
    out.canonicalRoot = context->canonical_root;
    out.projectIdentity = context->project_identity;
    out.trusted = context->trusted;
    const bool swift = context->server_id == lsp::SemanticServerId::SourcekitLsp;
    out.serverId = swift ? contract::KAPDevelopmentContextServerId::sourcekitLsp
                         : contract::KAPDevelopmentContextServerId::rustAnalyzer;
    out.languageId = swift ? contract::KAPDevelopmentContextLanguageId::swift
                           : contract::KAPDevelopmentContextLanguageId::rust;
    out.projectKind = context->project_kind == "cargo"
                          ? contract::KAPDevelopmentContextProjectKind::cargo
                      : context->project_kind == "swiftPM"
                          ? contract::KAPDevelopmentContextProjectKind::swiftPM
                          : contract::KAPDevelopmentContextProjectKind::standalone;
    return out;
}

WorkspaceResult<contract::KAPEditorSyncResult> LocalWorkspace::sync_editor_document(
    contract::KAPEditorDocumentParams&& params, const support::CancellationToken& token) {
    const auto revision = semantic::read_revision(params.expectedRevision);
    if (!revision) return fail(Kind::InvalidPath, "invalid editor revision");
    auto snapshot = reading_snapshot(params.path, *revision, params.overlayGeneration);
    if (!snapshot) return support::unexpected(std::move(snapshot).error());
    auto documents = snapshot_documents(*snapshot, true);
    if (!documents) return support::unexpected(std::move(documents).error());
    const auto server = semantic::server_for_path(params.path);
    if (!server) return failure(LsKind::UnsupportedLanguage, params.path);
    contract::KAPEditorSyncResult result;
    {
        auto permit = language_->operation_permit(*server, token);
        if (!permit) return failure(std::move(permit).error());
        auto project = language_->development_project(params.path, token, true);
        if (!project) return failure(std::move(project).error());
        if (!language_->project_is_trusted(project->root)) {
            language_->remove_session(*server);
            return failure(LsKind::NotTrusted);
        }
        auto session = language_->acquire_session(params.path, token);
        if (!session) return failure(std::move(session).error());
        if (!(*session)->trusted()) return failure(LsKind::NotTrusted);
        auto synced =
            language_->sync_project_documents(**session, semantic::sync_batch(*documents), token);
        if (!synced) return failure(std::move(synced).error());
        if (params.saved) {
            auto open = (*session)->open_document_text(params.path);
            if (!open) return failure(std::move(open).error());
            if (!*open) return failure(LsKind::InvalidWorkspacePath, "saved document is not open");
            if (auto saved = (*session)->notify_saved(params.path); !saved) {
                return failure(std::move(saved).error());
            }
        }
        const auto [capabilities, rust] = (*session)->editor_capabilities();
        result.editorCapabilities = {capabilities.completion,
                                     capabilities.completion_resolve,
                                     capabilities.signature_help,
                                     capabilities.formatting,
                                     rust,
                                     capabilities.trigger_characters};
        result.editorSessionGeneration = (*session)->generation();
    }
    if (auto same = check_reading_snapshot(*snapshot); !same)
        return support::unexpected(same.error());
    result.overlayGeneration = snapshot->identity.overlay_generation;
    return result;
}

WorkspaceResult<void> LocalWorkspace::close_editor_document(
    contract::KAPEditorCloseParams&& params, const support::CancellationToken& token) {
    if (auto valid = validate_relative_path(params.path, false); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (paths_.excluded_or_sensitive(params.path)) {
        return fail(Kind::InvalidPath, params.path + " is excluded");
    }
    const auto server = semantic::server_for_path(params.path);
    if (!server) return failure(LsKind::UnsupportedLanguage, params.path);
    auto permit = language_->operation_permit(*server, token);
    if (!permit) return failure(std::move(permit).error());
    const auto session = language_->session(*server);
    if (!session) return {};
    auto closed = session->close_document(params.path, params.expectedRevision);
    if (!closed) return failure(std::move(closed).error());
    return {};
}

std::optional<EditorDiagnosticsUpdate> LocalWorkspace::editor_diagnostics(
    protocol::SemanticServerId server, EditorDiagnosticsCursor cursor) {
    auto event = language_->editor_diagnostics(workspace_id_, semantic::to_lsp(server),
                                               cursor.generation, cursor.revision);
    if (!event) return std::nullopt;
    std::erase_if(event->files, [&](const contract::KAPEditorFileDiagnostics& file) {
        return !paths_.ensure_overlay_path_allowed(file.path);
    });
    EditorDiagnosticsCursor next{event->sessionGeneration, event->sequence};
    return EditorDiagnosticsUpdate{std::move(*event), next};
}

WorkspaceResult<void> LocalWorkspace::cancel_editor_check(std::string_view path,
                                                          const support::CancellationToken& token) {
    if (auto allowed = paths_.ensure_overlay_path_allowed(path); !allowed) {
        return support::unexpected(std::move(allowed).error());
    }
    auto permit = language_->operation_permit(lsp::SemanticServerId::RustAnalyzer, token);
    if (!permit) return failure(std::move(permit).error());
    auto project = language_->development_project(std::string(path), token, true);
    if (!project) return failure(std::move(project).error());
    if (!language_->project_is_trusted(project->root)) return failure(LsKind::NotTrusted);
    const auto session = language_->session(lsp::SemanticServerId::RustAnalyzer);
    if (!session || !session->trusted() || !session->project() ||
        session->project()->root != project->root ||
        session->project()->manifest != project->manifest) {
        return failure(LsKind::ProjectLoading);
    }
    if (auto cancelled = session->cancel_check(); !cancelled) {
        return failure(std::move(cancelled).error());
    }
    return {};
}

// ---- Completion, signature help and formatting.

namespace {

// Steps shared by the four editor requests once the snapshot is taken: the session of the
// request's generation, development tools, and the operation's capability.
template <class Capable>
support::Expected<EditorSession, LanguageServiceError> editor_session_for(
    lsp::LanguageService& language, const contract::KAPEditorQueryContext& query,
    const std::vector<lsp::SemanticDocument>& documents, const char* capability_name,
    Capable capable, const support::CancellationToken& token) {
    auto chosen = language.editor_session({query.path, query.sessionGeneration},
                                          semantic::sync_batch(documents), token);
    if (!chosen) return support::unexpected(std::move(chosen).error());
    auto& [session, changes] = *chosen;
    if (!session->trusted())
        return support::unexpected(LanguageServiceError{LsKind::NotTrusted, {}});
    if (!capable(session->editor_capabilities().first)) {
        return support::unexpected(
            LanguageServiceError{LsKind::CapabilityUnavailable, capability_name});
    }
    return EditorSession{std::move(session), changes};
}

support::Expected<void, WorkspaceError> check_position(const TextPositions& positions,
                                                       const contract::KAPPosition& position) {
    if (position.line > kMax32) return fail(Kind::InvalidPath, "editor line overflow");
    if (position.character > kMax32) return fail(Kind::InvalidPath, "editor character overflow");
    return positions.validate_position(position.line, position.character);
}

}  // namespace

WorkspaceResult<contract::KAPEditorCompletionResult> LocalWorkspace::editor_completion(
    contract::KAPEditorCompletionParams&& params, const support::CancellationToken& token) {
    auto frame = editor_snapshot(params.document);
    if (!frame) return support::unexpected(std::move(frame).error());
    const TextPositions positions(frame->snapshot.text);
    if (auto valid = check_position(positions, params.position); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    contract::KAPEditorCompletionResult result;
    auto shaped = [&]() -> support::Expected<void, LanguageServiceError> {
        auto chosen = editor_session_for(
            *language_, params.document, frame->documents, "completion",
            [](const lsp::Capabilities& c) { return c.completion; }, token);
        if (!chosen) return support::unexpected(std::move(chosen).error());
        auto& session = *chosen->session;
        const auto line = static_cast<std::uint32_t>(params.position.line);
        const auto character = static_cast<std::uint32_t>(params.position.character);
        auto held = session.open_document_text(params.document.path);
        if (!held) return support::unexpected(std::move(held).error());
        if (!*held) return support::unexpected(LanguageServiceError{LsKind::ProjectLoading, {}});
        auto default_range = lsp::editor::completion_range(**held, line, character);
        if (!default_range) return support::unexpected(std::move(default_range).error());
        auto uri = session.uri_for_logical_path(params.document.path);
        if (!uri) return support::unexpected(std::move(uri).error());
        lsp::CompletionContext context;
        context.trigger_kind =
            params.trigger == contract::KAPEditorCompletionTrigger::manual             ? 1
            : params.trigger == contract::KAPEditorCompletionTrigger::triggerCharacter ? 2
                                                                                       : 3;
        context.trigger_character = params.triggerCharacter;
        auto answer = editor_send<lsp::Completion>(session, chosen->changes,
                                                   {*uri, {line, character}, context}, token);
        if (!answer) return support::unexpected(std::move(answer).error());
        std::vector<lsp::CompletionItem> items;
        if (*answer) {
            if (auto* list = std::get_if<lsp::CompletionList>(&**answer)) {
                items = std::move(list->items);
                result.isIncomplete = list->is_incomplete;
            } else {
                items = std::move(std::get<std::vector<lsp::CompletionItem>>(**answer));
            }
        }
        const bool resolves = session.editor_capabilities().first.completion_resolve;
        auto& cache = session.completion_cache();
        auto lock = cache.lock();
        cache.entries().clear();
        std::uint64_t raw_total = 0;
        std::uint64_t returned_total = kReturnedReserve;
        std::uint64_t accepted = 0;
        for (auto& item : items) {
            const auto raw = lsp::to_json(item).dump().size();
            if (raw > kMaxRawItemBytes || accepted >= kMaxCompletionItems ||
                raw_total + raw > kMaxRawTotalBytes) {
                result.truncated = true;
                continue;
            }
            auto& sequence = cache.sequence();
            if (sequence == std::numeric_limits<std::uint64_t>::max()) {
                return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
            }
            ++sequence;
            auto handle = std::to_string(session.generation()) + ":" + std::to_string(sequence);
            auto normalized =
                lsp::editor::normalize_completion(item, handle, *default_range, !resolves);
            if (!normalized) return support::unexpected(std::move(normalized).error());
            const auto size = lsp::to_compact_json(*normalized).size();
            if (returned_total + size > kMaxReturnedBytes) {
                result.truncated = true;
                continue;
            }
            raw_total += raw;
            returned_total += size;
            ++accepted;
            cache.entries()[handle] = {params.document.path, chosen->changes,
                                       to_lsp(*default_range), std::chrono::steady_clock::now(),
                                       std::move(item)};
            result.completionItems.push_back(std::move(*normalized));
        }
        return {};
    }();
    if (!shaped) return failure(std::move(shaped).error());
    for (const auto& item : result.completionItems) {
        if (auto valid = validate_completion(item, positions); !valid) {
            return support::unexpected(std::move(valid).error());
        }
    }
    if (auto same = check_reading_snapshot(frame->snapshot); !same) {
        return support::unexpected(same.error());
    }
    result.document = result_context_of(frame->snapshot, params.document.sessionGeneration);
    return result;
}

WorkspaceResult<contract::KAPEditorResolveResult> LocalWorkspace::editor_resolve(
    contract::KAPEditorResolveParams&& params, const support::CancellationToken& token) {
    auto frame = editor_snapshot(params.document);
    if (!frame) return support::unexpected(std::move(frame).error());
    contract::KAPEditorResolveResult result;
    auto shaped = [&]() -> support::Expected<void, LanguageServiceError> {
        auto chosen = editor_session_for(
            *language_, params.document, frame->documents, "completion",
            [](const lsp::Capabilities& c) { return c.completion; }, token);
        if (!chosen) return support::unexpected(std::move(chosen).error());
        auto& session = *chosen->session;
        std::optional<lsp::CompletionCacheEntry> entry;
        {
            auto& cache = session.completion_cache();
            auto lock = cache.lock();
            const auto found = cache.entries().find(params.handle);
            if (found != cache.entries().end() && found->second.path == params.document.path &&
                found->second.document_changes == chosen->changes &&
                std::chrono::steady_clock::now() - found->second.created < kCompletionEntryAge) {
                entry = found->second;
            }
        }
        if (!entry) return support::unexpected(LanguageServiceError{LsKind::ProjectLoading, {}});
        lsp::CompletionItem item = std::move(entry->item);
        if (session.editor_capabilities().first.completion_resolve) {
            auto resolved =
                editor_send<lsp::ResolveCompletionItem>(session, chosen->changes, item, token);
            if (!resolved) return support::unexpected(std::move(resolved).error());
            item = std::move(*resolved);
        }
        auto normalized = lsp::editor::normalize_completion(
            item, params.handle, to_contract(entry->default_range), true);
        if (!normalized) return support::unexpected(std::move(normalized).error());
        if (lsp::to_compact_json(*normalized).size() > kMaxResolvedBytes) {
            return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
        }
        result.resolvedCompletion = std::move(*normalized);
        return {};
    }();
    if (!shaped) return failure(std::move(shaped).error());
    const TextPositions positions(frame->snapshot.text);
    if (auto valid = validate_completion(result.resolvedCompletion, positions); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (auto same = check_reading_snapshot(frame->snapshot); !same) {
        return support::unexpected(same.error());
    }
    result.document = result_context_of(frame->snapshot, params.document.sessionGeneration);
    return result;
}

WorkspaceResult<contract::KAPEditorSignatureResult> LocalWorkspace::editor_signature(
    contract::KAPEditorSignatureParams&& params, const support::CancellationToken& token) {
    auto frame = editor_snapshot(params.document);
    if (!frame) return support::unexpected(std::move(frame).error());
    const TextPositions positions(frame->snapshot.text);
    if (auto valid = check_position(positions, params.position); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    contract::KAPEditorSignatureResult result;
    auto shaped = [&]() -> support::Expected<void, LanguageServiceError> {
        auto chosen = editor_session_for(
            *language_, params.document, frame->documents, "signatureHelp",
            [](const lsp::Capabilities& c) { return c.signature_help; }, token);
        if (!chosen) return support::unexpected(std::move(chosen).error());
        auto& session = *chosen->session;
        auto uri = session.uri_for_logical_path(params.document.path);
        if (!uri) return support::unexpected(std::move(uri).error());
        const lsp::Position position{static_cast<std::uint32_t>(params.position.line),
                                     static_cast<std::uint32_t>(params.position.character)};
        auto answer = editor_send<lsp::SignatureHelpRequest>(session, chosen->changes,
                                                             {*uri, position, std::nullopt}, token);
        if (!answer) return support::unexpected(std::move(answer).error());
        if (!*answer) return {};
        const auto& help = **answer;
        const std::size_t n = help.signatures.size();
        const std::uint64_t clamp = n == 0 ? 0 : std::min<std::uint64_t>(n - 1, kMaxSignatures - 1);
        result.activeSignature =
            help.active_signature ? std::min<std::uint64_t>(*help.active_signature, clamp) : 0;
        for (std::size_t i = 0; i < std::min(n, kMaxSignatures); ++i) {
            const auto& signature = help.signatures[i];
            if (signature.label.empty() || signature.label.size() > kMaxSignatureLabel) {
                return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
            }
            contract::KAPEditorSignature out;
            out.label = signature.label;
            const std::uint64_t index = signature.active_parameter ? *signature.active_parameter
                                        : help.active_parameter    ? *help.active_parameter
                                                                   : 0;
            if (index < signature.parameters.size()) {
                const auto& label = signature.parameters[index].label;
                const auto length = utf16_length(signature.label);
                if (label.is_array() && label.size() == 2 && label[0].is_number_unsigned() &&
                    label[1].is_number_unsigned()) {
                    const auto start = label[0].get<std::uint64_t>();
                    const auto end = label[1].get<std::uint64_t>();
                    if (start <= end && end <= length) {
                        out.activeParameterStart = start;
                        out.activeParameterEnd = end;
                    }
                } else if (label.is_string()) {
                    const auto text = label.get<std::string>();
                    const auto at = signature.label.find(text);
                    if (at != std::string::npos) {
                        out.activeParameterStart =
                            utf16_length(std::string_view(signature.label).substr(0, at));
                        out.activeParameterEnd = utf16_length(
                            std::string_view(signature.label).substr(0, at + text.size()));
                    }
                }
            }
            out.documentation = lsp::editor::plain_documentation(signature.documentation);
            result.signatures.push_back(std::move(out));
        }
        if (lsp::to_compact_json(result.signatures).size() > kMaxSignatureBytes) {
            return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
        }
        result.truncated = n > kMaxSignatures;
        return {};
    }();
    if (!shaped) return failure(std::move(shaped).error());
    if (auto same = check_reading_snapshot(frame->snapshot); !same) {
        return support::unexpected(same.error());
    }
    result.document = result_context_of(frame->snapshot, params.document.sessionGeneration);
    return result;
}

WorkspaceResult<contract::KAPEditorFormatResult> LocalWorkspace::editor_format(
    contract::KAPEditorFormatParams&& params, const support::CancellationToken& token) {
    auto frame = editor_snapshot(params.document);
    if (!frame) return support::unexpected(std::move(frame).error());
    contract::KAPEditorFormatResult result;
    auto shaped = [&]() -> support::Expected<void, LanguageServiceError> {
        auto chosen =
            language_->editor_session({params.document.path, params.document.sessionGeneration},
                                      semantic::sync_batch(frame->documents), token);
        if (!chosen) return support::unexpected(std::move(chosen).error());
        auto& [session, changes] = *chosen;
        if (params.tabSize > kMax32) {
            return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
        }
        if (!session->trusted()) {
            return support::unexpected(LanguageServiceError{LsKind::NotTrusted, {}});
        }
        if (!session->editor_capabilities().first.formatting) {
            return support::unexpected(
                LanguageServiceError{LsKind::CapabilityUnavailable, "formatting"});
        }
        auto uri = session->uri_for_logical_path(params.document.path);
        if (!uri) return support::unexpected(std::move(uri).error());
        lsp::FormattingOptions options;
        options.tab_size = static_cast<std::uint32_t>(params.tabSize);
        options.insert_spaces = params.insertSpaces;
        auto answer = editor_send<lsp::Formatting>(*session, changes, {*uri, options}, token);
        if (!answer) return support::unexpected(std::move(answer).error());
        if (!*answer) return {};
        if ((*answer)->size() > kMaxFormatEdits) {
            return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
        }
        std::uint64_t text_total = 0;
        for (const auto& edit : **answer) text_total += edit.new_text.size();
        if (text_total > kMaxFormatText) {
            return support::unexpected(LanguageServiceError{LsKind::OutputLimitExceeded, {}});
        }
        for (auto& edit : **answer) {
            result.formatEdits.push_back({to_contract(edit.range), std::move(edit.new_text)});
        }
        return {};
    }();
    if (!shaped) return failure(std::move(shaped).error());
    if (!result.formatEdits.empty()) {
        const auto& text = frame->snapshot.text;
        std::string without;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
                continue;
            }
            without.push_back(text[i]);
        }
        const bool crlf =
            text.find("\r\n") != std::string::npos && without.find('\n') == std::string::npos;
        for (auto& edit : result.formatEdits) {
            std::string plain;
            for (std::size_t i = 0; i < edit.newText.size(); ++i) {
                if (edit.newText[i] == '\r' && i + 1 < edit.newText.size() &&
                    edit.newText[i + 1] == '\n') {
                    continue;
                }
                plain.push_back(edit.newText[i]);
            }
            if (crlf) {
                std::string wide;
                for (const char c : plain) {
                    if (c == '\n') wide.push_back('\r');
                    wide.push_back(c);
                }
                plain = std::move(wide);
            }
            edit.newText = std::move(plain);
        }
    }
    const TextPositions positions(frame->snapshot.text);
    if (auto valid = validate_edits(result.formatEdits, positions); !valid) {
        return support::unexpected(std::move(valid).error());
    }
    if (auto same = check_reading_snapshot(frame->snapshot); !same) {
        return support::unexpected(same.error());
    }
    result.document = result_context_of(frame->snapshot, params.document.sessionGeneration);
    return result;
}

}  // namespace kesto::workspace
