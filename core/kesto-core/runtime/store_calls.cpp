#include "kesto-core/runtime/store_calls.h"

#include <memory>
#include <utility>

namespace kesto::core::store_calls {

namespace {

AgentView view_of(store::AgentContextView context) {
    AgentView view;
    view.messages = std::move(context.messages);
    view.log_count = context.last_sequence;
    view.context_revision = context.active_start_sequence;
    return view;
}

}  // namespace

store::StoreResult<AgentView> read_agent_messages(store::SessionRepository& repository,
                                                  std::string_view workspace_id,
                                                  std::string_view session_id) {
    auto read = repository.read_agent_messages(workspace_id, session_id);
    if (!read) return support::unexpected(std::move(read).error());
    return view_of(std::move(*read));
}

store::StoreResult<AgentView> append_agent_message(store::SessionRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   const models::AgentMessage& message) {
    auto appended = repository.append_agent_message(workspace_id, session_id, message);
    if (!appended) return support::unexpected(std::move(appended).error());
    return view_of(std::move(appended->context));
}

store::StoreResult<store::SessionUpdate> start_run(store::SessionRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   std::string_view run_id,
                                                   store::NewMessage message) {
    return repository.start_run(workspace_id, session_id, run_id, std::move(message));
}

store::StoreResult<store::SessionUpdate> fork(store::SessionRepository& repository,
                                              std::string_view workspace_id,
                                              std::string_view source_session_id,
                                              std::string_view through_turn_id,
                                              std::string_view fork_request_id,
                                              std::string_view title) {
    return repository.fork(workspace_id, source_session_id, through_turn_id, fork_request_id,
                           title);
}

store::StoreResult<store::SessionUpdate> start_revised_run(store::SessionRepository& repository,
                                                           std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           std::string_view target_message_id,
                                                           std::string_view run_id,
                                                           store::NewMessage message) {
    return repository.start_revised_run(workspace_id, session_id, target_message_id, run_id,
                                        std::move(message));
}

store::StoreResult<store::SessionUpdate> start_continuation(
    store::SessionRepository& repository, std::string_view workspace_id,
    std::string_view session_id, std::string_view control_id,
    store::ContinuationCommitIdentity identity) {
    return repository.start_continuation(workspace_id, session_id, control_id, std::move(identity));
}

store::StoreResult<void> rebase_agent_context(store::SessionRepository& repository,
                                              std::string_view workspace_id,
                                              std::string_view session_id, std::string_view reason,
                                              std::optional<std::uint64_t> expected_tail,
                                              std::optional<std::string> source_message_id,
                                              std::optional<std::string> history_commit_message_id,
                                              std::vector<models::AgentMessage> messages) {
    auto rebased = repository.rebase_agent_context(
        workspace_id, session_id, reason, expected_tail, std::move(source_message_id),
        std::move(history_commit_message_id), std::move(messages));
    if (!rebased) return support::unexpected(std::move(rebased).error());
    return {};
}

runtime::AgentLogPages agent_log_pages(store::SessionRepository& repository,
                                       std::string workspace_id, std::string session_id) {
    auto cursor = std::make_shared<std::optional<store::AgentProcessCursor>>();
    return [&repository, workspace_id = std::move(workspace_id), session_id = std::move(session_id),
            cursor]() -> store::StoreResult<runtime::AgentLogPage> {
        auto page = repository.read_agent_process_page(workspace_id, session_id, *cursor,
                                                       runtime::kAgentLogPageLimit);
        if (!page) return support::unexpected(std::move(page).error());
        *cursor = page->next_cursor;
        return runtime::AgentLogPage{std::move(page->events), page->next_cursor.has_value()};
    };
}

}  // namespace kesto::core::store_calls
