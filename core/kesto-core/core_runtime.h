#pragma once

// The core runtime as the agent shell and the request server reach it: one object for the whole
// process, shared by counted reference, through which every run, continuation, query revision,
// aside, session, review, workspace, search and editor-diagnostics request reaches the agent's
// work. Every operation either succeeds or returns a CoreError, which the request server answers
// through its core error mapping. Work that a start operation begins reports through the EventSink
// it is given, never through the operation's result.
//
// Any thread may call any operation, concurrently with the others. Every operation is a blocking
// call; the start operations return once the work is registered, without waiting for it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-core/core_error.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/review.h"
#include "kesto-protocol/review_results.h"
#include "kesto-protocol/run.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-protocol/session.h"
#include "kesto-protocol/session_results.h"
#include "kesto-protocol/workspace.h"
#include "kesto-protocol/workspace_results.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core {

template <class T>
using CoreResult = support::Expected<T, CoreError>;

// One event of a run or an aside, numbered within it from 1; sent as an `agent/event`
// notification. The payload's members are the record's `fields`.
using RunEvent = protocol::rpc::AgentEventParams;

// One committed session store event; sent as a `session/event` notification.
using StoredEvent = protocol::rpc::SessionEventParams;

// The core's outbound port, implemented by the request server over the outbound transport. One
// shared instance; a run or aside keeps it for its whole life. Neither operation waits for room in
// the outbound queue nor reports a failure: an event that cannot be queued is dropped with a
// logged warning.
class EventSink {
  public:
    virtual ~EventSink() = default;

    // An "agent/event" notification. Events of one run reach the sink in strictly increasing
    // `sequence`.
    virtual void emit_agent_event(RunEvent event) = 0;
    // A "session/event" notification. May be called while the runtime holds its session registry
    // lock.
    virtual void emit_session_event(StoredEvent event) = 0;
};

// The agent's requests to the application, as the runtime uses them; implemented by the shell.
class HostServices {
  public:
    virtual ~HostServices() = default;

    // "host/credential.get" with purpose "modelRequest" (an aside passes its aside id as
    // `run_id`): the credential, none when the answer holds no non-empty credential, or the
    // failed host request's error.
    virtual CoreResult<std::optional<std::string>> credential(
        std::string_view provider_id, std::string_view session_id, std::string_view run_id,
        const support::CancellationToken& token) = 0;
};

// A session open for agent work, as the runtime holds it.
struct SessionSnapshot {
    std::string workspace_id;
    std::string session_id;
    std::optional<std::string> active_run_id;  // absent while no run is active
    std::uint64_t restored_turns = 0;
    std::uint64_t retained_turns = 0;
    std::uint64_t summarized_turns = 0;
    std::uint64_t estimated_context_tokens = 0;
    std::uint64_t context_revision = 0;
};

// A changed session's summary and the events the store committed for the change, in commit order.
struct SessionUpdate {
    protocol::StoredSessionSummary session;
    std::vector<StoredEvent> events;
};

// One page of a session's turns.
struct SessionPage {
    protocol::ConversationSession session;
    bool has_earlier_turns = false;
};

// Delivery cursors of the editor diagnostics, keyed by workspace id, ":" and the server's name.
// Owned by the caller between polls.
using EditorDiagnosticsCursors = std::map<std::string, workspace::EditorDiagnosticsCursor>;

class CoreRuntime {
  public:
    virtual ~CoreRuntime() = default;
    CoreRuntime(const CoreRuntime&) = delete;
    CoreRuntime& operator=(const CoreRuntime&) = delete;

    // ---- Runs and asides. The starts take the validated record; the sink and the host services
    // are shared with the work they start.

    virtual CoreResult<void> start_run(protocol::RunStartParams params,
                                       std::shared_ptr<EventSink> events,
                                       std::shared_ptr<HostServices> host) = 0;
    // The continuation's `controlId` names the control message recorded in the conversation.
    virtual CoreResult<void> continue_run(protocol::RunContinuationStartParams params,
                                          std::shared_ptr<EventSink> events,
                                          std::shared_ptr<HostServices> host) = 0;
    virtual CoreResult<void> revise_query(protocol::QueryRevisionStartParams params,
                                          std::shared_ptr<EventSink> events,
                                          std::shared_ptr<HostServices> host) = 0;
    virtual CoreResult<void> start_aside(protocol::AsideStartParams params,
                                         std::shared_ptr<EventSink> events,
                                         std::shared_ptr<HostServices> host) = 0;
    // Requests cancellation; the run ends on its own and reports its terminal event.
    virtual CoreResult<void> cancel_session_run(std::string_view session_id,
                                                std::string_view run_id) = 0;
    virtual CoreResult<void> cancel_aside(std::string_view session_id,
                                          std::string_view aside_id) = 0;
    // None when the session is not open for agent work. Never fails.
    virtual std::optional<SessionSnapshot> session_snapshot(std::string_view session_id) = 0;

    // ---- Sessions.

