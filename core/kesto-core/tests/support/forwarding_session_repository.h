#pragma once

// A session store that hands every operation to a real store under a temp folder, so that a test
// can override the one operation it watches (to hold it at a gate, count it or make it fail) and
// keep the real behaviour of all others.

#include <filesystem>
#include <memory>

#include "kesto-session-store/repository.h"
#include "kesto-session-store/session_repository.h"

namespace kesto::core::testing {

class ForwardingSessionRepository : public store::SessionRepository {
  public:
    explicit ForwardingSessionRepository(std::filesystem::path root)
        : inner_(std::make_shared<store::JsonlSessionRepository>(std::move(root))) {}

    store::JsonlSessionRepository& inner() { return *inner_; }

    store::StoreResult<store::SessionEvent> prepare_workspace_mutation(
        std::string_view w, std::string_view s,
        const store::WorkspaceMutationPreparation& preparation) override {
        return inner_->prepare_workspace_mutation(w, s, preparation);
    }
    store::StoreResult<store::SessionEvent> commit_workspace_mutation(
        std::string_view w, std::string_view s, std::string_view mutation_id,
        store::WorkspaceMutationCommitSource source) override {
        return inner_->commit_workspace_mutation(w, s, mutation_id, source);
    }
    store::StoreResult<store::SessionEvent> fail_workspace_mutation(std::string_view w,
                                                                    std::string_view s,
                                                                    std::string_view mutation_id,
                                                                    bool recovered) override {
        return inner_->fail_workspace_mutation(w, s, mutation_id, recovered);
    }
    store::StoreResult<store::ReviewFinding> record_review_finding(
        const protocol::ReviewRecordParams& request) override {
        return inner_->record_review_finding(request);
    }
    store::StoreResult<store::ReviewFinding> update_review_finding(
        const protocol::ReviewUpdateParams& request) override {
        return inner_->update_review_finding(request);
    }
    store::StoreResult<store::ReviewFindingPage> review_findings(std::string_view w,
                                                                 std::string_view s,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t limit) override {
        return inner_->review_findings(w, s, offset, limit);
    }
    store::StoreResult<store::SessionListing> list(std::string_view w) override {
        return inner_->list(w);
    }
    store::StoreResult<store::SessionUpdate> create(std::string_view w,
                                                    std::string_view title) override {
        return inner_->create(w, title);
    }
    store::StoreResult<store::SessionProjection> read(std::string_view w,
                                                      std::string_view s) override {
        return inner_->read(w, s);
    }
    store::StoreResult<store::SessionTurnPage> read_page(std::string_view w, std::string_view s,
                                                         std::optional<std::string_view> before,
                                                         std::uint64_t limit) override {
        return inner_->read_page(w, s, before, limit);
    }
    store::StoreResult<store::SessionUpdate> rename(std::string_view w, std::string_view s,
                                                    std::string_view title) override {
        return inner_->rename(w, s, title);
    }
    store::StoreResult<store::SessionUpdate> set_pinned(std::string_view w, std::string_view s,
                                                        bool pinned) override {
        return inner_->set_pinned(w, s, pinned);
    }
    store::StoreResult<store::SessionUpdate> set_archived(std::string_view w, std::string_view s,
                                                          bool archived) override {
        return inner_->set_archived(w, s, archived);
    }
    store::StoreResult<std::optional<store::SessionUpdate>> rename_generated_title(
        std::string_view w, std::string_view s, std::string_view based_on,
        std::string_view title) override {
        return inner_->rename_generated_title(w, s, based_on, title);
    }
    store::StoreResult<store::SessionDeletion> delete_session(std::string_view w,
                                                              std::string_view s) override {
        return inner_->delete_session(w, s);
    }
    store::StoreResult<std::vector<store::SessionDeletion>> clear(std::string_view w) override {
        return inner_->clear(w);
    }
    store::StoreResult<std::vector<store::PendingWorkspaceMutation>> pending_workspace_mutations(
        std::string_view w) override {
        return inner_->pending_workspace_mutations(w);
    }
    store::StoreResult<void> store_image_asset(std::string_view w, std::string_view s,
                                               const models::AgentImage& image) override {
        return inner_->store_image_asset(w, s, image);
    }
    store::StoreResult<void> load_image_asset(std::string_view w, std::string_view s,
                                              models::AgentImage& image) override {
        return inner_->load_image_asset(w, s, image);
    }
    store::StoreResult<store::SessionUpdate> finish_run(
        std::string_view w, std::string_view s, std::string_view run_id, std::string_view terminal,
        std::optional<store::NewMessage> answer) override {
        return inner_->finish_run(w, s, run_id, terminal, std::move(answer));
    }
    store::StoreResult<std::uint64_t> append_subagent_message(
        const store::SubagentLogIdentity& identity, const models::AgentMessage& message) override {
        return inner_->append_subagent_message(identity, message);
    }

