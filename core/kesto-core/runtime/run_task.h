#pragma once

// The task that carries one accepted run: it drives the run step under the run's wall-time limit,
// turns whatever the step ends with into exactly one terminal state, commits that state to the
// session store, and only then sends the run's one terminal event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-models/runtime_notice.h"
#include "kesto-support/start_signal.h"

namespace kesto::core::runtime {

struct RunTaskInput {
    std::string session_id;
    std::string run_id;
    // The workspace of the run's scope: where the run's provider continuation is filed.
    std::string continuation_key;
    std::uint64_t max_wall_time_ms = 0;
    protocol::ResponseLanguage language = protocol::ResponseLanguage::En;
    // Everything the run step needs but its emitter, which the task builds when it starts.
    orchestrator::RunStepInput step;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<AgentRuntime> runtime;
    support::CancellationToken cancel;
    std::shared_ptr<RunProgress> state;
};

struct ModelAnswer {
    std::string answer;
    std::vector<std::string> warnings;
    nlohmann::json usage = nlohmann::json::object();
};

struct RuntimeNotice {
    std::string text;
    std::string category;
    std::string reason;
    models::RuntimeRecoveryMetadata recovery;
};

using TerminalResponse = std::variant<ModelAnswer, RuntimeNotice>;

// Waits for `start` (ending silently when it is dropped unsent or `abort` fires), then runs the
// run to its terminal state and releases it. An aborted task commits and sends nothing.
void run_task(RunTaskInput input, support::StartReceiver start,
              const support::CancellationToken& abort);

// Commits the terminal state and its response under the runtime's session lock, then brings the
// open session's agent log up to date and publishes the committed events.
CoreResult<void> commit_run_terminal(AgentRuntime& runtime, std::string_view session_id,
                                     std::string_view run_id, std::string_view terminal,
                                     const TerminalResponse& response, EventSink& events);

// The recovery advice of a terminal with the run's progress so far.
models::RuntimeRecoveryMetadata terminal_recovery(std::string_view terminal,
                                                  std::string_view category,
                                                  const RunProgress& state,
                                                  std::chrono::steady_clock::time_point started,
                                                  std::chrono::steady_clock::time_point now);

// The "failed" event sent when the terminal state could not be stored.
nlohmann::json::object_t terminal_commit_failure_payload(protocol::ResponseLanguage language,
                                                         const CoreError& error);

}  // namespace kesto::core::runtime
