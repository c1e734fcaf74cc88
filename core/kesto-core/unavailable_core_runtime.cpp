// Stand-in until the core runtime is built: a workspace registry over the session store.
#include "kesto-core/unavailable_core_runtime.h"

#include <string>
#include <utility>

#include "kesto-protocol/record_reader.h"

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

support::Unexpected<CoreError> store_failure(store::SessionStoreError error) {
    CoreError wrapped = of_kind(Kind::SessionStore);
    wrapped.session_store = std::move(error);
    return support::unexpected(std::move(wrapped));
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
                                                                 std::string_view title) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return update_of((*store)->create(workspace_id, title));
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::rename_session(std::string_view workspace_id,
                                                                 std::string_view session_id,
                                                                 std::string_view title) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return update_of((*store)->rename(workspace_id, session_id, title));
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::fork_session(std::string_view workspace_id,
                                                               std::string_view, std::string_view,
                                                               std::string_view, std::string_view) {
    return no_workspace(workspace_id);
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::set_session_pinned(std::string_view workspace_id,
                                                                     std::string_view session_id,
                                                                     bool pinned) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return update_of((*store)->set_pinned(workspace_id, session_id, pinned));
}

CoreResult<SessionUpdate> UnavailableCoreRuntime::set_session_archived(
    std::string_view workspace_id, std::string_view session_id, bool archived) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return update_of((*store)->set_archived(workspace_id, session_id, archived));
}

CoreResult<protocol::ConversationSessionListResult> UnavailableCoreRuntime::list_sessions(
    std::string_view workspace_id) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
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

CoreResult<SessionPage> UnavailableCoreRuntime::read_session_page(
    std::string_view workspace_id, std::string_view session_id,
    std::optional<std::string_view> before_turn_id, std::uint64_t turn_limit) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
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
    std::string_view workspace_id, std::string_view session_id) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    auto deleted = (*store)->delete_session(workspace_id, session_id);
    if (!deleted) return store_failure(std::move(deleted).error());
    return std::move(deleted->events);
}

