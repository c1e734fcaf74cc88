#include "kesto-protocol/semantic_results.h"

#include "kesto-protocol/responses.h"
#include "kesto-protocol/value.h"

namespace kesto::protocol {
namespace {

// For the contract records, whose absent members are left out rather than written as null.
template <class T>
void insert_if_present(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace

nlohmann::json SemanticLocation::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["range"] = range.to_json_value();
    return object;
}

nlohmann::json SemanticSymbol::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["name"] = name;
    object["kind"] = kind;
    object["detail"] = value::or_null(detail);
    object["location"] = location.to_json_value();
    object["selectionRange"] = selection_range.to_json_value();
    return object;
}

nlohmann::json SemanticDocumentSymbol::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["name"] = name;
    object["kind"] = kind;
    object["detail"] = value::or_null(detail);
    object["range"] = range.to_json_value();
    object["selectionRange"] = selection_range.to_json_value();
    object["children"] = value::list_of(children);
    return object;
}

nlohmann::json SemanticCall::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["symbol"] = symbol.to_json_value();
    object["callSites"] = value::list_of(call_sites);
    return object;
}

nlohmann::json SemanticHoverContent::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["language"] = value::or_null(language);
    object["text"] = text;
    return object;
}

nlohmann::json SemanticServerCapabilities::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["definition"] = definition;
    object["references"] = references;
    object["implementations"] = implementations;
    object["callHierarchy"] = call_hierarchy;
    object["documentSymbols"] = document_symbols;
    object["hover"] = hover;
    object["workspaceSymbols"] = workspace_symbols;
    return object;
}

nlohmann::json SemanticServerStatus::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["serverId"] = value::name_of(server_id);
    object["state"] = value::name_of(state);
    object["source"] = value::or_null(source);
    object["version"] = value::or_null(version);
    object["capabilities"] = capabilities.to_json_value();
    object["safeProfile"] = safe_profile;
    object["managedInstallSupported"] = managed_install_supported;
    object["message"] = value::or_null(message);
    return object;
}

nlohmann::json SemanticServerStatusResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["status"] = status.to_json_value();
    return object;
}

nlohmann::json SemanticServerConfigureResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["configured"] = true;
    return object;
}

nlohmann::json EmptyResult::to_json_value() const {
    return nlohmann::json::object();
}

nlohmann::json SemanticLocationsResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["serverId"] = value::name_of(server_id);
    object["locations"] = value::list_of(locations);
    object["truncated"] = truncated;
    object["fallbackUsed"] = fallback_used;
    return object;
}

nlohmann::json CallHierarchyResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["serverId"] = value::name_of(server_id);
    object["root"] = root ? root->to_json_value() : nlohmann::json(nullptr);
    object["incoming"] = value::list_of(incoming);
    object["outgoing"] = value::list_of(outgoing);
    object["incomingSupported"] = incoming_supported;
    object["outgoingSupported"] = outgoing_supported;
    object["truncated"] = truncated;
    object["fallbackUsed"] = fallback_used;
    return object;
}

nlohmann::json SemanticHoverResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["revision"] = revision.to_json_value();
    object["overlayGeneration"] = overlay_generation;
    object["serverId"] = value::name_of(server_id);
    object["sessionGeneration"] = session_generation;
    object["contents"] = value::list_of(contents);
    object["range"] = range ? range->to_json_value() : nlohmann::json(nullptr);
    object["truncated"] = truncated;
    return object;
}

nlohmann::json DocumentSymbolsResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["revision"] = revision.to_json_value();
    object["overlayGeneration"] = overlay_generation;
    object["serverId"] = value::name_of(server_id);
    object["sessionGeneration"] = session_generation;
    object["hierarchical"] = hierarchical;
    object["symbols"] = value::list_of(symbols);
    object["truncated"] = truncated;
    return object;
}

nlohmann::json WorkspaceSymbolsResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["overlayGeneration"] = overlay_generation;
    object["serverId"] = value::name_of(server_id);
    object["sessionGeneration"] = session_generation;
    object["projectRoot"] = project_root;
    object["symbols"] = value::list_of(symbols);
    object["truncated"] = truncated;
    object["incomplete"] = incomplete;
    return object;
}

nlohmann::json KapPosition::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["line"] = line;
    object["character"] = character;
    return object;
}

nlohmann::json KapRange::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["start"] = start.to_json_value();
    object["end"] = end.to_json_value();
    return object;
}

nlohmann::json KapEditorTextEdit::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["range"] = range.to_json_value();
    object["newText"] = new_text;
    return object;
}

nlohmann::json KapEditorResultContext::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["revision"] = revision;
    object["overlayGeneration"] = overlay_generation;
    object["sessionGeneration"] = session_generation;
    return object;
}

