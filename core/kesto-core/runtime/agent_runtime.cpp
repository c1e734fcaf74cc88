#include "kesto-core/runtime/agent_runtime.h"

#include "kesto-core/exploration/run_activity.h"

#include <limits>
#include <utility>

#include "kesto-core/runtime/store_calls.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-workspace/workspace_mutation_backend.h"

namespace kesto::core {

namespace {

using Kind = CoreError::Kind;

constexpr std::string_view kTarget = "kesto_core::runtime";
constexpr std::uint64_t kContentSearchBudget = 1'048'576;
constexpr std::chrono::seconds kCancelledWorkWait{30};

support::Unexpected<CoreError> fail(CoreError error) {
    return support::unexpected(std::move(error));
}

support::Unexpected<CoreError> no_workspace(std::string_view workspace_id) {
    return fail(workspace_not_found(workspace_id));
}

support::Unexpected<CoreError> store_failure(store::SessionStoreError error) {
    return fail(CoreError::from_store(std::move(error)));
}

support::Unexpected<CoreError> workspace_failure(workspace::WorkspaceError error) {
    return fail(CoreError::from_workspace(std::move(error)));
}

protocol::StoredSessionSummary summary_of(const store::StoredSessionSummary& stored) {
    protocol::StoredSessionSummary summary;
    summary.id = stored.id;
    summary.title = stored.title;
    summary.created_at = stored.created_at;
    summary.updated_at = stored.updated_at;
    summary.pinned_at = stored.pinned_at;
    summary.archived_at = stored.archived_at;
    summary.active_run_id = stored.active_run_id;
    if (auto state = protocol::read::from_json_value<protocol::SessionState>(stored.state))
        summary.state = *state;
    if (stored.lineage) {
        if (auto lineage = contract::KAPSessionLineage::from_json(stored.lineage->to_value()))
            summary.lineage = *lineage;
    }
    return summary;
}

protocol::StoredSessionSummary summary_of(const store::SessionProjection& projection) {
    return summary_of(store::StoredSessionSummary::from(projection));
}

protocol::ReviewFinding finding_of(store::ReviewFinding stored) {
    protocol::ReviewFinding finding;
    finding.id = std::move(stored.id);
    finding.response_id = std::move(stored.response_id);
    finding.run_id = std::move(stored.run_id);
    finding.title = std::move(stored.title);
    finding.excerpt = std::move(stored.excerpt);
    finding.locations = std::move(stored.locations);
    for (auto& item : stored.context) {
        if (item.is_object()) finding.context.push_back(item.get<nlohmann::json::object_t>());
    }
    finding.disposition = stored.disposition;
    finding.reason = std::move(stored.reason);
    finding.revision = stored.revision;
    finding.active = stored.active;
    return finding;
}

CoreResult<protocol::ReviewFinding> finding_result(store::StoreResult<store::ReviewFinding> found) {
    if (!found) return store_failure(std::move(found).error());
    return finding_of(std::move(*found));
}

CoreResult<SessionUpdate> update_of(store::StoreResult<store::SessionUpdate> update) {
    if (!update) return store_failure(std::move(update).error());
    return SessionUpdate{summary_of(update->projection), std::move(update->events)};
}

// Cancels and ends each taken task outside every registry lock; ending joins its thread. The abort
// is raised before the token is cancelled, so a task that sees its cancellation already knows it
// was taken out and ends silently instead of reporting a cancelled outcome.
template <class Entries>
void end_all(Entries& entries) {
    for (auto& entry : entries) {
        entry.task.cancel();
        entry.token.cancel();
        entry.task.join();
    }
    entries.clear();
}

// Takes out every entry whose key field equals `value`.
template <class Map, class Field>
auto take_matching(std::mutex& mutex, Map& map, Field field, std::string_view value) {
    std::vector<typename Map::mapped_type> taken;
    std::lock_guard lock(mutex);
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.*field == value) {
            taken.push_back(std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace

std::shared_ptr<AgentRuntime> AgentRuntime::with_session_repository(
    std::shared_ptr<LlmLogSink> llm_log,
    std::shared_ptr<models::ModelProviderFactory> provider_factory,
    std::shared_ptr<store::SessionRepository> repository) {
    RuntimeServices services;
    services.llm_log = std::move(llm_log);
    services.provider_factory = std::move(provider_factory);
    services.session_repository = std::move(repository);
    return create(std::move(services));
}

std::shared_ptr<AgentRuntime> AgentRuntime::create(RuntimeServices services) {
    return std::shared_ptr<AgentRuntime>(new AgentRuntime(std::move(services)));
}

AgentRuntime::AgentRuntime(RuntimeServices services)
    : services_(std::move(services)), continuations_(ContinuationCache::create()) {}

// The tasks hold the runtime alive while they run, so by now only finished entries can be left.
AgentRuntime::~AgentRuntime() = default;

void AgentRuntime::log(LogLevel level, std::string message, std::vector<LogField> fields) const {
    if (!services_.log) return;
    services_.log(LogEvent{level, std::string(kTarget), std::move(message), std::move(fields)});
}

AgentRuntime::SessionsGuard AgentRuntime::lock_sessions() {
    return SessionsGuard{std::unique_lock(sessions_mutex_), sessions_};
}

bool AgentRuntime::run_registered(std::string_view run_id) {
    std::lock_guard lock(runs_mutex_);
    return runs_.contains(std::string(run_id));
}

std::size_t AgentRuntime::title_task_count() {
    std::lock_guard lock(title_tasks_mutex_);
    return title_tasks_.size();
}

bool AgentRuntime::run_id_claimed(std::string_view run_id) {
    std::lock_guard lock(claimed_mutex_);
    return claimed_.contains(std::string(run_id));
}

// ---- Registries, cancellation and release.

std::shared_ptr<workspace::WorkspaceBackend> AgentRuntime::workspace(
    std::string_view workspace_id) {
    std::shared_lock lock(workspaces_mutex_);
    auto found = workspaces_.find(std::string(workspace_id));
    return found == workspaces_.end() ? nullptr : found->second;
}

CoreResult<store::SessionRepository*> AgentRuntime::store_of(std::string_view workspace_id) {
    if (!workspace(workspace_id) || !services_.session_repository)
        return no_workspace(workspace_id);
    return services_.session_repository.get();
}

CoreResult<void> AgentRuntime::cancel_run(std::string_view run_id) {
    std::string session_id;
    {
        std::lock_guard lock(runs_mutex_);
        auto found = runs_.find(std::string(run_id));
        if (found == runs_.end())
            return fail(CoreError::with_reason(Kind::RunNotFound, std::string(run_id)));
        found->second.token.cancel();
        session_id = found->second.session_id;
    }
    cancel_session_title_tasks(session_id);
    return {};
}

CoreResult<void> AgentRuntime::cancel_session_run(std::string_view session_id,
                                                  std::string_view run_id) {
    {
        std::lock_guard lock(runs_mutex_);
        auto found = runs_.find(std::string(run_id));
        if (found == runs_.end())
            return fail(CoreError::with_reason(Kind::RunNotFound, std::string(run_id)));
        if (found->second.session_id != session_id)
            return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
        found->second.token.cancel();
    }
    cancel_session_title_tasks(session_id);
    return {};
}

void AgentRuntime::release_run(std::string_view session_id, std::string_view run_id,
                               bool clear_active_run) {
    std::optional<ActiveRun> released;
    {
        std::lock_guard lock(runs_mutex_);
        auto found = runs_.find(std::string(run_id));
        if (found != runs_.end()) {
            released = std::move(found->second);
            runs_.erase(found);
        }
    }
    if (clear_active_run) {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(std::string(session_id));
        if (found != sessions_.end() && found->second.active_run_id == run_id)
            found->second.active_run_id.reset();
    }
    // The run task releases itself: dropping its own handle on its own thread does not wait.
    note_ended();
}

void AgentRuntime::cancel_session_asides(std::string_view session_id) {
    auto taken = take_matching(asides_mutex_, asides_, &ActiveAside::session_id, session_id);
    note_ended();
    end_all(taken);
}

void AgentRuntime::cancel_workspace_asides(std::string_view workspace_id) {
    auto taken = take_matching(asides_mutex_, asides_, &ActiveAside::workspace_id, workspace_id);
    note_ended();
    end_all(taken);
}

void AgentRuntime::note_ended() {
    {
        std::lock_guard lock(ended_mutex_);
        ++ended_generation_;
    }
    ended_changed_.notify_all();
}

void AgentRuntime::remove_matching_runs(std::optional<std::string_view> workspace_id,
                                        std::optional<std::string_view> session_id) {
    auto matches = [&](std::string_view workspace, std::string_view session) {
        return (!workspace_id || *workspace_id == workspace) &&
               (!session_id || *session_id == session);
    };
    // The tokens are cancelled, not the tasks aborted: each run and aside reports its own end.
    std::vector<std::string> run_ids;
    std::unordered_set<std::string> run_sessions;
    {
        std::lock_guard lock(runs_mutex_);
        for (auto& [id, run] : runs_) {
            if (!matches(run.params.scope.workspace_id, run.session_id)) continue;
            run.token.cancel();
            run_ids.push_back(id);
            run_sessions.insert(run.session_id);
        }
    }
    std::vector<std::string> aside_ids;
    {
        std::lock_guard lock(asides_mutex_);
        for (auto& [id, aside] : asides_) {
            if (!matches(aside.workspace_id, aside.session_id)) continue;
            aside.token.cancel();
            aside_ids.push_back(id);
        }
    }
    for (const auto& session : run_sessions) cancel_session_title_tasks(session);

    auto any_left = [&] {
        {
            std::lock_guard lock(runs_mutex_);
            for (const auto& id : run_ids) {
                if (runs_.contains(id)) return true;
            }
        }
        std::lock_guard lock(asides_mutex_);
        for (const auto& id : aside_ids) {
            if (asides_.contains(id)) return true;
        }
        return false;
    };
    // A cancelled run ends within its next wait; the bound only keeps a stuck task from holding
    // the caller forever.
    const auto deadline = std::chrono::steady_clock::now() + kCancelledWorkWait;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(ended_mutex_);
            seen = ended_generation_;
        }
        if (!any_left()) return;
        std::unique_lock lock(ended_mutex_);
        if (!ended_changed_.wait_until(lock, deadline, [&] { return ended_generation_ != seen; })) {
            lock.unlock();
            log(LogLevel::Warn, "cancelled work did not end in time",
                {{"category", std::string("runtime")}});
            return;
        }
    }
}

void AgentRuntime::cancel_session_title_tasks(std::string_view session_id) {
    auto taken =
        take_matching(title_tasks_mutex_, title_tasks_, &TitleTask::session_id, session_id);
    end_all(taken);
}

void AgentRuntime::cancel_workspace_title_tasks(std::string_view workspace_id) {
    auto taken =
        take_matching(title_tasks_mutex_, title_tasks_, &TitleTask::workspace_id, workspace_id);
    end_all(taken);
}

CoreResult<void> AgentRuntime::cancel_aside(std::string_view session_id,
                                            std::string_view aside_id) {
    std::lock_guard lock(asides_mutex_);
    auto found = asides_.find(std::string(aside_id));
    if (found == asides_.end())
        return fail(CoreError::with_reason(Kind::RunNotFound, std::string(aside_id)));
    if (found->second.session_id != session_id)
        return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
    found->second.token.cancel();
    return {};
}

void AgentRuntime::remove_matching_continuations(std::optional<std::string_view> workspace_id,
                                                 std::optional<std::string_view> session_id) {
    continuations_->remove_matching(workspace_id, session_id);
}

void AgentRuntime::shutdown() {
    continuations_->remove_matching(std::nullopt, std::nullopt);
    auto take_all = [](std::mutex& mutex, auto& map) {
        std::vector<typename std::decay_t<decltype(map)>::mapped_type> taken;
        std::lock_guard lock(mutex);
        for (auto& [key, entry] : map) taken.push_back(std::move(entry));
        map.clear();
        return taken;
    };
    auto asides = take_all(asides_mutex_, asides_);
    for (auto& aside : asides) aside.task.cancel(), aside.token.cancel();
    auto titles = take_all(title_tasks_mutex_, title_tasks_);
    for (auto& title : titles) title.task.cancel(), title.token.cancel();
    auto runs = take_all(runs_mutex_, runs_);
    for (auto& run : runs) run.task.cancel(), run.token.cancel();

    std::vector<std::shared_ptr<workspace::WorkspaceBackend>> backends;
    {
        std::lock_guard sessions(sessions_mutex_);
        for (const auto& run : runs) {
            auto found = sessions_.find(run.session_id);
            if (found != sessions_.end()) found->second.active_run_id.reset();
        }
        sessions_.clear();
        {
            std::unique_lock lock(workspaces_mutex_);
            for (auto& [id, backend] : workspaces_) backends.push_back(std::move(backend));
            workspaces_.clear();
        }
        for (auto& backend : backends) backend->shutdown_semantic_navigation();
        {
            std::lock_guard lock(claimed_mutex_);
            claimed_.clear();
        }
        backends.clear();
    }
    // Aborted tasks end silently at their next wait; joining them happens here, outside the locks.
    note_ended();
    end_all(asides);
    end_all(titles);
    end_all(runs);
}

std::optional<SessionSnapshot> AgentRuntime::session_snapshot(std::string_view session_id) {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(std::string(session_id));
    if (found == sessions_.end()) return std::nullopt;
    return found->second.snapshot(session_id);
}

// ---- Sessions.

CoreResult<SessionUpdate> AgentRuntime::create_session(std::string_view workspace_id,
                                                       std::string_view title) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    return update_of((*store)->create(workspace_id, title));
}

CoreResult<SessionUpdate> AgentRuntime::rename_session(std::string_view workspace_id,
                                                       std::string_view session_id,
                                                       std::string_view title) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    auto renamed = update_of((*store)->rename(workspace_id, session_id, title));
    if (renamed) cancel_session_title_tasks(session_id);
    return renamed;
}

