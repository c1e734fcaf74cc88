// Stand-in until the core runtime is built: a runtime that keeps the registry of open workspaces
// and forwards the session operations to the session store, and starts no agent work.
#pragma once

#include <map>
#include <mutex>

#include "kesto-core/core_runtime.h"
#include "kesto-session-store/repository.h"

namespace kesto::core {

// Without a session store it refuses every workspace, so an operation that names a workspace fails
// with workspace_not_found(). With one, a workspace is registered once its pending mutations could
// be read, and the session operations of a registered workspace go to the store. No run or aside
// is ever started, so the operations that look one up fail as they would for an unknown one;
// shutdown and the operations that cannot fail do nothing.
class UnavailableCoreRuntime final : public CoreRuntime {
  public:
    UnavailableCoreRuntime() = default;
    explicit UnavailableCoreRuntime(std::shared_ptr<store::SessionRepository> sessions)
        : sessions_(std::move(sessions)) {}

    CoreResult<void> start_run(protocol::RunStartParams params, std::shared_ptr<EventSink> events,
                               std::shared_ptr<HostServices> host) override;
    CoreResult<void> continue_run(protocol::RunContinuationStartParams params,
                                  std::shared_ptr<EventSink> events,
                                  std::shared_ptr<HostServices> host) override;
    CoreResult<void> revise_query(protocol::QueryRevisionStartParams params,
                                  std::shared_ptr<EventSink> events,
                                  std::shared_ptr<HostServices> host) override;
    CoreResult<void> start_aside(protocol::AsideStartParams params,
                                 std::shared_ptr<EventSink> events,
                                 std::shared_ptr<HostServices> host) override;
    CoreResult<void> cancel_session_run(std::string_view session_id,
                                        std::string_view run_id) override;
    CoreResult<void> cancel_aside(std::string_view session_id, std::string_view aside_id) override;
    std::optional<SessionSnapshot> session_snapshot(std::string_view session_id) override;

    CoreResult<SessionUpdate> create_session(std::string_view workspace_id,
                                             std::string_view title) override;
    CoreResult<SessionUpdate> rename_session(std::string_view workspace_id,
                                             std::string_view session_id,
                                             std::string_view title) override;
    CoreResult<SessionUpdate> fork_session(std::string_view workspace_id,
                                           std::string_view source_session_id,
                                           std::string_view through_turn_id,
                                           std::string_view fork_request_id,
                                           std::string_view title) override;
    CoreResult<SessionUpdate> set_session_pinned(std::string_view workspace_id,
                                                 std::string_view session_id, bool pinned) override;
    CoreResult<SessionUpdate> set_session_archived(std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   bool archived) override;
    CoreResult<protocol::ConversationSessionListResult> list_sessions(
        std::string_view workspace_id) override;
    CoreResult<SessionPage> read_session_page(std::string_view workspace_id,
                                              std::string_view session_id,
                                              std::optional<std::string_view> before_turn_id,
                                              std::uint64_t turn_limit) override;
    CoreResult<SessionSnapshot> open_session(protocol::SessionOpenParams params) override;
    CoreResult<void> close_session(std::string_view workspace_id,
                                   std::string_view session_id) override;
    CoreResult<std::vector<StoredEvent>> delete_session(std::string_view workspace_id,
                                                        std::string_view session_id) override;
    CoreResult<std::vector<std::vector<StoredEvent>>> clear_sessions(
        std::string_view workspace_id) override;
    CoreResult<contract::KAPRunActivityReadResult> run_activity(
        protocol::RunActivityReadParams params) override;

    CoreResult<protocol::ReviewPage> review_findings(protocol::ReviewListParams params) override;
    CoreResult<protocol::ReviewFinding> record_review_finding(
        protocol::ReviewRecordParams params) override;
    CoreResult<protocol::ReviewFinding> update_review_finding(
        protocol::ReviewUpdateParams params) override;

    std::shared_ptr<workspace::WorkspaceBackend> workspace(std::string_view workspace_id) override;
    CoreResult<void> try_add_workspace(
        std::shared_ptr<workspace::WorkspaceBackend> backend) override;
    void close_workspace(std::string_view workspace_id) override;
    CoreResult<protocol::OverlayUpdateResult> update_overlay(
        protocol::OverlayUpdateParams params) override;
    CoreResult<protocol::ReferenceResolveResult> resolve_workspace_reference(
        protocol::WorkspaceReferenceResolveParams params) override;
    CoreResult<protocol::FileSearchResult> search_workspace_files(
        protocol::WorkspaceFileSearchParams params,
        const support::CancellationToken& token) override;
    CoreResult<protocol::WorkspaceContentSearchResult> search_workspace_content(
        protocol::WorkspaceContentSearchParams params,
        const support::CancellationToken& token) override;

    std::vector<contract::KAPEditorDiagnosticsEvent> editor_diagnostic_events(
        EditorDiagnosticsCursors& cursors) override;
    void remove_matching_continuations(std::optional<std::string_view> workspace_id,
                                       std::optional<std::string_view> session_id) override;
    void shutdown() override;

  private:
    // The store, or workspace_not_found() when the workspace is not registered.
    CoreResult<store::SessionRepository*> store_of(std::string_view workspace_id);

    std::shared_ptr<store::SessionRepository> sessions_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<workspace::WorkspaceBackend>, std::less<>> workspaces_;
};

}  // namespace kesto::core
