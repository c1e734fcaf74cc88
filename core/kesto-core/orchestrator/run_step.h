#pragma once

// The run step: what the run task hands the orchestrator for one run and what it gets back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/run/continuation_cache.h"
#include "kesto-core/run/llm_log.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/runtime/initial_run_context.h"
#include "kesto-models/provider_factory.h"
#include "kesto-protocol/run.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core {

// The shared handles a run reaches its world through.
struct RunServices {
    std::shared_ptr<workspace::WorkspaceBackend> workspace;
    std::shared_ptr<LlmLogSink> llm_log;
    std::shared_ptr<models::ModelProviderFactory> providers;
    std::shared_ptr<HostServices> host;
    std::shared_ptr<store::SessionRepository> store;
    std::shared_ptr<ContinuationCache> continuations;
    // Where the session events of workspace mutations are published; none in tests without one.
    std::shared_ptr<EventSink> sink;
    // The run's structured log events.
    LogSink log;
};

// A completed run.
struct RunOutcome {
    models::ModelUsage usage;
    std::string answer;
    std::vector<std::string> warnings;
    // Taken out by the run task and handed to the continuation cache.
    std::optional<ContinuationCommitContext> continuation;
    nlohmann::json metrics = nlohmann::json::object();
};

namespace orchestrator {

struct RunStepInput {
    protocol::RunStartParams params;
    InitialRunContext opening;
    std::shared_ptr<RunEventEmitter> events;
    RunServices services;
    support::CancellationToken cancel;
    // The run-state cell the run task reads the run's usage and turn counts from.
    std::shared_ptr<RunProgress> state;
};

// Fetches the credential, creates the provider, checks out the session's cached continuation,
// builds the run's shared budget and runs the turn loop inside its request-budget scope. Ends with
// whatever it has reached once `cancel` fires.
CoreResult<RunOutcome> execute_run(RunStepInput input);

}  // namespace orchestrator
}  // namespace kesto::core