CoreResult<SessionUpdate> AgentRuntime::fork_session(std::string_view workspace_id,
                                                     std::string_view source_session_id,
                                                     std::string_view through_turn_id,
                                                     std::string_view fork_request_id,
                                                     std::string_view title) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    return update_of(store_calls::fork(**store, workspace_id, source_session_id, through_turn_id,
                                       fork_request_id, title));
}

CoreResult<SessionUpdate> AgentRuntime::set_session_pinned(std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           bool pinned) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    return update_of((*store)->set_pinned(workspace_id, session_id, pinned));
}

CoreResult<SessionUpdate> AgentRuntime::set_session_archived(std::string_view workspace_id,
                                                             std::string_view session_id,
                                                             bool archived) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    return update_of((*store)->set_archived(workspace_id, session_id, archived));
}

CoreResult<protocol::ConversationSessionListResult> AgentRuntime::list_sessions(
    std::string_view workspace_id) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    auto listing = (*store)->list(workspace_id);
    if (!listing) return store_failure(std::move(listing).error());
    protocol::ConversationSessionListResult result;
    for (const auto& summary : listing->sessions) result.sessions.push_back(summary_of(summary));
    for (auto& id : listing->unreadable) {
        protocol::ConversationSessionRecoveryIssue issue;
        issue.session_id = std::move(id);
        result.recovery_issues.push_back(std::move(issue));
    }
    return result;
}

