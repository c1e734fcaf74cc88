#include "kesto-core/orchestrator/run_step.h"

namespace kesto::core::orchestrator {

// Stand-in until the turn loop lands: every run fails with a host-service error.
CoreResult<RunOutcome> execute_run(RunStepInput) {
    CoreError error;
    error.kind = CoreError::Kind::HostService;
    error.reason = "the run orchestrator is not available in this build";
    return support::unexpected(std::move(error));
}

}  // namespace kesto::core::orchestrator
