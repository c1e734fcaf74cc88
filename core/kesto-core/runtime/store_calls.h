#pragma once

// The agent-log and run-opening calls of the session store, as the runtime makes them.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-core/runtime/agent_messages_before.h"
#include "kesto-core/runtime/session_runtime.h"
#include "kesto-session-store/session_repository.h"

namespace kesto::core::store_calls {

store::StoreResult<AgentView> read_agent_messages(store::SessionRepository& repository,
                                                  std::string_view workspace_id,
                                                  std::string_view session_id);
store::StoreResult<AgentView> append_agent_message(store::SessionRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   const models::AgentMessage& message);
store::StoreResult<store::SessionUpdate> start_run(store::SessionRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view session_id,
                                                   std::string_view run_id,
                                                   store::NewMessage message);

}  // namespace kesto::core::store_calls

namespace kesto::core::store_calls {

store::StoreResult<store::SessionUpdate> fork(store::SessionRepository& repository,
                                              std::string_view workspace_id,
                                              std::string_view source_session_id,
                                              std::string_view through_turn_id,
                                              std::string_view fork_request_id,
                                              std::string_view title);

}  // namespace kesto::core::store_calls

namespace kesto::core::store_calls {

store::StoreResult<store::SessionUpdate> start_revised_run(store::SessionRepository& repository,
                                                           std::string_view workspace_id,
                                                           std::string_view session_id,
                                                           std::string_view target_message_id,
                                                           std::string_view run_id,
                                                           store::NewMessage message);
store::StoreResult<store::SessionUpdate> start_continuation(
    store::SessionRepository& repository, std::string_view workspace_id,
    std::string_view session_id, std::string_view control_id,
    store::ContinuationCommitIdentity identity);
store::StoreResult<void> rebase_agent_context(store::SessionRepository& repository,
                                              std::string_view workspace_id,
                                              std::string_view session_id, std::string_view reason,
                                              std::optional<std::uint64_t> expected_tail,
                                              std::optional<std::string> source_message_id,
                                              std::optional<std::string> history_commit_message_id,
                                              std::vector<models::AgentMessage> messages);
// The agent log read forward, page after page from the start.
runtime::AgentLogPages agent_log_pages(store::SessionRepository& repository,
                                       std::string workspace_id, std::string session_id);

}  // namespace kesto::core::store_calls
