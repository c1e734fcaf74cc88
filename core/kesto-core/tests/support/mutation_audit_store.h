#pragma once

// The mutation audit of a session written as the session store writes it: each operation appends
// one event to a real `history.jsonl` (the store's own line writer, forced to storage) and answers
// it as the application is told of it. A test can make any operation fail.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kesto-session-store/events.h"
#include "kesto-session-store/session_repository.h"

namespace kesto::core::testing {

class MutationAuditStore final : public store::SessionRepository {
  public:
    explicit MutationAuditStore(std::filesystem::path history);

    bool fail_prepare = false;
    bool fail_commit = false;
    bool fail_fail = false;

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

    // The audit is all this store keeps: the session operations answer an I/O failure.
    store::StoreResult<store::SessionListing> list(std::string_view) override { return none(); }
    store::StoreResult<store::SessionUpdate> create(std::string_view, std::string_view) override {
        return none();
    }
    store::StoreResult<store::SessionProjection> read(std::string_view, std::string_view) override {
        return none();
    }
    store::StoreResult<store::SessionTurnPage> read_page(std::string_view, std::string_view,
                                                         std::optional<std::string_view>,
                                                         std::uint64_t) override {
        return none();
    }
    store::StoreResult<store::SessionUpdate> rename(std::string_view, std::string_view,
                                                    std::string_view) override {
        return none();
    }
    store::StoreResult<store::SessionUpdate> set_pinned(std::string_view, std::string_view,
                                                        bool) override {
        return none();
    }
    store::StoreResult<store::SessionUpdate> set_archived(std::string_view, std::string_view,
                                                          bool) override {
        return none();
    }
    store::StoreResult<std::optional<store::SessionUpdate>> rename_generated_title(
        std::string_view, std::string_view, std::string_view, std::string_view) override {
        return none();
    }
    store::StoreResult<store::SessionDeletion> delete_session(std::string_view,
                                                              std::string_view) override {
        return none();
    }
    store::StoreResult<std::vector<store::SessionDeletion>> clear(std::string_view) override {
        return none();
    }
    store::StoreResult<std::vector<store::PendingWorkspaceMutation>> pending_workspace_mutations(
        std::string_view) override {
        return none();
    }

    // The events in the history file, read back with the store's line reader.
    std::vector<store::StoredEvent> history() const;

  private:
    static support::Unexpected<store::SessionStoreError> none() {
        store::SessionStoreError error;
        error.kind = store::SessionStoreError::Kind::Io;
        return support::unexpected(std::move(error));
    }

    store::StoreResult<store::SessionEvent> append(std::string_view workspace_id,
                                                   std::string_view session_id, std::string type,
                                                   nlohmann::json payload);

    std::filesystem::path history_;
    mutable std::mutex mutex_;
    std::uint64_t sequence_ = 0;
    std::set<std::string> prepared_;
};

}  // namespace kesto::core::testing
