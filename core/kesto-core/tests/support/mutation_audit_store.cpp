#include "mutation_audit_store.h"

#include <fstream>

#include "kesto-session-store/history.h"

#include <gtest/gtest.h>

namespace kesto::core::testing {

namespace {

store::SessionStoreError refused(std::string detail) {
    store::SessionStoreError error;
    error.kind = store::SessionStoreError::Kind::Io;
    error.detail = std::move(detail);
    return error;
}

}  // namespace

MutationAuditStore::MutationAuditStore(std::filesystem::path root, std::string workspace_id)
    : store_(root),
      history_(root / "mutation-audit.jsonl"),
      workspace_id_(std::move(workspace_id)) {
    auto created = store_.create(workspace_id_, "Mutations");
    EXPECT_TRUE(created.has_value());
    if (created && !created->events.empty()) session_id_ = created->events.front().session_id;
}

store::StoreResult<store::ReviewFinding> MutationAuditStore::record_review_finding(
    const protocol::ReviewRecordParams& request) {
    return store_.record_review_finding(request);
}
store::StoreResult<store::ReviewFinding> MutationAuditStore::update_review_finding(
    const protocol::ReviewUpdateParams& request) {
    return store_.update_review_finding(request);
}
store::StoreResult<store::ReviewFindingPage> MutationAuditStore::review_findings(
    std::string_view w, std::string_view s, std::uint64_t offset, std::uint64_t limit) {
    return store_.review_findings(w, s, offset, limit);
}
store::StoreResult<void> MutationAuditStore::store_image_asset(std::string_view w,
                                                               std::string_view s,
                                                               const models::AgentImage& image) {
    return store_.store_image_asset(w, s, image);
}
store::StoreResult<void> MutationAuditStore::load_image_asset(std::string_view w,
                                                              std::string_view s,
                                                              models::AgentImage& image) {
    return store_.load_image_asset(w, s, image);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::finish_run(
    std::string_view w, std::string_view s, std::string_view run_id, std::string_view terminal,
    std::optional<store::NewMessage> answer) {
    return store_.finish_run(w, s, run_id, terminal, std::move(answer));
}
store::StoreResult<store::SubagentLogIdentity> MutationAuditStore::begin_subagent(
    std::string_view w, std::string_view s, const store::SubagentStart& start) {
    return store_.begin_subagent(w, s, start);
}
store::StoreResult<std::uint64_t> MutationAuditStore::append_subagent_message(
    const store::SubagentLogIdentity& identity, const store::AgentMessage& message) {
    return store_.append_subagent_message(identity, message);
}
store::StoreResult<std::uint64_t> MutationAuditStore::finish_subagent(
    const store::SubagentLogIdentity& identity, const nlohmann::json& payload) {
    return store_.finish_subagent(identity, payload);
}
store::StoreResult<store::SubagentLogPage> MutationAuditStore::read_subagent_page(
    std::string_view w, std::string_view s, std::string_view parent_run_id,
    std::string_view child_id, std::optional<store::SubagentLogCursor> cursor,
    std::uint64_t limit) {
    return store_.read_subagent_page(w, s, parent_run_id, child_id, cursor, limit);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::fork(std::string_view w,
                                                                  std::string_view source,
                                                                  std::string_view through,
                                                                  std::string_view request,
                                                                  std::string_view title) {
    return store_.fork(w, source, through, request, title);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::start_run(std::string_view w,
                                                                       std::string_view s,
                                                                       std::string_view run_id,
                                                                       store::NewMessage message) {
    return store_.start_run(w, s, run_id, std::move(message));
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::start_revised_run(
    std::string_view w, std::string_view s, std::string_view target, std::string_view run_id,
    store::NewMessage message) {
    return store_.start_revised_run(w, s, target, run_id, std::move(message));
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::start_continuation(
    std::string_view w, std::string_view s, std::string_view control_id,
    store::ContinuationCommitIdentity identity) {
    return store_.start_continuation(w, s, control_id, std::move(identity));
}
store::StoreResult<store::AgentContextView> MutationAuditStore::read_agent_messages(
    std::string_view w, std::string_view s) {
    return store_.read_agent_messages(w, s);
}
store::StoreResult<store::AgentProcessPage> MutationAuditStore::read_agent_process_page(
    std::string_view w, std::string_view s, std::optional<store::AgentProcessCursor> cursor,
    std::uint64_t limit) {
    return store_.read_agent_process_page(w, s, cursor, limit);
}
store::StoreResult<store::AgentContextUpdate> MutationAuditStore::append_agent_message(
    std::string_view w, std::string_view s, const store::AgentMessage& message) {
    return store_.append_agent_message(w, s, message);
}
store::StoreResult<store::AgentContextUpdate> MutationAuditStore::rebase_agent_context(
    std::string_view w, std::string_view s, std::string_view reason,
    std::optional<std::uint64_t> through, std::optional<std::string> source,
    std::optional<std::string> commit, std::vector<store::AgentMessage> messages) {
    return store_.rebase_agent_context(w, s, reason, through, std::move(source), std::move(commit),
                                       std::move(messages));
}
store::StoreResult<store::SessionListing> MutationAuditStore::list(std::string_view w) {
    return store_.list(w);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::create(std::string_view w,
                                                                    std::string_view t) {
    return store_.create(w, t);
}
store::StoreResult<store::SessionProjection> MutationAuditStore::read(std::string_view w,
                                                                      std::string_view s) {
    return store_.read(w, s);
}
store::StoreResult<store::SessionTurnPage> MutationAuditStore::read_page(
    std::string_view w, std::string_view s, std::optional<std::string_view> before,
    std::uint64_t limit) {
    return store_.read_page(w, s, before, limit);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::rename(std::string_view w,
                                                                    std::string_view s,
                                                                    std::string_view t) {
    return store_.rename(w, s, t);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::set_pinned(std::string_view w,
                                                                        std::string_view s,
                                                                        bool pinned) {
    return store_.set_pinned(w, s, pinned);
}
store::StoreResult<store::SessionUpdate> MutationAuditStore::set_archived(std::string_view w,
                                                                          std::string_view s,
                                                                          bool archived) {
    return store_.set_archived(w, s, archived);
}
store::StoreResult<std::optional<store::SessionUpdate>> MutationAuditStore::rename_generated_title(
    std::string_view w, std::string_view s, std::string_view m, std::string_view t) {
    return store_.rename_generated_title(w, s, m, t);
}
store::StoreResult<store::SessionDeletion> MutationAuditStore::delete_session(std::string_view w,
                                                                              std::string_view s) {
    return store_.delete_session(w, s);
}
store::StoreResult<std::vector<store::SessionDeletion>> MutationAuditStore::clear(
    std::string_view w) {
    return store_.clear(w);
}
store::StoreResult<std::vector<store::PendingWorkspaceMutation>>
MutationAuditStore::pending_workspace_mutations(std::string_view w) {
    return store_.pending_workspace_mutations(w);
}

store::StoreResult<store::SessionEvent> MutationAuditStore::append(std::string_view session_id,
                                                                   std::string type,
                                                                   nlohmann::json payload) {
    auto event = store::StoredEvent::make(sequence_ + 1, std::move(type), std::move(payload));
    if (auto appended = store::agent_log::append_lines(history_, event); !appended) {
        return support::unexpected(appended.error());
    }
    ++sequence_;
    return store::history_event_record(workspace_id_, session_id, event);
}

store::StoreResult<store::SessionEvent> MutationAuditStore::prepare_workspace_mutation(
    std::string_view, std::string_view s, const store::WorkspaceMutationPreparation& p) {
    std::lock_guard lock(mutex_);
    if (fail_prepare) return support::unexpected(refused("prepare refused"));
    if (auto valid = store::mutation::validate_preparation(p); !valid) {
        return support::unexpected(valid.error());
    }
    auto event =
        append(s, std::string(store::history::event_type::kMutationPrepared), p.to_value());
    if (event) prepared_.insert(p.mutation_id);
    return event;
}

store::StoreResult<store::SessionEvent> MutationAuditStore::commit_workspace_mutation(
    std::string_view, std::string_view s, std::string_view id,
    store::WorkspaceMutationCommitSource source) {
    std::lock_guard lock(mutex_);
    if (fail_commit) return support::unexpected(refused("commit refused"));
    if (prepared_.erase(std::string(id)) == 0) return support::unexpected(refused("not prepared"));
    return append(
        s, std::string(store::history::event_type::kMutationCommitted),
        {{"mutationId", id},
         {"source",
          source == store::WorkspaceMutationCommitSource::Normal ? "normal" : "recovered"}});
}

store::StoreResult<store::SessionEvent> MutationAuditStore::fail_workspace_mutation(
    std::string_view, std::string_view s, std::string_view id, bool recovered) {
    std::lock_guard lock(mutex_);
    if (fail_fail) return support::unexpected(refused("fail refused"));
    prepared_.erase(std::string(id));
    return append(s, std::string(store::history::event_type::kMutationFailed),
                  {{"mutationId", id}, {"recovered", recovered}});
}

std::vector<store::StoredEvent> MutationAuditStore::history() const {
    std::vector<store::StoredEvent> events;
    std::ifstream in(history_);
    std::string line;
    std::uint64_t expected = 1;
    while (std::getline(in, line)) {
        auto event = store::agent_log::parse_event_line(line, true, expected++);
        if (event) events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace kesto::core::testing
