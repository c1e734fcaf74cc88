#include "mutation_audit_store.h"

#include <fstream>

#include "kesto-session-store/history.h"

namespace kesto::core::testing {

namespace {

store::SessionStoreError store_failure(std::string detail) {
    store::SessionStoreError error;
    error.kind = store::SessionStoreError::Kind::Io;
    error.detail = std::move(detail);
    return error;
}

}  // namespace

MutationAuditStore::MutationAuditStore(std::filesystem::path history)
    : history_(std::move(history)) {}

store::StoreResult<store::SessionEvent> MutationAuditStore::append(std::string_view workspace_id,
                                                                   std::string_view session_id,
                                                                   std::string type,
                                                                   nlohmann::json payload) {
    auto event = store::StoredEvent::make(sequence_ + 1, std::move(type), std::move(payload));
    auto appended = store::agent_log::append_lines(history_, event);
    if (!appended) return support::unexpected(appended.error());
    ++sequence_;
    store::SessionEvent out;
    out.schema_version = event.storage_version;
    out.workspace_id = std::string(workspace_id);
    out.session_id = std::string(session_id);
    out.sequence = event.sequence;
    out.event_id = event.event_id;
    out.timestamp = event.timestamp;
    out.type = event.type;
    out.payload = event.payload;
    return out;
}

store::StoreResult<store::SessionEvent> MutationAuditStore::prepare_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id,
    const store::WorkspaceMutationPreparation& preparation) {
    std::lock_guard lock(mutex_);
    if (fail_prepare) return support::unexpected(store_failure("prepare refused"));
    auto valid = store::mutation::validate_preparation(preparation);
    if (!valid) return support::unexpected(valid.error());
    auto event =
        append(workspace_id, session_id, std::string(store::history::event_type::kMutationPrepared),
               preparation.to_value());
    if (event) prepared_.insert(preparation.mutation_id);
    return event;
}

store::StoreResult<store::SessionEvent> MutationAuditStore::commit_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
    store::WorkspaceMutationCommitSource source) {
    std::lock_guard lock(mutex_);
    if (fail_commit) return support::unexpected(store_failure("commit refused"));
    if (!prepared_.contains(std::string(mutation_id))) {
        return support::unexpected(store_failure("not prepared"));
    }
    prepared_.erase(std::string(mutation_id));
    return append(
        workspace_id, session_id, std::string(store::history::event_type::kMutationCommitted),
        {{"mutationId", mutation_id},
         {"source",
          source == store::WorkspaceMutationCommitSource::Normal ? "normal" : "recovered"}});
}

store::StoreResult<store::SessionEvent> MutationAuditStore::fail_workspace_mutation(
    std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
    bool recovered) {
    std::lock_guard lock(mutex_);
    if (fail_fail) return support::unexpected(store_failure("fail refused"));
    prepared_.erase(std::string(mutation_id));
    return append(workspace_id, session_id,
                  std::string(store::history::event_type::kMutationFailed),
                  {{"mutationId", mutation_id}, {"recovered", recovered}});
}

std::vector<store::StoredEvent> MutationAuditStore::history() const {
    std::lock_guard lock(mutex_);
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