    virtual CoreResult<SessionUpdate> create_session(std::string_view workspace_id,
                                                     std::string_view title) = 0;
    virtual CoreResult<SessionUpdate> rename_session(std::string_view workspace_id,
                                                     std::string_view session_id,
                                                     std::string_view title) = 0;
    virtual CoreResult<SessionUpdate> fork_session(std::string_view workspace_id,
                                                   std::string_view source_session_id,
                                                   std::string_view through_turn_id,
                                                   std::string_view fork_request_id,
                                                   std::string_view title) = 0;
    virtual CoreResult<SessionUpdate> set_session_pinned(std::string_view workspace_id,
                                                         std::string_view session_id,
                                                         bool pinned) = 0;
    virtual CoreResult<SessionUpdate> set_session_archived(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           bool archived) = 0;
    // The summaries in store order, each with its active run while one runs, and the sessions
    // that could not be read.
    virtual CoreResult<protocol::ConversationSessionListResult> list_sessions(
        std::string_view workspace_id) = 0;
    virtual CoreResult<SessionPage> read_session_page(
        std::string_view workspace_id, std::string_view session_id,
        std::optional<std::string_view> before_turn_id, std::uint64_t turn_limit) = 0;
    virtual CoreResult<SessionSnapshot> open_session(protocol::SessionOpenParams params) = 0;
    // Cancels the session's runs and asides and forgets the session's runtime state.
    virtual CoreResult<void> close_session(std::string_view workspace_id,
                                           std::string_view session_id) = 0;
    // The events the deletion appended, in order.
    virtual CoreResult<std::vector<StoredEvent>> delete_session(std::string_view workspace_id,
                                                                std::string_view session_id) = 0;
    // Per deleted session, the events its deletion appended, in order.
    virtual CoreResult<std::vector<std::vector<StoredEvent>>> clear_sessions(
        std::string_view workspace_id) = 0;
    // Reads from the store; the request server calls it off its own threads.
    virtual CoreResult<contract::KAPRunActivityReadResult> run_activity(
        protocol::RunActivityReadParams params) = 0;

    // ---- Review findings. Every value rule of the records is applied here.

    virtual CoreResult<protocol::ReviewPage> review_findings(protocol::ReviewListParams params) = 0;
    virtual CoreResult<protocol::ReviewFinding> record_review_finding(
        protocol::ReviewRecordParams params) = 0;
    virtual CoreResult<protocol::ReviewFinding> update_review_finding(
        protocol::ReviewUpdateParams params) = 0;

    // ---- Workspaces and search.

    // The open workspace's backend, or null when no workspace with that id is open; the caller
    // answers null with workspace_not_found(). Holds no lock beyond the lookup.
    virtual std::shared_ptr<workspace::WorkspaceBackend> workspace(
        std::string_view workspace_id) = 0;
    // Registers an opened backend under its workspace id, after reconciling the workspace's
    // pending mutations; a backend registered under the same id is replaced.
    virtual CoreResult<void> try_add_workspace(
        std::shared_ptr<workspace::WorkspaceBackend> backend) = 0;
    // Cancels the workspace's runs and drops its backend; harmless for a workspace not open.
    virtual void close_workspace(std::string_view workspace_id) = 0;
    virtual CoreResult<protocol::OverlayUpdateResult> update_overlay(
        protocol::OverlayUpdateParams params) = 0;
    virtual CoreResult<protocol::ReferenceResolveResult> resolve_workspace_reference(
        protocol::WorkspaceReferenceResolveParams params) = 0;
    // The searches block while they walk the workspace; the token stops them early.
    virtual CoreResult<protocol::FileSearchResult> search_workspace_files(
        protocol::WorkspaceFileSearchParams params, const support::CancellationToken& token) = 0;
    virtual CoreResult<protocol::WorkspaceContentSearchResult> search_workspace_content(
        protocol::WorkspaceContentSearchParams params, const support::CancellationToken& token) = 0;

    // ---- Editor diagnostics, the provider continuation cache and shutdown.

    // The `workspace/diagnostics` params to send now, in order. Advances `cursors` past what it
    // returns and drops the cursors of servers whose workspace is no longer open.
    virtual std::vector<contract::KAPEditorDiagnosticsEvent> editor_diagnostic_events(
        EditorDiagnosticsCursors& cursors) = 0;
    // Drops the cached provider continuations of the workspace (and of the session, when given);
    // with neither given, every entry.
    virtual void remove_matching_continuations(std::optional<std::string_view> workspace_id,
                                               std::optional<std::string_view> session_id) = 0;
    // Cancels the active runs and asides of the workspace (and of the session, when given; with
    // neither given, every one of the process) and waits until each has ended: a run commits its
    // cancelled state and sends its terminal event, an aside sends its cancelled event. Signing out
    // of a model provider calls it, so no work goes on under the old sign-in.
    virtual void remove_matching_runs(std::optional<std::string_view> workspace_id,
                                      std::optional<std::string_view> session_id) = 0;
    // Cancels the active runs and asides and releases the workspaces. The runtime stays usable; a
    // later call finds nothing left to do.
    virtual void shutdown() = 0;

  protected:
    CoreRuntime() = default;
};

// The error for a workspace that is not open: "workspace not found: " and the id, which travels in
// `reason`.
inline CoreError workspace_not_found(std::string_view workspace_id) {
    CoreError error;
    error.kind = CoreError::Kind::WorkspaceNotFound;
    error.reason = std::string(workspace_id);
    return error;
}

}  // namespace kesto::core