    store::StoreResult<store::SubagentLogIdentity> begin_subagent(
        std::string_view w, std::string_view s, const store::SubagentStart& start) override {
        return inner_->begin_subagent(w, s, start);
    }
    store::StoreResult<std::uint64_t> finish_subagent(const store::SubagentLogIdentity& identity,
                                                      const nlohmann::json& payload) override {
        return inner_->finish_subagent(identity, payload);
    }
    store::StoreResult<store::SubagentLogPage> read_subagent_page(
        std::string_view w, std::string_view s, std::string_view parent_run_id,
        std::string_view child_id, std::optional<store::SubagentLogCursor> cursor,
        std::uint64_t limit) override {
        return inner_->read_subagent_page(w, s, parent_run_id, child_id, cursor, limit);
    }
    store::StoreResult<store::SessionUpdate> fork(std::string_view w, std::string_view source,
                                                  std::string_view through_turn_id,
                                                  std::string_view fork_request_id,
                                                  std::string_view title) override {
        return inner_->fork(w, source, through_turn_id, fork_request_id, title);
    }
    store::StoreResult<store::SessionUpdate> start_run(std::string_view w, std::string_view s,
                                                       std::string_view run_id,
                                                       store::NewMessage message) override {
        return inner_->start_run(w, s, run_id, std::move(message));
    }
    store::StoreResult<store::SessionUpdate> start_revised_run(std::string_view w,
                                                               std::string_view s,
                                                               std::string_view target_message_id,
                                                               std::string_view run_id,
                                                               store::NewMessage message) override {
        return inner_->start_revised_run(w, s, target_message_id, run_id, std::move(message));
    }
    store::StoreResult<store::SessionUpdate> start_continuation(
        std::string_view w, std::string_view s, std::string_view control_id,
        store::ContinuationCommitIdentity identity) override {
        return inner_->start_continuation(w, s, control_id, std::move(identity));
    }
    store::StoreResult<store::AgentContextView> read_agent_messages(std::string_view w,
                                                                    std::string_view s) override {
        return inner_->read_agent_messages(w, s);
    }
    store::StoreResult<store::AgentProcessPage> read_agent_process_page(
        std::string_view w, std::string_view s, std::optional<store::AgentProcessCursor> cursor,
        std::uint64_t limit) override {
        return inner_->read_agent_process_page(w, s, cursor, limit);
    }
    store::StoreResult<store::AgentContextUpdate> append_agent_message(
        std::string_view w, std::string_view s, const models::AgentMessage& message) override {
        return inner_->append_agent_message(w, s, message);
    }
    store::StoreResult<store::AgentContextUpdate> rebase_agent_context(
        std::string_view w, std::string_view s, std::string_view reason,
        std::optional<std::uint64_t> source_through_sequence,
        std::optional<std::string> source_message_id,
        std::optional<std::string> history_commit_message_id,
        std::vector<models::AgentMessage> messages) override {
        return inner_->rebase_agent_context(
            w, s, reason, source_through_sequence, std::move(source_message_id),
            std::move(history_commit_message_id), std::move(messages));
    }

  private:
    std::shared_ptr<store::JsonlSessionRepository> inner_;
};

}  // namespace kesto::core::testing
