#pragma once

// The session store: every conversation of every workspace on local disk under
// `SessionStore/v12/workspaces`, behind the synchronous SessionRepository port. Each session is a
// directory whose `history.jsonl` is the authoritative log; everything else in it is rebuilt from
// the log when missing or stale. One agent core process at a time writes a workspace, guarded by
// the workspace writer lock.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kesto-protocol/responses.h"
#include "kesto-session-store/agent_view.h"
#include "kesto-session-store/events.h"
#include "kesto-session-store/history_view.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-session-store/store_log.h"
#include "kesto-support/posix.h"

namespace kesto::store {

// Least recently used cache of per-session values, bounded in entries and estimated bytes.
template <class Value>
class BoundedCache {
  public:
    using Key = std::pair<std::string, std::string>;

    BoundedCache(std::size_t max_entries = kProjectionCacheEntries,
                 std::uint64_t max_bytes = kProjectionCacheBytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // A clone of the entry, moved to the most recently used end.
    std::optional<Value> lookup(const Key& key) {
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        recency_.splice(recency_.end(), recency_, found->second.position);
        return found->second.value;
    }
    // A value heavier than the byte bound is not kept.
    void insert(const Key& key, Value value, std::uint64_t weight) {
        remove(key);
        if (weight > max_bytes_) return;
        recency_.push_back(key);
        entries_.emplace(key, Entry{std::move(value), weight, std::prev(recency_.end())});
        total_ += weight;
        while (recency_.size() > max_entries_ || total_ > max_bytes_) remove(recency_.front());
    }
    void remove(const Key& key) {
        auto found = entries_.find(key);
        if (found == entries_.end()) return;
        total_ -= std::min(total_, found->second.weight);
        recency_.erase(found->second.position);
        entries_.erase(found);
    }
    bool contains(const Key& key) const { return entries_.contains(key); }
    std::uint64_t total_bytes() const { return total_; }

  private:
    struct Entry {
        Value value;
        std::uint64_t weight = 0;
        typename std::list<Key>::iterator position;
    };
    std::size_t max_entries_;
    std::uint64_t max_bytes_;
    std::map<Key, Entry> entries_;
    std::list<Key> recency_;  // least recently used first
    std::uint64_t total_ = 0;
};

// A session's history state as the projection cache shares it; never changed once made, so a
// reader that only looks at it takes no copy.
class SessionSnapshot {
  public:
    // Implicit, so that a state is cached as it is inserted.
    SessionSnapshot(SessionState state)
        : state_(std::make_shared<const SessionState>(std::move(state))) {}
    const SessionState& operator*() const { return *state_; }
    const SessionState* operator->() const { return state_.get(); }

  private:
    std::shared_ptr<const SessionState> state_;
};
using ProjectionCache = BoundedCache<SessionSnapshot>;

// The in-memory model of a session's agent log: the identity registry of the whole log, the
// active window's events and where the window starts.
using AgentReadModel = agent_view::AgentViewState;

// A session's agent read model as the cache holds it, with what lets an append cost about its
// own message: the active window's branch and replay identities, the weight of the events'
// payloads, and the history the committed responses were last reconciled with. Only changed under
// the session's mutex.
struct AgentModelEntry {
    AgentReadModel model;
    std::uint64_t payload_bytes = 0;
    // The branch of `model.active_events`; none until a read or append builds it.
    std::optional<agent_reducer::ActiveWindow> window;
    // The history's last sequence when its committed responses were all in the agent log.
    std::optional<std::uint64_t> reconciled_history;
    // The agent view's manifest as the last write of the view read it.
    std::optional<agent_view::ManifestMemo> manifest_memo;
};
using AgentModelHandle = std::shared_ptr<AgentModelEntry>;

// The projection's weight in the cache: the length of its JSON form.
std::uint64_t projection_weight(const SessionProjection& projection);
// The agent model's weight: its events' payloads and its identities.
std::uint64_t agent_model_weight(const AgentReadModel& model);
std::uint64_t agent_model_weight(const AgentModelEntry& entry);
// A cache entry for a model read or built whole.
AgentModelHandle make_agent_entry(AgentReadModel model);

class JsonlSessionRepository final : public SessionRepository {
  public:
    explicit JsonlSessionRepository(std::filesystem::path root, StoreLogger logger = {});