CoreResult<std::vector<std::vector<StoredEvent>>> UnavailableCoreRuntime::clear_sessions(
    std::string_view workspace_id) {
    auto store = store_of(workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    auto cleared = (*store)->clear(workspace_id);
    if (!cleared) return store_failure(std::move(cleared).error());
    std::vector<std::vector<StoredEvent>> events;
    for (auto& deletion : *cleared) events.push_back(std::move(deletion.events));
    return events;
}

CoreResult<contract::KAPRunActivityReadResult> UnavailableCoreRuntime::run_activity(
    protocol::RunActivityReadParams params) {
    return no_workspace(params.workspace_id);
}

CoreResult<protocol::ReviewPage> UnavailableCoreRuntime::review_findings(
    protocol::ReviewListParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    auto page = (*store)->review_findings(params.workspace_id, params.session_id, params.offset,
                                          params.limit);
    if (!page) return store_failure(std::move(page).error());
    protocol::ReviewPage result;
    for (auto& finding : page->findings) result.findings.push_back(finding_of(std::move(finding)));
    result.total = page->total;
    result.next_offset = page->next_offset;
    return result;
}

CoreResult<protocol::ReviewFinding> UnavailableCoreRuntime::record_review_finding(
    protocol::ReviewRecordParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return finding_result((*store)->record_review_finding(params));
}

CoreResult<protocol::ReviewFinding> UnavailableCoreRuntime::update_review_finding(
    protocol::ReviewUpdateParams params) {
    auto store = store_of(params.workspace_id);
    if (!store) return support::unexpected(std::move(store).error());
    return finding_result((*store)->update_review_finding(params));
}

std::shared_ptr<workspace::WorkspaceBackend> UnavailableCoreRuntime::workspace(
    std::string_view workspace_id) {
    std::lock_guard guard(mutex_);
    auto found = workspaces_.find(workspace_id);
    return found == workspaces_.end() ? nullptr : found->second;
}

CoreResult<store::SessionRepository*> UnavailableCoreRuntime::store_of(
    std::string_view workspace_id) {
    if (!sessions_ || !workspace(workspace_id)) return no_workspace(workspace_id);
    return sessions_.get();
}

// Registering a workspace first reads its pending mutations from the session store; without a
// store the workspace is refused as it would be when the store cannot be read, and the backend is
// released, not kept. The pending mutations stay pending: nothing here settles them.
CoreResult<void> UnavailableCoreRuntime::try_add_workspace(
    std::shared_ptr<workspace::WorkspaceBackend> backend) {
    if (!sessions_) {
        CoreError error = of_kind(Kind::SessionStore);
        error.session_store.kind = store::SessionStoreError::Kind::Io;
        return support::unexpected(std::move(error));
    }
    const std::string id = backend->workspace_id();
    auto pending = sessions_->pending_workspace_mutations(id);
    if (!pending) return store_failure(std::move(pending).error());
    std::lock_guard guard(mutex_);
    workspaces_[id] = std::move(backend);
    return {};
}

void UnavailableCoreRuntime::close_workspace(std::string_view workspace_id) {
    std::shared_ptr<workspace::WorkspaceBackend> closed;
    {
        std::lock_guard guard(mutex_);
        auto found = workspaces_.find(workspace_id);
        if (found == workspaces_.end()) return;
        closed = std::move(found->second);
        workspaces_.erase(found);
    }
    closed->shutdown_semantic_navigation();
}

namespace {

support::Unexpected<CoreError> workspace_failure(workspace::WorkspaceError error) {
    CoreError wrapped;
    wrapped.kind = CoreError::Kind::Workspace;
    wrapped.workspace = std::move(error);
    return support::unexpected(std::move(wrapped));
}

constexpr std::uint64_t kContentSearchBudget = 1'048'576;

}  // namespace

// The open workspace's own operations, forwarded.
CoreResult<protocol::OverlayUpdateResult> UnavailableCoreRuntime::update_overlay(
    protocol::OverlayUpdateParams params) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto updated = backend->update_overlay(params);
    if (!updated) return workspace_failure(std::move(updated).error());
    return std::move(*updated);
}

CoreResult<protocol::ReferenceResolveResult> UnavailableCoreRuntime::resolve_workspace_reference(
    protocol::WorkspaceReferenceResolveParams params) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto resolved = backend->resolve_reference(params.reference, params.limit);
    if (!resolved) return workspace_failure(std::move(resolved).error());
    return std::move(*resolved);
}

CoreResult<protocol::FileSearchResult> UnavailableCoreRuntime::search_workspace_files(
    protocol::WorkspaceFileSearchParams params, const support::CancellationToken& token) {
    auto backend = workspace(params.workspace_id);
    if (!backend) return no_workspace(params.workspace_id);
    auto found = backend->search_files(params.query, params.limit, params.include_hidden,
                                       params.include_git_ignored, token);
    if (!found) return workspace_failure(std::move(found).error());
    return std::move(*found);
}

CoreResult<protocol::WorkspaceContentSearchResult> UnavailableCoreRuntime::search_workspace_content(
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
        total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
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

// With no workspace open, no server has anything to deliver and every cursor is stale.
std::vector<contract::KAPEditorDiagnosticsEvent> UnavailableCoreRuntime::editor_diagnostic_events(
    EditorDiagnosticsCursors& cursors) {
    cursors.clear();
    return {};
}

void UnavailableCoreRuntime::remove_matching_continuations(std::optional<std::string_view>,
                                                           std::optional<std::string_view>) {}

void UnavailableCoreRuntime::shutdown() {
    std::map<std::string, std::shared_ptr<workspace::WorkspaceBackend>, std::less<>> released;
    {
        std::lock_guard guard(mutex_);
        released.swap(workspaces_);
    }
    for (auto& [id, backend] : released) backend->shutdown_semantic_navigation();
}

}  // namespace kesto::core