CoreResult<SessionPage> AgentRuntime::read_session_page(
    std::string_view workspace_id, std::string_view session_id,
    std::optional<std::string_view> before_turn_id, std::uint64_t turn_limit) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    auto page = (*store)->read_page(workspace_id, session_id, before_turn_id, turn_limit);
    if (!page) return store_failure(std::move(page).error());
    SessionPage result;
    static_cast<protocol::StoredSessionSummary&>(result.session) = summary_of(page->projection);
    for (const auto& turn : page->projection.turns) {
        auto decoded = contract::KAPSessionTurn::from_json(turn.to_value());
        if (!decoded) {
            return store_failure(store::SessionStoreError::corrupt(
                "stored turn does not match the session turn record"));
        }
        result.session.turns.push_back(*decoded);
    }
    result.has_earlier_turns = page->has_earlier_turns;
    return result;
}

CoreResult<SessionSnapshot> AgentRuntime::open_session(protocol::SessionOpenParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return fail(std::move(store).error());
    const std::string& workspace_id = params.workspace_id;
    const std::string& session_id = params.session_id;
    std::lock_guard lock(sessions_mutex_);
    if (auto open = sessions_.find(session_id); open != sessions_.end()) {
        if (open->second.workspace_id != workspace_id)
            return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
        if (open->second.active_run_id) return fail(CoreError::of(Kind::SessionRunActive));
        return open->second.snapshot(session_id);
    }
    auto session = (*store)->read(workspace_id, session_id);
    if (!session) return store_failure(std::move(session).error());
    auto view = store_calls::read_agent_messages(**store, workspace_id, session_id);
    if (!view) return store_failure(std::move(view).error());

    SessionRuntime runtime;
    runtime.workspace_id = workspace_id;
    runtime.window = context::conversation_window(*session);
    runtime.take_agent_view(std::move(*view));
    runtime.known_run_ids = known_run_ids(*session);
    SessionSnapshot snapshot = runtime.snapshot(session_id);
    sessions_.insert_or_assign(session_id, std::move(runtime));
    log(LogLevel::Info, "session runtime opened",
        {{"category", std::string("session")},
         {"workspace_id", workspace_id},
         {"session_id", session_id},
         {"retained_turns", snapshot.retained_turns},
         {"summarized_turns", snapshot.summarized_turns},
         {"context_tokens", snapshot.estimated_context_tokens}});
    return snapshot;
}

