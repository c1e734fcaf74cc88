#pragma once

// The heart of a run: model turns and tool batches in alternation, from the first status event to
// a completed answer or the error that ends the run. Before each turn it checks cancellation, the
// turn limit and the wall-time headroom, prepares and estimates the request, decides between
// sending it and forcing a final answer, sends it, classifies what came back and then runs the
// requested tools, retries with a repair instruction, or completes.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kesto-core/core_runtime.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/orchestrator/finalization.h"
#include "kesto-core/orchestrator/run_step.h"
#include "kesto-core/run/continuation_cache.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/runtime/initial_run_context.h"
#include "kesto-models/provider.h"
#include "kesto-models/secret.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"

namespace kesto::core::orchestrator {

// The provider state checked out of the session's continuation cache, kept to commit the run's
// state after it.
struct ContinuationCheckout {
    std::shared_ptr<ContinuationCache> pool;
    ContinuationCache::LeaseGuard lease;
    std::shared_ptr<models::ProviderContinuation> continuation;
    std::uint64_t generation = 0;
    Digest key_digest{};
};

struct AgentTurnInput {
    const protocol::RunStartParams& params;
    InitialRunContext opening;
    // The instructions restored with a cached continuation (empty on a miss).
    std::vector<RuntimeInstruction> restored_instructions;
    // The run resumes a cached provider conversation.
    bool resumes_continuation = false;
    std::optional<ContinuationCheckout> checkout;
    std::optional<models::SecretString> credential;
    std::shared_ptr<const models::ModelProvider> provider;
    std::shared_ptr<RunEventEmitter> events;
    RunServices services;
    support::CancellationToken cancel;
    std::shared_ptr<RunProgress> progress;
    std::shared_ptr<SharedBudget> budget;
};

struct AgentTurnResult {
    CompletedRun completed;
    std::optional<ContinuationCommitContext> continuation;
};

class AgentTurnRuntime {
  public:
    static CoreResult<AgentTurnResult> run(AgentTurnInput input);
};

}  // namespace kesto::core::orchestrator
