#pragma once

// The core runtime of the agent process: the shared services every run needs and the registries
// of what is open or running (workspaces, sessions, runs, asides, title tasks, claimed run ids).
//
// Locks: `sessions_` is the outer lock; `workspaces_` and `claimed_` may be taken inside it, never
// the reverse. `runs_`, `asides_`, `title_tasks_` and the continuation cache's own lock are each
// taken alone. No lock is held across a wait for a task. Entries are taken out of a registry under
// its lock and ended outside it, because ending a task joins its thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kesto-core/core_runtime.h"
#include "kesto-core/orchestrator/run_step.h"
#include "kesto-core/run/continuation_cache.h"
#include "kesto-core/run/llm_log.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/runtime/session_runtime.h"
#include "kesto-models/provider_factory.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/task.h"

namespace kesto::core {

// The orchestrator's run step as the run task calls it; tests script it.
using RunStep = std::function<CoreResult<RunOutcome>(orchestrator::RunStepInput)>;

struct ActiveRun {
    protocol::RunStartParams params;
    std::string session_id;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<RunProgress> state;
    support::CancellationToken token;
    support::TaskHandle task;
};

struct ActiveAside {
    std::string workspace_id;
    std::string session_id;
    std::string question;
    support::CancellationToken token;
    support::TaskHandle task;
};

struct TitleTask {
    std::string workspace_id;
    std::string session_id;
    support::CancellationToken token;
    support::TaskHandle task;
};

// A continuation's place in its chain: the run it resumes and the query the chain began with.
struct ContinuationLaunch {
    std::string interrupted_run_id;
    std::string source_query_message_id;
    std::unordered_set<std::string> source_ids;
};

struct LaunchRequest {
    protocol::RunStartParams params;
    std::optional<std::string> revision_target;
    std::optional<ContinuationLaunch> continuation;
};

struct RuntimeServices {
    std::shared_ptr<LlmLogSink> llm_log;
    std::shared_ptr<models::ModelProviderFactory> provider_factory;
    std::shared_ptr<store::SessionRepository> session_repository;
    RunStep run_step = orchestrator::execute_run;
    // The runtime's structured log events; none drops them.
    LogSink log;
    // How long a session-title generation may take.
    std::chrono::milliseconds title_limit{20'000};
};

class AgentRuntime final : public CoreRuntime, public std::enable_shared_from_this<AgentRuntime> {
  public:
    // The run start's shared body; public for the continuation and revision starts' tests.
    // Empty registries and an empty continuation cache.
    static std::shared_ptr<AgentRuntime> with_session_repository(
        std::shared_ptr<LlmLogSink> llm_log,
        std::shared_ptr<models::ModelProviderFactory> provider_factory,
        std::shared_ptr<store::SessionRepository> repository);
    static std::shared_ptr<AgentRuntime> create(RuntimeServices services);
    ~AgentRuntime() override;

    // ---- Runs and asides.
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

    // Cancels the run's token (the registration stays until the run task releases it) and the
    // title tasks of its session.
    CoreResult<void> cancel_run(std::string_view run_id);
    // Drops the run's registration; with `clear_active_run`, also the session's active run when it
    // still names this run.
    void release_run(std::string_view session_id, std::string_view run_id, bool clear_active_run);
    void cancel_session_asides(std::string_view session_id);
    void cancel_workspace_asides(std::string_view workspace_id);
    void cancel_session_title_tasks(std::string_view session_id);
    void cancel_workspace_title_tasks(std::string_view workspace_id);

    // ---- Sessions.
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

    // ---- Workspaces and search.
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
    void remove_matching_runs(std::optional<std::string_view> workspace_id,
                              std::optional<std::string_view> session_id) override;
    void shutdown() override;

    // ---- What the run task and the tests reach.
    const RuntimeServices& services() const noexcept { return services_; }
    const std::shared_ptr<ContinuationCache>& continuation_cache() const noexcept {
        return continuations_;
    }
    void log(LogLevel level, std::string message, std::vector<LogField> fields) const;

    // The registries, each taken under its own lock.
    struct SessionsGuard {
        std::unique_lock<std::mutex> lock;
        std::unordered_map<std::string, SessionRuntime>& map;
    };
    SessionsGuard lock_sessions();
    bool run_registered(std::string_view run_id);
    std::size_t title_task_count();
    // The title task's own removal when it ends.
    void unregister_title_task(std::string_view task_id);
    // The aside task's own removal when it ends.
    void unregister_aside(std::string_view aside_id);
    bool run_id_claimed(std::string_view run_id);

  private:
    explicit AgentRuntime(RuntimeServices services);

    // The store after the workspace check.
    CoreResult<store::SessionRepository*> store_of(std::string_view workspace_id);
    CoreResult<void> launch_run(LaunchRequest request, std::shared_ptr<EventSink> events,
                                std::shared_ptr<HostServices> host);
    // Starts the session-title task of a new question that received a fallback title.
    void spawn_title_task(std::string workspace_id, std::string session_id,
                          std::string title_message_id, const protocol::RunStartParams& params,
                          std::shared_ptr<EventSink> events, std::shared_ptr<HostServices> host);

    RuntimeServices services_;
    std::shared_ptr<ContinuationCache> continuations_;

    std::shared_mutex workspaces_mutex_;
    std::unordered_map<std::string, std::shared_ptr<workspace::WorkspaceBackend>> workspaces_;
    std::mutex sessions_mutex_;
    std::unordered_map<std::string, SessionRuntime> sessions_;
    std::mutex runs_mutex_;
    std::unordered_map<std::string, ActiveRun> runs_;
    std::mutex asides_mutex_;
    std::unordered_map<std::string, ActiveAside> asides_;
    std::mutex title_tasks_mutex_;
    std::unordered_map<std::string, TitleTask> title_tasks_;
    std::mutex claimed_mutex_;
    std::unordered_set<std::string> claimed_;
    // Bumped whenever a run or an aside leaves its registry, for those who wait for that.
    std::mutex ended_mutex_;
    std::condition_variable ended_changed_;
    std::uint64_t ended_generation_ = 0;
    void note_ended();
};

}  // namespace kesto::core