    StoreResult<ReviewFinding> record_review_finding(
        const protocol::ReviewRecordParams& request) override;
    StoreResult<ReviewFinding> update_review_finding(
        const protocol::ReviewUpdateParams& request) override;
    StoreResult<ReviewFindingPage> review_findings(std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   std::uint64_t offset,
                                                   std::uint64_t limit) override;
    StoreResult<SubagentLogIdentity> begin_subagent(std::string_view workspace_id,
                                                    std::string_view session_id,
                                                    const SubagentStart& start) override;
    StoreResult<std::uint64_t> append_subagent_message(const SubagentLogIdentity& identity,
                                                       const AgentMessage& message) override;
    StoreResult<std::uint64_t> finish_subagent(const SubagentLogIdentity& identity,
                                               const nlohmann::json& payload) override;
    StoreResult<SubagentLogPage> read_subagent_page(std::string_view workspace_id,
                                                    std::string_view session_id,
                                                    std::string_view parent_run_id,
                                                    std::string_view child_id,
                                                    std::optional<SubagentLogCursor> cursor,
                                                    std::uint64_t limit) override;
    StoreResult<SessionListing> list(std::string_view workspace_id) override;
    StoreResult<SessionUpdate> create(std::string_view workspace_id,
                                      std::string_view title) override;
    StoreResult<SessionUpdate> fork(std::string_view workspace_id,
                                    std::string_view source_session_id,
                                    std::string_view through_turn_id,
                                    std::string_view fork_request_id,
                                    std::string_view title) override;
    StoreResult<SessionProjection> read(std::string_view workspace_id,
                                        std::string_view session_id) override;
    StoreResult<SessionTurnPage> read_page(std::string_view workspace_id,
                                           std::string_view session_id,
                                           std::optional<std::string_view> before_turn_id,
                                           std::uint64_t limit) override;
    StoreResult<SessionUpdate> rename(std::string_view workspace_id, std::string_view session_id,
                                      std::string_view title) override;
    StoreResult<SessionUpdate> set_pinned(std::string_view workspace_id,
                                          std::string_view session_id, bool pinned) override;
    StoreResult<SessionUpdate> set_archived(std::string_view workspace_id,
                                            std::string_view session_id, bool archived) override;
    StoreResult<std::optional<SessionUpdate>> rename_generated_title(
        std::string_view workspace_id, std::string_view session_id,
        std::string_view based_on_message_id, std::string_view title) override;
    StoreResult<SessionDeletion> delete_session(std::string_view workspace_id,
                                                std::string_view session_id) override;
    StoreResult<std::vector<SessionDeletion>> clear(std::string_view workspace_id) override;
    StoreResult<std::vector<PendingWorkspaceMutation>> pending_workspace_mutations(
        std::string_view workspace_id) override;
    StoreResult<void> store_image_asset(std::string_view workspace_id, std::string_view session_id,
                                        const models::AgentImage& image) override;
    StoreResult<void> load_image_asset(std::string_view workspace_id, std::string_view session_id,
                                       models::AgentImage& image) override;
    // The image's file in the session's attachments folder, its metadata checked first.
    StoreResult<std::filesystem::path> image_asset_path(std::string_view workspace_id,
                                                        std::string_view session_id,
                                                        const models::AgentImage& image);
    StoreResult<SessionUpdate> start_run(std::string_view workspace_id, std::string_view session_id,
                                         std::string_view run_id, NewMessage message) override;
    StoreResult<SessionUpdate> start_revised_run(std::string_view workspace_id,
                                                 std::string_view session_id,
                                                 std::string_view target_message_id,
                                                 std::string_view run_id,
                                                 NewMessage message) override;
    StoreResult<SessionUpdate> start_continuation(std::string_view workspace_id,
                                                  std::string_view session_id,
                                                  std::string_view control_id,
                                                  ContinuationCommitIdentity identity) override;
    StoreResult<SessionUpdate> finish_run(std::string_view workspace_id,
                                          std::string_view session_id, std::string_view run_id,
                                          std::string_view terminal,
                                          std::optional<NewMessage> answer) override;
    StoreResult<AgentContextView> read_agent_messages(std::string_view workspace_id,
                                                      std::string_view session_id) override;
    StoreResult<AgentProcessPage> read_agent_process_page(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          std::optional<AgentProcessCursor> cursor,
                                                          std::uint64_t limit) override;
    StoreResult<AgentContextUpdate> append_agent_message(std::string_view workspace_id,
                                                         std::string_view session_id,
                                                         const AgentMessage& message) override;
    StoreResult<std::vector<AgentMessageEvent>> record_agent_message(
        std::string_view workspace_id, std::string_view session_id,
        const AgentMessage& message) override;
    StoreResult<AgentContextUpdate> rebase_agent_context(
        std::string_view workspace_id, std::string_view session_id, std::string_view reason,
        std::optional<std::uint64_t> source_through_sequence,
        std::optional<std::string> source_message_id,
        std::optional<std::string> history_commit_message_id,
        std::vector<AgentMessage> messages) override;
    StoreResult<SessionEvent> prepare_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id,
        const WorkspaceMutationPreparation& preparation) override;
    StoreResult<SessionEvent> commit_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
        WorkspaceMutationCommitSource source) override;
    StoreResult<SessionEvent> fail_workspace_mutation(std::string_view workspace_id,
                                                      std::string_view session_id,
                                                      std::string_view mutation_id,
                                                      bool recovered) override;

