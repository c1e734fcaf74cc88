#pragma once

// Test doubles of the core runtime and of a workspace backend, for tests that exercise their
// callers. Each implements every operation with a default answer, so a test overrides only the
// operations it gives canned answers to. Header-only: both the core's and the agent's test programs
// include it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-core/core_error.h"
#include "kesto-core/core_runtime.h"
#include "kesto-workspace/content_search.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::test_support {

inline CoreError error_of(CoreError::Kind kind) {
    CoreError error;
    error.kind = kind;
    return error;
}

inline CoreError store_error(store::SessionStoreError::Kind kind) {
    CoreError error = error_of(CoreError::Kind::SessionStore);
    error.session_store.kind = kind;
    return error;
}

// A runtime whose every operation, unless a test overrides it, reports its name through
// `on_default_call` and answers as an operation that failed: start, cancel and session operations
// return a HostService error, lookups none, event polls nothing. Thread-safe as far as the base
// goes: searches reach it from the server's worker threads.
class FakeCoreRuntime : public CoreRuntime {
  public:
    // The operations answered by the defaults, in call order, when `on_default_call` is not
    // overridden.
    std::vector<std::string> default_calls() const {
        std::lock_guard guard(default_calls_mutex_);
        return default_calls_;
    }

    CoreResult<void> start_run(protocol::RunStartParams, std::shared_ptr<EventSink>,
                               std::shared_ptr<HostServices>) override {
        return refuse("start_run");
    }
    CoreResult<void> continue_run(protocol::RunContinuationStartParams, std::shared_ptr<EventSink>,
                                  std::shared_ptr<HostServices>) override {
        return refuse("continue_run");
    }
    CoreResult<void> revise_query(protocol::QueryRevisionStartParams, std::shared_ptr<EventSink>,
                                  std::shared_ptr<HostServices>) override {
        return refuse("revise_query");
    }
    CoreResult<void> start_aside(protocol::AsideStartParams, std::shared_ptr<EventSink>,
                                 std::shared_ptr<HostServices>) override {
        return refuse("start_aside");
    }
    CoreResult<void> cancel_session_run(std::string_view, std::string_view) override {
        return refuse("cancel_session_run");
    }
    CoreResult<void> cancel_aside(std::string_view, std::string_view) override {
        return refuse("cancel_aside");
    }
    std::optional<SessionSnapshot> session_snapshot(std::string_view) override {
        on_default_call("session_snapshot");
        return std::nullopt;
    }

    CoreResult<SessionUpdate> create_session(std::string_view, std::string_view) override {
        return refuse("create_session");
    }
    CoreResult<SessionUpdate> rename_session(std::string_view, std::string_view,
                                             std::string_view) override {
        return refuse("rename_session");
    }
    CoreResult<SessionUpdate> fork_session(std::string_view, std::string_view, std::string_view,
                                           std::string_view, std::string_view) override {
        return refuse("fork_session");
    }
    CoreResult<SessionUpdate> set_session_pinned(std::string_view, std::string_view,
                                                 bool) override {
        return refuse("set_session_pinned");
    }
    CoreResult<SessionUpdate> set_session_archived(std::string_view, std::string_view,
                                                   bool) override {
        return refuse("set_session_archived");
    }
    CoreResult<protocol::ConversationSessionListResult> list_sessions(std::string_view) override {
        return refuse("list_sessions");
    }
    CoreResult<SessionPage> read_session_page(std::string_view, std::string_view,
                                              std::optional<std::string_view>,
                                              std::uint64_t) override {
        return refuse("read_session_page");
    }
    CoreResult<SessionSnapshot> open_session(protocol::SessionOpenParams) override {
        return refuse("open_session");
    }
    CoreResult<void> close_session(std::string_view, std::string_view) override {
        return refuse("close_session");
    }
    CoreResult<std::vector<StoredEvent>> delete_session(std::string_view,
                                                        std::string_view) override {
        return refuse("delete_session");
    }
    CoreResult<std::vector<std::vector<StoredEvent>>> clear_sessions(std::string_view) override {
        return refuse("clear_sessions");
    }
    CoreResult<contract::KAPRunActivityReadResult> run_activity(
        protocol::RunActivityReadParams) override {
        return refuse("run_activity");
    }

    CoreResult<protocol::ReviewPage> review_findings(protocol::ReviewListParams) override {
        return refuse("review_findings");
    }
    CoreResult<protocol::ReviewFinding> record_review_finding(
        protocol::ReviewRecordParams) override {
        return refuse("record_review_finding");
    }
    CoreResult<protocol::ReviewFinding> update_review_finding(
        protocol::ReviewUpdateParams) override {
        return refuse("update_review_finding");
    }

