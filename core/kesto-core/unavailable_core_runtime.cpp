// Stand-in until the core runtime is built: answers as a runtime with nothing open.
#include "kesto-core/unavailable_core_runtime.h"

#include <string>
#include <utility>

namespace kesto::core {

namespace {

using Kind = CoreError::Kind;

// The kinds whose display text ends in an identifier carry it in `reason`, as workspace_not_found.
CoreError with_identifier(Kind kind, std::string_view identifier) {
    CoreError error;
    error.kind = kind;
    error.reason = std::string(identifier);
    return error;
}

CoreError of_kind(Kind kind) {
    CoreError error;
    error.kind = kind;
    return error;
}

support::Unexpected<CoreError> no_workspace(std::string_view workspace_id) {
    return support::unexpected(workspace_not_found(workspace_id));
}

support::Unexpected<CoreError> no_session(std::string_view session_id) {
    return support::unexpected(with_identifier(Kind::SessionNotFound, session_id));
}

support::Unexpected<CoreError> no_run(std::string_view run_id) {
    return support::unexpected(with_identifier(Kind::RunNotFound, run_id));
}

}  // namespace

// A run starts only in an open session, and none is ever open. The record check comes first, as
// it does for callers that have not validated.
CoreResult<void> UnavailableCoreRuntime::start_run(protocol::RunStartParams params,
                                                   std::shared_ptr<EventSink>,
                                                   std::shared_ptr<HostServices>) {
    if (!params.validate().is_valid()) {
        return support::unexpected(of_kind(Kind::ScopeNotReadable));
    }
    return no_session(params.session_id);
}

CoreResult<void> UnavailableCoreRuntime::continue_run(protocol::RunContinuationStartParams params,
                                                      std::shared_ptr<EventSink>,
                                                      std::shared_ptr<HostServices>) {
    if (!params.validate().is_valid()) {
        return support::unexpected(of_kind(Kind::ScopeNotReadable));
    }
    return no_session(params.session_id);
}

CoreResult<void> UnavailableCoreRuntime::revise_query(protocol::QueryRevisionStartParams params,
                                                      std::shared_ptr<EventSink>,
                                                      std::shared_ptr<HostServices>) {
    return no_session(params.session_id);
}

CoreResult<void> UnavailableCoreRuntime::start_aside(protocol::AsideStartParams params,
                                                     std::shared_ptr<EventSink>,
                                                     std::shared_ptr<HostServices>) {
    return no_workspace(params.workspace_id);
}

CoreResult<void> UnavailableCoreRuntime::cancel_session_run(std::string_view,
                                                            std::string_view run_id) {
    return no_run(run_id);
}

CoreResult<void> UnavailableCoreRuntime::cancel_aside(std::string_view, std::string_view aside_id) {
    return no_run(aside_id);
}

std::optional<SessionSnapshot> UnavailableCoreRuntime::session_snapshot(std::string_view) {
    return std::nullopt;
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::create_session(std::string_view workspace_id,
                                                                 std::string_view) {
    return no_workspace(workspace_id);
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::rename_session(std::string_view workspace_id,
                                                                 std::string_view,
                                                                 std::string_view) {
    return no_workspace(workspace_id);
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::fork_session(std::string_view workspace_id,
                                                               std::string_view, std::string_view,
                                                               std::string_view, std::string_view) {
    return no_workspace(workspace_id);
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::set_session_pinned(std::string_view workspace_id,
                                                                     std::string_view, bool) {
    return no_workspace(workspace_id);
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::set_session_archived(
    std::string_view workspace_id, std::string_view, bool) {
    return no_workspace(workspace_id);
}

CoreResult<protocol::ConversationSessionListResult> UnavailableCoreRuntime::list_sessions(
    std::string_view workspace_id) {
    return no_workspace(workspace_id);
}

CoreResult<SessionPage> UnavailableCoreRuntime::read_session_page(std::string_view workspace_id,
                                                                  std::string_view,
                                                                  std::optional<std::string_view>,
                                                                  std::uint64_t) {
    return no_workspace(workspace_id);
}

CoreResult<SessionSnapshot> UnavailableCoreRuntime::open_session(
    protocol::SessionOpenParams params) {
    return no_workspace(params.workspace_id);
}

// Closing looks only for the open session, not for the workspace.
CoreResult<void> UnavailableCoreRuntime::close_session(std::string_view,
                                                       std::string_view session_id) {
    return no_session(session_id);
}

CoreResult<std::vector<StoredEvent>> UnavailableCoreRuntime::delete_session(
    std::string_view workspace_id, std::string_view) {
    return no_workspace(workspace_id);
}

CoreResult<std::vector<std::vector<StoredEvent>>> UnavailableCoreRuntime::clear_sessions(
    std::string_view workspace_id) {
    return no_workspace(workspace_id);
}

CoreResult<contract::KAPRunActivityReadResult> UnavailableCoreRuntime::run_activity(
    protocol::RunActivityReadParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::ReviewPage> UnavailableCoreRuntime::review_findings(
    protocol::ReviewListParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::ReviewFinding> UnavailableCoreRuntime::record_review_finding(
    protocol::ReviewRecordParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::ReviewFinding> UnavailableCoreRuntime::update_review_finding(
    protocol::ReviewUpdateParams params) {
    return no_workspace(params.workspace_id);
}

std::shared_ptr<workspace::WorkspaceBackend> UnavailableCoreRuntime::workspace(std::string_view) {
    return nullptr;
}

// Registering a workspace first reads its pending mutations from the session store; there is no
// store here, so the workspace is refused as it would be when the store cannot be read. The backend
// is released, not kept.
CoreResult<void> UnavailableCoreRuntime::try_add_workspace(
    std::shared_ptr<workspace::WorkspaceBackend>) {
    CoreError error = of_kind(Kind::SessionStore);
    error.session_store.kind = store::SessionStoreError::Kind::Io;
    return support::unexpected(std::move(error));
}

void UnavailableCoreRuntime::close_workspace(std::string_view) {}

CoreResult<protocol::OverlayUpdateResult> UnavailableCoreRuntime::update_overlay(
    protocol::OverlayUpdateParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::ReferenceResolveResult> UnavailableCoreRuntime::resolve_workspace_reference(
    protocol::WorkspaceReferenceResolveParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::FileSearchResult> UnavailableCoreRuntime::search_workspace_files(
    protocol::WorkspaceFileSearchParams params, const support::CancellationToken&) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::WorkspaceContentSearchResult> UnavailableCoreRuntime::search_workspace_content(
    protocol::WorkspaceContentSearchParams params, const support::CancellationToken&) {
    return no_workspace(params.workspace_id);
}

// With no workspace open, no server has anything to deliver and every cursor is stale.
std::vector<contract::KAPEditorDiagnosticsEvent> UnavailableCoreRuntime::editor_diagnostic_events(
    EditorDiagnosticsCursors& cursors) {
    cursors.clear();
    return {};
}

void UnavailableCoreRuntime::remove_matching_continuations(std::optional<std::string_view>,
                                                           std::optional<std::string_view>) {}

void UnavailableCoreRuntime::shutdown() {}

}  // namespace kesto::core