    // Opens the workspace's store (directories, writer lock, staging emptied) without touching a
    // session: what opening a workspace in the core does first.
    StoreResult<std::filesystem::path> open(std::string_view workspace_id);

    // Path functions: each validates the identifiers it is given before any file access.
    StoreResult<std::filesystem::path> workspace_directory_path(
        std::string_view workspace_id) const;
    StoreResult<std::filesystem::path> sessions_directory_path(std::string_view workspace_id) const;
    StoreResult<std::filesystem::path> session_directory_path(std::string_view workspace_id,
                                                              std::string_view session_id) const;
    StoreResult<std::filesystem::path> agent_messages_path(std::string_view workspace_id,
                                                           std::string_view session_id) const;
    StoreResult<std::filesystem::path> attachments_directory_path(
        std::string_view workspace_id, std::string_view session_id) const;
    StoreResult<std::filesystem::path> view_directory_path(std::string_view workspace_id,
                                                           std::string_view session_id) const;

    // Makes a log end with a complete line: a torn last line is cut off and kept in the session's
    // quarantine under `label`.
    StoreResult<void> repair_log_tail(std::string_view workspace_id, std::string_view session_id,
                                      const std::filesystem::path& log_path,
                                      std::string_view label);
    StoreResult<void> quarantine_tail(std::string_view workspace_id, std::string_view session_id,
                                      std::string_view label, std::string_view bytes);

  private:
    using Key = ProjectionCache::Key;

    struct State {
        ProjectionCache projections;
        BoundedCache<AgentModelHandle> agent_models;
        std::set<Key> loaded;
        std::map<std::string, support::UniqueFd, std::less<>> open_workspaces;
        std::map<std::string, WorkspaceIdentityIndex, std::less<>> identity_indexes;
    };

    // The writer of one subagent log, and the charge of a session's subagent logs.
    struct SubagentWriter {
        std::uint64_t sequence = 0;
        std::uint64_t bytes = 0;
        bool finished = false;
        bool needs_inspection = false;
        std::map<std::string, support::Sha256Digest> records;  // event identity -> payload digest
    };
    struct SubagentQuota {
        std::uint64_t bytes = 0;
        std::uint64_t logs = 0;
    };
    struct SubagentRegistry {
        std::map<SubagentLogIdentity, SubagentWriter> writers;
        std::map<Key, SubagentQuota> quotas;
        void remove_session(std::string_view workspace_id, std::string_view session_id);
    };

