#pragma once

// The session store: every conversation of every workspace on local disk under
// `SessionStore/v12/workspaces`, behind the synchronous SessionRepository port. Each session is a
// directory whose `history.jsonl` is the authoritative log; everything else in it is rebuilt from
// the log when missing or stale. One agent core process at a time writes a workspace, guarded by
// the workspace writer lock.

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
#include "kesto-session-store/events.h"
#include "kesto-session-store/history_view.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-session-store/store_log.h"
#include "kesto-support/posix.h"

namespace kesto::store {

// Least recently used cache of session states, bounded in entries and estimated bytes.
class ProjectionCache {
  public:
    using Key = std::pair<std::string, std::string>;

    ProjectionCache(std::size_t max_entries = kProjectionCacheEntries,
                    std::uint64_t max_bytes = kProjectionCacheBytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // A clone of the entry, moved to the most recently used end.
    std::optional<SessionState> lookup(const Key& key);
    // A state heavier than the byte bound is not kept.
    void insert(const Key& key, SessionState state, std::uint64_t weight);
    void remove(const Key& key);
    bool contains(const Key& key) const { return entries_.contains(key); }
    std::uint64_t total_bytes() const { return total_; }

  private:
    struct Entry {
        SessionState state;
        std::uint64_t weight = 0;
        std::list<Key>::iterator position;
    };
    std::size_t max_entries_;
    std::uint64_t max_bytes_;
    std::map<Key, Entry> entries_;
    std::list<Key> recency_;  // least recently used first
    std::uint64_t total_ = 0;
};

// The projection's weight in the cache: the length of its JSON form.
std::uint64_t projection_weight(const SessionProjection& projection);

class JsonlSessionRepository final : public SessionRepository {
  public:
    explicit JsonlSessionRepository(std::filesystem::path root, StoreLogger logger = {});

    StoreResult<SessionListing> list(std::string_view workspace_id) override;
    StoreResult<SessionUpdate> create(std::string_view workspace_id,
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
        std::set<Key> loaded;
        std::map<std::string, support::UniqueFd, std::less<>> open_workspaces;
    };

    std::shared_ptr<std::mutex> session_lock(std::string_view workspace_id,
                                             std::string_view session_id);
    StoreResult<std::filesystem::path> open_workspace(State& state, std::string_view workspace_id);

    StoreResult<SessionState> session_state(std::string_view workspace_id,
                                            std::string_view session_id);
    StoreResult<SessionState> session_state_locked(State& state, std::string_view workspace_id,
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
    StoreResult<StoredEvent> append_history_event_durably(std::string_view workspace_id,
                                                          std::string_view session_id,
                                                          std::string_view type,
                                                          nlohmann::json payload,
                                                          SessionState& state);

    // The history summary read model (`summary.json`).
    StoreResult<void> write_summary(std::string_view workspace_id, std::string_view session_id,
                                    const SessionState& state, std::uint64_t history_bytes);
    StoreResult<HistorySummaryView> read_summary(std::string_view workspace_id,
                                                 std::string_view session_id);
    StoreResult<HistorySummaryView> current_summary(std::string_view workspace_id,
                                                    std::string_view session_id);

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

    std::mutex lock_map_mutex_;
    std::map<Key, std::weak_ptr<std::mutex>> session_locks_;
};

}  // namespace kesto::store