CoreResult<void> AgentRuntime::close_session(std::string_view workspace_id,
                                             std::string_view session_id) {
    continuations_->remove_matching(workspace_id, session_id);
    std::optional<std::string> active_run;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(std::string(session_id));
        if (found == sessions_.end())
            return fail(CoreError::with_reason(Kind::SessionNotFound, std::string(session_id)));
        if (found->second.workspace_id != workspace_id)
            return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
        active_run = found->second.active_run_id;
    }
    cancel_session_title_tasks(session_id);
    cancel_session_asides(session_id);
    if (active_run) (void)cancel_run(*active_run);
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(std::string(session_id));
        if (found != sessions_.end()) {
            std::lock_guard claimed(claimed_mutex_);
            for (const auto& id : found->second.known_run_ids) claimed_.erase(id);
            sessions_.erase(found);
        }
    }
    log(LogLevel::Info, "session runtime closed",
        {{"category", std::string("session")},
         {"workspace_id", std::string(workspace_id)},
         {"session_id", std::string(session_id)}});
    return {};
}

CoreResult<std::vector<StoredEvent>> AgentRuntime::delete_session(std::string_view workspace_id,
                                                                  std::string_view session_id) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(std::string(session_id));
        if (found != sessions_.end() && found->second.active_run_id)
            return fail(CoreError::of(Kind::SessionRunActive));
    }
    auto deleted = (*store)->delete_session(workspace_id, session_id);
    if (!deleted) return store_failure(std::move(deleted).error());
    continuations_->remove_matching(workspace_id, session_id);
    cancel_session_title_tasks(session_id);
    cancel_session_asides(session_id);
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(std::string(session_id));
    }
    return std::move(deleted->events);
}