    std::shared_ptr<std::mutex> session_lock(std::string_view workspace_id,
                                             std::string_view session_id);
    // Every operation opens its workspace: makes its folders and empties its staging folders.
    // Inside an operation scope the calling thread does that once per workspace, however many of
    // the operation's steps ask.
    StoreResult<std::filesystem::path> open_workspace(State& state, std::string_view workspace_id);
    class OperationScope {
      public:
        OperationScope();
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;
    };

    StoreResult<SessionState> session_state(std::string_view workspace_id,
                                            std::string_view session_id);
    StoreResult<SessionState> session_state_locked(State& state, std::string_view workspace_id,
                                                   std::string_view session_id);
    // The cached state itself, shared: for the callers that only read it.
    StoreResult<SessionSnapshot> session_snapshot(std::string_view workspace_id,
                                                  std::string_view session_id);
    StoreResult<SessionSnapshot> session_snapshot_locked(State& state,
                                                         std::string_view workspace_id,
                                                         std::string_view session_id);
    StoreResult<SessionState> load_session_state(std::string_view workspace_id,
                                                 std::string_view session_id, bool recover);
    StoreResult<SessionState> load_projection(std::string_view workspace_id,
                                              std::string_view session_id,
                                              const std::filesystem::path& history);
    StoreResult<void> recover_interrupted_run(std::string_view workspace_id,
                                              std::string_view session_id, SessionState& state);

    StoreResult<SessionUpdate> append_history_event(std::string_view workspace_id,
                                                    std::string_view session_id,
                                                    std::string_view type, nlohmann::json payload);
    // Appends to `state` (left unchanged on failure) and returns the appended event.
    StoreResult<StoredEvent> append_history_event_durably(
        std::string_view workspace_id, std::string_view session_id, std::string_view type,
        nlohmann::json payload, SessionState& state,
        std::string_view view_warning = "history read model update failed after durable append");

    // The history read model (`view/` and `summary.json`), written whole for `state`.
    StoreResult<void> rebuild_view(std::string_view workspace_id, std::string_view session_id,
                                   const SessionState& state, std::uint64_t history_bytes);
    // The view's manifest once it describes the log, rebuilt from the log first when it does not.
    StoreResult<HistoryViewManifest> ensure_view(std::string_view workspace_id,
                                                 std::string_view session_id);
    // The session's state from the view's checkpoint and the log after it; any failure means the
    // checkpoint cannot be trusted.
    StoreResult<SessionState> restore_from_checkpoint(std::string_view workspace_id,
                                                      std::string_view session_id,
                                                      const std::filesystem::path& directory,
                                                      const HistoryViewManifest& manifest);
    StoreResult<HistorySummaryView> read_summary(std::string_view workspace_id,
                                                 std::string_view session_id);
    StoreResult<HistorySummaryView> current_summary(std::string_view workspace_id,
                                                    std::string_view session_id);

    // Fills the image's bytes from its checked file; the caller holds the session's mutex.
    StoreResult<void> read_image_asset(std::string_view workspace_id, std::string_view session_id,
                                       models::AgentImage& image);

    // Run inputs (the caller holds the session's mutex and the state mutex).
    void record_input_owner(State& state, std::string_view workspace_id,
                            std::string_view session_id, std::string_view message_id,
                            const QueryCommitIdentity& identity);
    // `held_session` is the session whose mutex the caller holds.
    StoreResult<WorkspaceIdentityIndex*> ensure_identity_index(State& state,
                                                               std::string_view workspace_id,
                                                               std::string_view held_session);
    StoreResult<void> check_input_intent(State& state, std::string_view workspace_id,
                                         std::string_view session_id,
                                         const SessionProjection& projection,
                                         std::string_view input_id, bool revision);
    StoreResult<SessionUpdate> commit_run_input(State& state, std::string_view workspace_id,
                                                std::string_view session_id, std::string_view type,
                                                nlohmann::json payload);

