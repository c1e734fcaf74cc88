#include "kesto-session-store/repository.h"

namespace kesto::store {

using support::unexpected;

namespace {
SessionStoreError unbuilt() {
    return SessionStoreError::io_message("operation not available");
}
}  // namespace

StoreResult<SubagentLogIdentity> JsonlSessionRepository::begin_subagent(std::string_view,
                                                                        std::string_view,
                                                                        const SubagentStart&) {
    return unexpected(unbuilt());
}
StoreResult<std::uint64_t> JsonlSessionRepository::append_subagent_message(
    const SubagentLogIdentity&, const AgentMessage&) {
    return unexpected(unbuilt());
}
StoreResult<std::uint64_t> JsonlSessionRepository::finish_subagent(const SubagentLogIdentity&,
                                                                   const nlohmann::json&) {
    return unexpected(unbuilt());
}
StoreResult<SubagentLogPage> JsonlSessionRepository::read_subagent_page(
    std::string_view, std::string_view, std::string_view, std::string_view,
    std::optional<SubagentLogCursor>, std::uint64_t) {
    return unexpected(unbuilt());
}
StoreResult<SessionUpdate> JsonlSessionRepository::fork(std::string_view, std::string_view,
                                                        std::string_view, std::string_view,
                                                        std::string_view) {
    return unexpected(unbuilt());
}
void JsonlSessionRepository::SubagentRegistry::remove_session(std::string_view, std::string_view) {}

}  // namespace kesto::store