    std::shared_ptr<workspace::WorkspaceBackend> workspace(std::string_view) override {
        on_default_call("workspace");
        return nullptr;
    }
    CoreResult<void> try_add_workspace(std::shared_ptr<workspace::WorkspaceBackend>) override {
        return refuse("try_add_workspace");
    }
    void close_workspace(std::string_view) override { on_default_call("close_workspace"); }
    CoreResult<protocol::OverlayUpdateResult> update_overlay(
        protocol::OverlayUpdateParams) override {
        return refuse("update_overlay");
    }
    CoreResult<protocol::ReferenceResolveResult> resolve_workspace_reference(
        protocol::WorkspaceReferenceResolveParams) override {
        return refuse("resolve_workspace_reference");
    }
    CoreResult<protocol::FileSearchResult> search_workspace_files(
        protocol::WorkspaceFileSearchParams, const support::CancellationToken&) override {
        return refuse("search_workspace_files");
    }
    CoreResult<protocol::WorkspaceContentSearchResult> search_workspace_content(
        protocol::WorkspaceContentSearchParams, const support::CancellationToken&) override {
        return refuse("search_workspace_content");
    }

    std::vector<contract::KAPEditorDiagnosticsEvent> editor_diagnostic_events(
        EditorDiagnosticsCursors&) override {
        on_default_call("editor_diagnostic_events");
        return {};
    }
    void remove_matching_continuations(std::optional<std::string_view>,
                                       std::optional<std::string_view>) override {
        on_default_call("remove_matching_continuations");
    }
    void remove_matching_runs(std::optional<std::string_view>,
                              std::optional<std::string_view>) override {
        on_default_call("remove_matching_runs");
    }
    void shutdown() override { on_default_call("shutdown"); }

  protected:
    // Called by every operation the test left to the defaults, before it answers. A test that
    // treats such a call as a stray one overrides this to fail or to note it its own way.
    virtual void on_default_call(std::string_view operation) {
        std::lock_guard guard(default_calls_mutex_);
        default_calls_.emplace_back(operation);
    }

  private:
    support::Unexpected<CoreError> refuse(std::string_view operation) {
        on_default_call(operation);
        return support::unexpected(error_of(CoreError::Kind::HostService));
    }

    mutable std::mutex default_calls_mutex_;
    std::vector<std::string> default_calls_;
};

// A backend that knows only its identity. Every other operation reports its name through
// `on_call`; those that can fail answer `refuse`, a WorkspaceError of the default kind, and the
// rest answer nothing.
class FakeWorkspaceBackend : public workspace::WorkspaceBackend {
  public:
    explicit FakeWorkspaceBackend(std::string id) : id_(std::move(id)) {}