    // The agent log. The caller holds the session's mutex; the `_locked` forms also the state
    // mutex, which they keep.
    StoreResult<AgentModelHandle> agent_read_model(std::string_view workspace_id,
                                                   std::string_view session_id);
    StoreResult<AgentModelHandle> agent_read_model_locked(State& state,
                                                          std::string_view workspace_id,
                                                          std::string_view session_id);
    StoreResult<AgentReadModel> load_agent_model(std::string_view workspace_id,
                                                 std::string_view session_id,
                                                 const SessionProjection& projection);
    StoreResult<AgentReadModel> rebuild_agent_model(const std::filesystem::path& log,
                                                    const SessionProjection& projection);
    // Appends committed responses the agent log lacks; writes the view when due.
    StoreResult<void> repair_agent_responses(std::string_view workspace_id,
                                             std::string_view session_id,
                                             const SessionProjection& projection,
                                             AgentModelEntry& entry);
    // The cached model with every committed response in its log. On failure the session's entry
    // leaves the cache.
    StoreResult<AgentModelHandle> reconcile_agent_log(std::string_view workspace_id,
                                                      std::string_view session_id);
    // Appends one event to the log of the model `handle`, which `reconcile_agent_log` gave.
    // Without `with_view` the update's context is left empty.
    StoreResult<AgentContextUpdate> append_agent_event(
        std::string_view workspace_id, std::string_view session_id, const AgentModelHandle& handle,
        std::string_view type, nlohmann::json payload, bool with_view = true);
    // `append_agent_message`, with or without the resulting view.
    StoreResult<AgentContextUpdate> append_message(std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   const AgentMessage& message, bool with_view);
    // The active branch, from the entry's window when it was built for the same events and
    // committed history, else from a new one kept in the entry.
    StoreResult<AgentContextView> active_agent_messages(std::string_view workspace_id,
                                                        std::string_view session_id,
                                                        const SessionProjection& projection,
                                                        AgentModelEntry& entry);
    // Makes the entry's window that of its events and `projection`, and checks its images.
    StoreResult<void> ensure_agent_window(std::string_view workspace_id,
                                          std::string_view session_id,
                                          const SessionProjection& projection,
                                          AgentModelEntry& entry);
    // Fails when a user message of the branch names an image the session cannot read.
    StoreResult<void> check_branch_images(std::string_view workspace_id,
                                          std::string_view session_id,
                                          const std::vector<AgentMessage>& messages);
    void write_agent_view(std::string_view session_id, const std::filesystem::path& directory,
                          const AgentReadModel& model, bool forced, std::string_view warning,
                          std::optional<agent_view::ManifestMemo>* memo = nullptr);

    // Subagent logs.
    StoreResult<std::filesystem::path> subagent_directory_path(std::string_view workspace_id,
                                                               std::string_view session_id,
                                                               std::string_view parent_run_id);
    StoreResult<std::uint64_t> append_subagent_record(const SubagentLogIdentity& identity,
                                                      std::string_view type,
                                                      std::string event_identity,
                                                      nlohmann::json payload);

    StoreResult<SessionDeletion> delete_session_locked(State& state, std::string_view workspace_id,
                                                       std::string_view session_id);
    StoreResult<void> remove_session_files(State& state, std::string_view workspace_id,
                                           std::string_view session_id);

    void forget(const Key& key);
    void warn(std::string_view message, std::string_view session_id,
              const SessionStoreError& error) const;

    std::filesystem::path root_;
    StoreLogger logger_;

    std::mutex state_mutex_;
    State state_;

    std::mutex subagent_mutex_;
    SubagentRegistry subagents_;

    std::mutex lock_map_mutex_;
    std::map<Key, std::weak_ptr<std::mutex>> session_locks_;
};

}  // namespace kesto::store