CoreResult<std::vector<std::vector<StoredEvent>>> AgentRuntime::clear_sessions(
    std::string_view workspace_id) {
    auto store = store_of(workspace_id);
    if (!store) return fail(std::move(store).error());
    {
        std::lock_guard lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_) {
            if (session.workspace_id == workspace_id && session.active_run_id)
                return fail(CoreError::of(Kind::SessionRunActive));
        }
    }
    auto cleared = (*store)->clear(workspace_id);
    if (!cleared) return store_failure(std::move(cleared).error());
    continuations_->remove_matching(workspace_id, std::nullopt);
    cancel_workspace_title_tasks(workspace_id);
    cancel_workspace_asides(workspace_id);
    {
        std::lock_guard lock(sessions_mutex_);
        std::erase_if(sessions_,
                      [&](const auto& entry) { return entry.second.workspace_id == workspace_id; });
    }
    std::vector<std::vector<StoredEvent>> events;
    for (auto& deletion : *cleared) events.push_back(std::move(deletion.events));
    return events;
}

CoreResult<contract::KAPRunActivityReadResult> AgentRuntime::run_activity(
    protocol::RunActivityReadParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return fail(std::move(store).error());
    return runtime::read_run_activity(**store, params.workspace_id, params.session_id,
                                      params.run_id, params.language);
}

CoreResult<protocol::ReviewPage> AgentRuntime::review_findings(protocol::ReviewListParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return fail(std::move(store).error());
    auto page = (*store)->review_findings(params.workspace_id, params.session_id, params.offset,
                                          params.limit);
    if (!page) return store_failure(std::move(page).error());
    protocol::ReviewPage result;
    for (auto& finding : page->findings) result.findings.push_back(finding_of(std::move(finding)));
    result.total = page->total;
    result.next_offset = page->next_offset;
    return result;
}

