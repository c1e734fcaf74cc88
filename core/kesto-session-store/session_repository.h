#pragma once

// The session store as the agent core's tools reach it: the durable audit of workspace
// mutations. Each operation runs synchronously under the session's lock and answers the stored
// event it appended, or a store error with nothing recorded.
//
// Holds only the operations the mutation tools call until the repository is built.

#include <string_view>

#include "kesto-protocol/responses.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/mutation.h"

namespace kesto::store {

using SessionEvent = protocol::rpc::SessionEventParams;

class SessionRepository {
  public:
    virtual ~SessionRepository() = default;

    // Appends "mutation.prepared".
    virtual StoreResult<SessionEvent> prepare_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id,
        const WorkspaceMutationPreparation& preparation) = 0;
    // Appends "mutation.committed" for a prepared mutation, with its receipt.
    virtual StoreResult<SessionEvent> commit_workspace_mutation(
        std::string_view workspace_id, std::string_view session_id, std::string_view mutation_id,
        WorkspaceMutationCommitSource source) = 0;
    // Appends "mutation.failed".
    virtual StoreResult<SessionEvent> fail_workspace_mutation(std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              std::string_view mutation_id,
                                                              bool recovered) = 0;
};

}  // namespace kesto::store