    const std::string& workspace_id() const override {
        on_call("workspace_id");
        return id_;
    }
    std::shared_ptr<workspace::WorkspaceMutationBackend> as_mutation_backend() override {
        on_call("as_mutation_backend");
        return nullptr;
    }
    void shutdown_semantic_navigation() override { on_call("shutdown_semantic_navigation"); }
    std::uint64_t overlay_generation() const override {
        on_call("overlay_generation");
        return 0;
    }
    workspace::WorkspaceResult<protocol::OverlayUpdateResult> update_overlay(
        const protocol::OverlayUpdateParams&) override {
        return refuse("update_overlay");
    }
    workspace::WorkspaceResult<workspace::Listing> list(std::string_view, std::uint64_t) override {
        return refuse("list");
    }
    workspace::WorkspaceResult<workspace::ReadResult> read(std::string_view,
                                                           std::optional<workspace::LineRange>,
                                                           std::uint64_t) override {
        return refuse("read");
    }
    workspace::WorkspaceResult<workspace::StatResult> stat(std::string_view) override {
        return refuse("stat");
    }
    std::vector<std::string> index_files(std::uint64_t) override {
        on_call("index_files");
        return {};
    }
    workspace::WorkspaceResult<std::vector<std::string>> index_files_in_scope(
        std::string_view, std::uint64_t) override {
        return refuse("index_files_in_scope");
    }
    workspace::WorkspaceResult<workspace::ReadResult> git_read(std::optional<workspace::LineRange>,
                                                               std::string_view, std::string_view,
                                                               std::uint64_t) override {
        return refuse("git_read");
    }
    workspace::WorkspaceResult<workspace::ContentSearchReport> search_content(
        const workspace::ContentSearchRequest&, const support::CancellationToken&) override {
        return refuse("search_content");
    }
    workspace::WorkspaceResult<std::string> git_resolve_revision(std::string_view) override {
        return refuse("git_resolve_revision");
    }
    workspace::WorkspaceResult<workspace::GitCommandResult> git_command(std::vector<std::string>,
                                                                        std::uint64_t) override {
        return refuse("git_command");
    }
    workspace::WorkspaceResult<protocol::ReferenceResolveResult> resolve_reference(
        std::string_view, std::uint64_t) override {
        return refuse("resolve_reference");
    }
    workspace::WorkspaceResult<protocol::FileSearchResult> search_files(
        std::string_view, std::uint64_t, bool, bool, const support::CancellationToken&) override {
        return refuse("search_files");
    }
    workspace::WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const workspace::ContentSearchRequest&, const support::CancellationToken&) override {
        return refuse("search");
    }
    std::optional<workspace::EditorDiagnosticsUpdate> editor_diagnostics(
        protocol::SemanticServerId, workspace::EditorDiagnosticsCursor) override {
        on_call("editor_diagnostics");
        return std::nullopt;
    }
    workspace::WorkspaceResult<contract::KAPSemanticServerStatus> semantic_status(
        std::string_view, const support::CancellationToken&) override {
        return refuse("semantic_status");
    }
    workspace::WorkspaceResult<contract::KAPSemanticServerStatus> prepare_semantic_server(
        std::string_view, const support::CancellationToken&) override {
        return refuse("prepare_semantic_server");
    }
    workspace::WorkspaceResult<contract::KAPRustDependencyRepairContext> rust_repair_context(
        std::string_view, const support::CancellationToken&) override {
        return refuse("rust_repair_context");
    }
    workspace::WorkspaceResult<void> configure_semantic_server(
        protocol::SemanticServerId, bool, std::optional<std::string>) override {
        return refuse("configure_semantic_server");
    }
    workspace::WorkspaceResult<protocol::SemanticLocationsResult> semantic_locations(
        workspace::SemanticTarget, workspace::SemanticLocationKind, bool,
        const support::CancellationToken&) override {
        return refuse("semantic_locations");
    }
    workspace::WorkspaceResult<protocol::CallHierarchyResult> semantic_call_hierarchy(
        workspace::SemanticTarget, const support::CancellationToken&) override {
        return refuse("semantic_call_hierarchy");
    }
    workspace::WorkspaceResult<contract::KAPHoverResult> semantic_hover(
        workspace::SemanticTarget, protocol::Revision, std::uint64_t, bool,
        const support::CancellationToken&) override {
        return refuse("semantic_hover");
    }
    workspace::WorkspaceResult<contract::KAPDocumentSymbolsResult> semantic_document_symbols(
        std::string_view, protocol::Revision, std::uint64_t, bool,
        const support::CancellationToken&) override {
        return refuse("semantic_document_symbols");
    }
    workspace::WorkspaceResult<contract::KAPWorkspaceSymbolsResult> semantic_workspace_symbols(
        std::string_view, std::uint64_t, std::string_view, std::uint64_t,
        const support::CancellationToken&) override {
        return refuse("semantic_workspace_symbols");
    }
    workspace::WorkspaceResult<contract::KAPEditorSyncResult> sync_editor_document(
        contract::KAPEditorDocumentParams&&, const support::CancellationToken&) override {
        return refuse("sync_editor_document");
    }
    workspace::WorkspaceResult<void> close_editor_document(
        contract::KAPEditorCloseParams&&, const support::CancellationToken&) override {
        return refuse("close_editor_document");
    }
    workspace::WorkspaceResult<void> cancel_editor_check(
        std::string_view, const support::CancellationToken&) override {
        return refuse("cancel_editor_check");
    }
    workspace::WorkspaceResult<void> prepare_swift_project(
        std::string_view, const support::CancellationToken&) override {
        return refuse("prepare_swift_project");
    }
    workspace::WorkspaceResult<contract::KAPDevelopmentContext> editor_development_context(
        std::string_view, const support::CancellationToken&) override {
        return refuse("editor_development_context");
    }
    workspace::WorkspaceResult<contract::KAPWorkspaceDevelopmentTrustContext>
    configure_workspace_development_trust(contract::KAPWorkspaceDevelopmentTrustConfigureParams&&,
                                          const support::CancellationToken&) override {
        return refuse("configure_workspace_development_trust");
    }
    workspace::WorkspaceResult<contract::KAPEditorCompletionResult> editor_completion(
        contract::KAPEditorCompletionParams&&, const support::CancellationToken&) override {
        return refuse("editor_completion");
    }
    workspace::WorkspaceResult<contract::KAPEditorResolveResult> editor_resolve(
        contract::KAPEditorResolveParams&&, const support::CancellationToken&) override {
        return refuse("editor_resolve");
    }
    workspace::WorkspaceResult<contract::KAPEditorSignatureResult> editor_signature(
        contract::KAPEditorSignatureParams&&, const support::CancellationToken&) override {
        return refuse("editor_signature");
    }
    workspace::WorkspaceResult<contract::KAPEditorFormatResult> editor_format(
        contract::KAPEditorFormatParams&&, const support::CancellationToken&) override {
        return refuse("editor_format");
    }

  protected:
    // Called by every operation before it answers; does nothing unless a test overrides it.
    virtual void on_call(std::string_view /*operation*/) const {}
    // The answer of every operation that can fail, called after `on_call`.
    virtual support::Unexpected<workspace::WorkspaceError> refuse(std::string_view operation) {
        on_call(operation);
        return support::unexpected(workspace::WorkspaceError{});
    }

  private:
    std::string id_;
};

}  // namespace kesto::core::test_support