CoreResult<protocol::ReviewFinding> AgentRuntime::record_review_finding(
    protocol::ReviewRecordParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return fail(std::move(store).error());
    return finding_result((*store)->record_review_finding(params));
}

CoreResult<protocol::ReviewFinding> AgentRuntime::update_review_finding(
    protocol::ReviewUpdateParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return fail(std::move(store).error());
    return finding_result((*store)->update_review_finding(params));
}

// ---- Workspaces.

CoreResult<void> AgentRuntime::try_add_workspace(
    std::shared_ptr<workspace::WorkspaceBackend> backend) {
    if (!services_.session_repository)
        return store_failure(store::SessionStoreError::io_message("no session store"));
    store::SessionRepository& repository = *services_.session_repository;
    const std::string id = backend->workspace_id();
    auto pending = repository.pending_workspace_mutations(id);
    if (!pending) return store_failure(std::move(pending).error());
    std::shared_ptr<workspace::WorkspaceMutationBackend> mutations;
    if (!pending->empty()) {
        mutations = backend->as_mutation_backend();
        if (!mutations) {
            return fail(CoreError::with_reason(
                Kind::HostService,
                "pending workspace mutations require the controlled mutation backend"));
        }
    }
    for (const auto& entry : *pending) {
        const auto& preparation = entry.preparation;
        auto current = mutations->read_text_for_mutation(preparation.path);
        std::optional<std::string> revision;
        if (current) {
            revision = current->revision;
        } else if (current.error().kind != workspace::WorkspaceError::Kind::NotFound) {
            return workspace_failure(std::move(current).error());
        }
        bool happened = false;
        if (preparation.operation == store::WorkspaceMutationOperation::Delete) {
            happened = !revision.has_value();
        } else {
            happened = preparation.after_revision ? revision == preparation.after_revision
                                                  : !revision.has_value();
        }
        auto recorded = happened ? repository.commit_workspace_mutation(
                                       id, entry.session_id, preparation.mutation_id,
                                       store::WorkspaceMutationCommitSource::Recovered)
                                 : repository.fail_workspace_mutation(
                                       id, entry.session_id, preparation.mutation_id, true);
        if (!recorded) return store_failure(std::move(recorded).error());
        log(happened ? LogLevel::Info : LogLevel::Warn, "reconciled pending workspace mutation",
            {{"category", std::string("workspaceMutation")},
             {"session_id", entry.session_id},
             {"run_id", preparation.run_id},
             {"mutation_id", preparation.mutation_id},
             {"outcome", std::string(happened ? "recoveredCommitted" : "recoveredFailed")}});
    }
    log(LogLevel::Info, "workspace runtime opened",
        {{"category", std::string("workspace")}, {"workspace_id", id}});
    std::shared_ptr<workspace::WorkspaceBackend> replaced;
    {
        std::unique_lock lock(workspaces_mutex_);
        auto& slot = workspaces_[id];
        replaced = std::exchange(slot, std::move(backend));
    }
    return {};
}

void AgentRuntime::close_workspace(std::string_view workspace_id) {
    continuations_->remove_matching(workspace_id, std::nullopt);
    cancel_workspace_title_tasks(workspace_id);
    cancel_workspace_asides(workspace_id);
    std::vector<std::string> active_runs;
    std::vector<std::string> known;
    {
        std::lock_guard lock(sessions_mutex_);
        for (const auto& [id, session] : sessions_) {
            if (session.workspace_id != workspace_id) continue;
            if (session.active_run_id) active_runs.push_back(*session.active_run_id);
            known.insert(known.end(), session.known_run_ids.begin(), session.known_run_ids.end());
        }
    }
    for (const auto& run_id : active_runs) (void)cancel_run(run_id);
    {
        std::lock_guard lock(sessions_mutex_);
        std::erase_if(sessions_,
                      [&](const auto& entry) { return entry.second.workspace_id == workspace_id; });
    }
    {
        std::lock_guard lock(claimed_mutex_);
        for (const auto& id : known) claimed_.erase(id);
    }
    {
        std::unique_lock lock(workspaces_mutex_);
        auto found = workspaces_.find(std::string(workspace_id));
        if (found != workspaces_.end()) {
            auto backend = std::move(found->second);
            workspaces_.erase(found);
            backend->shutdown_semantic_navigation();
        }
    }
    log(LogLevel::Info, "workspace runtime closed",
        {{"category", std::string("workspace")}, {"workspace_id", std::string(workspace_id)}});
}

