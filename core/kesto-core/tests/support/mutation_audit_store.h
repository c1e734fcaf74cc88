#pragma once

// The session store for the mutation tests. The audit operations append their events to a
// history file of their own with the store's line writer (the real repository also demands a
// committed query of an active run, which these tests do not have); a switch per operation makes
// it fail before anything is recorded. Every other operation goes to a real store with one
// session.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kesto-session-store/events.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/session_repository.h"

namespace kesto::core::testing {

class MutationAuditStore final : public store::SessionRepository {
  public:
    // A store under `root` with one new session of `workspace_id`.
    MutationAuditStore(std::filesystem::path root, std::string workspace_id);

    const std::string& session_id() const { return session_id_; }

    bool fail_prepare = false;
    bool fail_commit = false;
    bool fail_fail = false;

    store::StoreResult<store::ReviewFinding> record_review_finding(
        const protocol::ReviewRecordParams& request) override;
    store::StoreResult<store::ReviewFinding> update_review_finding(
        const protocol::ReviewUpdateParams& request) override;
    store::StoreResult<store::ReviewFindingPage> review_findings(std::string_view workspace_id,
                                                                 std::string_view session_id,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t limit) override;
    store::StoreResult<void> store_image_asset(std::string_view workspace_id,
                                               std::string_view session_id,
                                               const models::AgentImage& image) override;
    store::StoreResult<void> load_image_asset(std::string_view workspace_id,
                                              std::string_view session_id,
                                              models::AgentImage& image) override;
    store::StoreResult<store::SessionUpdate> finish_run(
        std::string_view workspace_id, std::string_view session_id, std::string_view run_id,
        std::string_view terminal, std::optional<store::NewMessage> answer) override;
    store::StoreResult<store::SessionListing> list(std::string_view workspace_id) override;
    store::StoreResult<store::SessionUpdate> create(std::string_view workspace_id,
                                                    std::string_view title) override;
    store::StoreResult<store::SessionProjection> read(std::string_view workspace_id,
                                                      std::string_view session_id) override;
    store::StoreResult<store::SessionTurnPage> read_page(
        std::string_view workspace_id, std::string_view session_id,
        std::optional<std::string_view> before_turn_id, std::uint64_t limit) override;
    store::StoreResult<store::SessionUpdate> rename(std::string_view workspace_id,
                                                    std::string_view session_id,
                                                    std::string_view title) override;
    store::StoreResult<store::SessionUpdate> set_pinned(std::string_view workspace_id,
                                                        std::string_view session_id,
                                                        bool pinned) override;
    store::StoreResult<store::SessionUpdate> set_archived(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          bool archived) override;
    store::StoreResult<std::optional<store::SessionUpdate>> rename_generated_title(
        std::string_view workspace_id, std::string_view session_id,
        std::string_view based_on_message_id, std::string_view title) override;
    store::StoreResult<store::SessionDeletion> delete_session(std::string_view workspace_id,
                                                              std::string_view session_id) override;
    store::StoreResult<std::vector<store::SessionDeletion>> clear(
        std::string_view workspace_id) override;
    store::StoreResult<std::vector<store::PendingWorkspaceMutation>> pending_workspace_mutations(
        std::string_view workspace_id) override;
    store::StoreResult<store::SessionEvent> prepare_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id,
        const store::WorkspaceMutationPreparation& preparation) override;
    store::StoreResult<store::SessionEvent> commit_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
        store::WorkspaceMutationCommitSource source) override;
    store::StoreResult<store::SessionEvent> fail_workspace_mutation(std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    std::string_view mutation_id,
                                                                    bool recovered) override;

    store::StoreResult<store::SubagentLogIdentity> begin_subagent(
        std::string_view workspace_id, std::string_view session_id,
        const store::SubagentStart& start) override;
    store::StoreResult<std::uint64_t> append_subagent_message(
        const store::SubagentLogIdentity& identity, const store::AgentMessage& message) override;
    store::StoreResult<std::uint64_t> finish_subagent(const store::SubagentLogIdentity& identity,
                                                      const nlohmann::json& payload) override;
    store::StoreResult<store::SubagentLogPage> read_subagent_page(
        std::string_view workspace_id, std::string_view session_id, std::string_view parent_run_id,
        std::string_view child_id, std::optional<store::SubagentLogCursor> cursor,
        std::uint64_t limit) override;
    store::StoreResult<store::SessionUpdate> fork(std::string_view workspace_id,
                                                  std::string_view source_session_id,
                                                  std::string_view through_turn_id,
                                                  std::string_view fork_request_id,
                                                  std::string_view title) override;
    store::StoreResult<store::SessionUpdate> start_run(std::string_view workspace_id,
                                                       std::string_view session_id,
                                                       std::string_view run_id,
                                                       store::NewMessage message) override;
    store::StoreResult<store::SessionUpdate> start_revised_run(std::string_view workspace_id,
                                                               std::string_view session_id,
                                                               std::string_view target_message_id,
                                                               std::string_view run_id,
                                                               store::NewMessage message) override;
    store::StoreResult<store::SessionUpdate> start_continuation(
        std::string_view workspace_id, std::string_view session_id, std::string_view control_id,
        store::ContinuationCommitIdentity identity) override;
    store::StoreResult<store::AgentContextView> read_agent_messages(
        std::string_view workspace_id, std::string_view session_id) override;
    store::StoreResult<store::AgentProcessPage> read_agent_process_page(
        std::string_view workspace_id, std::string_view session_id,
        std::optional<store::AgentProcessCursor> cursor, std::uint64_t limit) override;
    store::StoreResult<store::AgentContextUpdate> append_agent_message(
        std::string_view workspace_id, std::string_view session_id,
        const store::AgentMessage& message) override;
    store::StoreResult<store::AgentContextUpdate> rebase_agent_context(
        std::string_view workspace_id, std::string_view session_id, std::string_view reason,
        std::optional<std::uint64_t> source_through_sequence,
        std::optional<std::string> source_message_id,
        std::optional<std::string> history_commit_message_id,
        std::vector<store::AgentMessage> messages) override;

    // The mutation events of the session's history file, read back with the store's reader.
    std::vector<store::StoredEvent> history() const;

  private:
    store::StoreResult<store::SessionEvent> append(std::string_view session_id, std::string type,
                                                   nlohmann::json payload);

    store::JsonlSessionRepository store_;
    std::filesystem::path history_;
    std::mutex mutex_;
    std::uint64_t sequence_ = 0;
    std::set<std::string> prepared_;
    std::string workspace_id_;
    std::string session_id_;
};

}  // namespace kesto::core::testing