nlohmann::json KapEditorCompletionItem::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["handle"] = handle;
    object["label"] = label;
    insert_if_present(object, "detail", detail);
    insert_if_present(object, "documentation", documentation);
    insert_if_present(object, "sortText", sort_text);
    insert_if_present(object, "filterText", filter_text);
    object["insertFormat"] = value::name_of(insert_format);
    if (edit) object["edit"] = edit->to_json_value();
    object["additionalEdits"] = value::list_of(additional_edits);
    object["resolved"] = resolved;
    insert_if_present(object, "unavailableReason", unavailable_reason);
    return object;
}

nlohmann::json KapEditorSignature::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["label"] = label;
    insert_if_present(object, "documentation", documentation);
    insert_if_present(object, "activeParameterStart", active_parameter_start);
    insert_if_present(object, "activeParameterEnd", active_parameter_end);
    return object;
}

nlohmann::json KapEditorCapabilities::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["completion"] = completion;
    object["completionResolve"] = completion_resolve;
    object["signatureHelp"] = signature_help;
    object["formatting"] = formatting;
    object["checkCancellation"] = check_cancellation;
    object["triggerCharacters"] = trigger_characters;  // [] when empty, never null
    return object;
}

nlohmann::json KapEditorSyncResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["editorSessionGeneration"] = editor_session_generation;
    object["overlayGeneration"] = overlay_generation;
    object["editorCapabilities"] = editor_capabilities.to_json_value();
    return object;
}

nlohmann::json KapEditorCompletionResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["document"] = document.to_json_value();
    object["completionItems"] = value::list_of(completion_items);
    object["isIncomplete"] = is_incomplete;
    object["truncated"] = truncated;
    return object;
}

nlohmann::json KapEditorResolveResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["document"] = document.to_json_value();
    object["resolvedCompletion"] = resolved_completion.to_json_value();
    return object;
}

nlohmann::json KapEditorSignatureResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["document"] = document.to_json_value();
    object["signatures"] = value::list_of(signatures);
    object["activeSignature"] = active_signature;
    object["truncated"] = truncated;
    return object;
}

nlohmann::json KapEditorFormatResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["document"] = document.to_json_value();
    object["formatEdits"] = value::list_of(format_edits);
    return object;
}

nlohmann::json KapDevelopmentContext::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["projectRoot"] = project_root;
    object["canonicalRoot"] = canonical_root;
    object["projectIdentity"] = project_identity;
    object["trusted"] = trusted;
    object["serverId"] = value::name_of(server_id);
    object["languageId"] = value::name_of(language_id);
    object["projectKind"] = value::name_of(project_kind);
    return object;
}

nlohmann::json KapDevelopmentContextResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["developmentContext"] = development_context.to_json_value();
    return object;
}

nlohmann::json KapWorkspaceDevelopmentTrustContext::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["canonicalRoot"] = canonical_root;
    object["workspaceIdentity"] = workspace_identity;
    object["trusted"] = trusted;
    return object;
}

nlohmann::json KapWorkspaceDevelopmentTrustResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["developmentTrust"] = development_trust.to_json_value();
    return object;
}

nlohmann::json KapRustDependencyRepairInput::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["digest"] = digest;
    return object;
}

nlohmann::json KapRustDependencyRepairContext::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["toolchainBin"] = toolchain_bin;
    insert_if_present(object, "projectManifest", project_manifest);
    insert_if_present(object, "standardLibraryManifest", standard_library_manifest);
    object["inputs"] = value::list_of(inputs);
    if (issue) object["issue"] = value::name_of(*issue);
    return object;
}

nlohmann::json RustRepairContextResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["context"] = context.to_json_value();
    return object;
}

nlohmann::json KapEditorDiagnostic::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["source"] = value::name_of(source);
    object["severity"] = value::name_of(severity);
    object["provenance"] = value::name_of(provenance);
    object["message"] = message;
    insert_if_present(object, "code", code);
    object["range"] = range.to_json_value();
    insert_if_present(object, "revision", revision);
    insert_if_present(object, "lspVersion", lsp_version);
    object["stale"] = stale;
    object["checkGeneration"] = check_generation;
    return object;
}

nlohmann::json KapEditorFileDiagnostics::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = path;
    object["diagnostics"] = value::list_of(diagnostics);
    object["truncated"] = truncated;
    return object;
}

nlohmann::json KapEditorDiagnosticsEvent::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["workspaceId"] = workspace_id;
    object["projectRoot"] = project_root;
    object["sessionGeneration"] = session_generation;
    object["sequence"] = sequence;
    object["checkGeneration"] = check_generation;
    object["checkState"] = value::name_of(check_state);
    insert_if_present(object, "message", message);
    object["files"] = value::list_of(files);
    object["truncated"] = truncated;
    object["externalCount"] = external_count;
    object["serverId"] = value::name_of(server_id);
    return object;
}

RpcMessage workspace_diagnostics_notification(const KapEditorDiagnosticsEvent& event) {
    return rpc::notification(kWorkspaceDiagnosticsMethod, event.to_json_value());
}

}  // namespace kesto::protocol
