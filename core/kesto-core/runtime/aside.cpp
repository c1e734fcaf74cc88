// Side questions about a running run's conversation.
#include "kesto-core/runtime/agent_runtime.h"

namespace kesto::core {

CoreResult<void> AgentRuntime::start_aside(protocol::AsideStartParams params,
                                           std::shared_ptr<EventSink>,
                                           std::shared_ptr<HostServices>) {
    if (!workspace(params.workspace_id))
        return support::unexpected(workspace_not_found(params.workspace_id));
    return support::unexpected(
        CoreError::with_reason(CoreError::Kind::HostService, "side questions are not available"));
}

}  // namespace kesto::core