CoreResult<protocol::OverlayUpdateResult> AgentRuntime::update_overlay(
    protocol::OverlayUpdateParams params) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto updated = backend->update_overlay(params);
    if (!updated) return workspace_failure(std::move(updated).error());
    return std::move(*updated);
}

CoreResult<protocol::ReferenceResolveResult> AgentRuntime::resolve_workspace_reference(
    protocol::WorkspaceReferenceResolveParams params) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto resolved = backend->resolve_reference(params.reference, params.limit);
    if (!resolved) return workspace_failure(std::move(resolved).error());
    return std::move(*resolved);
}

CoreResult<protocol::FileSearchResult> AgentRuntime::search_workspace_files(
    protocol::WorkspaceFileSearchParams params, const support::CancellationToken& token) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto found = backend->search_files(params.query, params.limit, params.include_hidden,
                                       params.include_git_ignored, token);
    if (!found) return workspace_failure(std::move(found).error());
    return std::move(*found);
}

CoreResult<protocol::WorkspaceContentSearchResult> AgentRuntime::search_workspace_content(
    protocol::WorkspaceContentSearchParams params, const support::CancellationToken& token) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    workspace::ContentSearchRequest request;
    request.query = std::move(params.query);
    request.mode = params.mode;
    request.case_mode = params.case_mode.value_or(contract::KAPWorkspaceSearchCaseMode::smart);
    request.whole_word = params.whole_word;
    request.path = std::move(params.path);
    request.include_globs = std::move(params.include_globs);
    request.exclude_globs = std::move(params.exclude_globs);
    request.context_lines = 0;
    request.limit = params.limit;
    request.output_bytes = kContentSearchBudget;
    request.include_hidden = params.include_hidden;
    request.include_git_ignored = params.include_git_ignored;
    auto found = backend->search(request, token);
    if (!found) return workspace_failure(std::move(found).error());
    // The answer's own budget: matches are kept while their written size fits.
    std::uint64_t total = 128;
    std::size_t kept = 0;
    for (const auto& match : found->matches) {
        const std::uint64_t size = match.to_json_value().dump().size() + 1;
        total = total > std::numeric_limits<std::uint64_t>::max() - size
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
        if (total > kContentSearchBudget) break;
        ++kept;
    }
    if (kept < found->matches.size()) {
        found->matches.resize(kept);
        found->truncated = true;
        found->limit_reason = protocol::WorkspaceContentSearchLimitReason::OutputBytes;
    }
    return std::move(*found);
}

std::vector<contract::KAPEditorDiagnosticsEvent> AgentRuntime::editor_diagnostic_events(
    EditorDiagnosticsCursors& cursors) {
    std::vector<std::shared_ptr<workspace::WorkspaceBackend>> backends;
    {
        std::shared_lock lock(workspaces_mutex_);
        for (const auto& [id, backend] : workspaces_) backends.push_back(backend);
    }
    std::unordered_set<std::string> seen;
    std::vector<contract::KAPEditorDiagnosticsEvent> updates;
    constexpr std::pair<protocol::SemanticServerId, std::string_view> kServers[] = {
        {protocol::SemanticServerId::RustAnalyzer, "rust-analyzer"},
        {protocol::SemanticServerId::SourcekitLsp, "sourcekit-lsp"},
    };
    for (const auto& backend : backends) {
        for (const auto& [server, name] : kServers) {
            std::string key = backend->workspace_id() + ":" + std::string(name);
            seen.insert(key);
            workspace::EditorDiagnosticsCursor cursor{};
            if (auto found = cursors.find(key); found != cursors.end()) cursor = found->second;
            if (auto update = backend->editor_diagnostics(server, cursor)) {
                cursors[key] = update->cursor;
                updates.push_back(std::move(update->event));
            }
        }
    }
    std::erase_if(cursors, [&](const auto& entry) { return !seen.contains(entry.first); });
    return updates;
}

}  // namespace kesto::core
