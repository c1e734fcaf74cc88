#include "kesto-core/runtime/store_calls.h"

namespace kesto::core::store_calls {

namespace {

store::SessionStoreError not_available() {
    return store::SessionStoreError::io_message("the agent log is not available in this build");
}

}  // namespace

// Until repo2 lands: the agent log reads as empty, which is what a new session holds.
store::StoreResult<AgentView> read_agent_messages(store::SessionRepository&, std::string_view,
                                                  std::string_view) {
    return AgentView{};
}

// Until repo2 lands.
store::StoreResult<AgentView> append_agent_message(store::SessionRepository&, std::string_view,
                                                   std::string_view, const models::AgentMessage&) {
    return support::unexpected(not_available());
}

// Until repo2 lands.
store::StoreResult<store::SessionUpdate> start_run(store::SessionRepository&, std::string_view,
                                                   std::string_view, std::string_view,
                                                   store::NewMessage) {
    return support::unexpected(not_available());
}

}  // namespace kesto::core::store_calls

namespace kesto::core::store_calls {

// Until repo2 lands.
store::StoreResult<store::SessionUpdate> fork(store::SessionRepository&, std::string_view,
                                              std::string_view, std::string_view, std::string_view,
                                              std::string_view) {
    return support::unexpected(
        store::SessionStoreError::io_message("forking is not available in this build"));
}

}  // namespace kesto::core::store_calls

namespace kesto::core::store_calls {

namespace {
store::SessionStoreError unavailable() {
    return store::SessionStoreError::io_message("the agent log is not available in this build");
}
}  // namespace

// Until repo2 lands.
store::StoreResult<store::SessionUpdate> start_revised_run(store::SessionRepository&,
                                                           std::string_view, std::string_view,
                                                           std::string_view, std::string_view,
                                                           store::NewMessage) {
    return support::unexpected(unavailable());
}

// Until repo2 lands.
store::StoreResult<store::SessionUpdate> start_continuation(store::SessionRepository&,
                                                            std::string_view, std::string_view,
                                                            std::string_view,
                                                            store::ContinuationCommitIdentity) {
    return support::unexpected(unavailable());
}

// Until repo2 lands.
store::StoreResult<void> rebase_agent_context(store::SessionRepository&, std::string_view,
                                              std::string_view, std::string_view,
                                              std::optional<std::uint64_t>,
                                              std::optional<std::string>,
                                              std::optional<std::string>,
                                              std::vector<models::AgentMessage>) {
    return support::unexpected(unavailable());
}

// Until repo2 lands: an empty log.
runtime::AgentLogPages agent_log_pages(store::SessionRepository&, std::string, std::string) {
    return [] { return store::StoreResult<runtime::AgentLogPage>(runtime::AgentLogPage{}); };
}

}  // namespace kesto::core::store_calls
