#pragma once

// Side questions: a short question about a running run's conversation, answered by one tool-free
// model request beside the run. An aside never writes to the session store and never touches the
// run's budget, plan or events; it reports through two events of its own, numbered under its aside
// id: "asideStarted", then one of "asideCompleted", "asideFailed" or "asideCancelled".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/model_request.h"
#include "kesto-models/secret.h"
#include "kesto-support/start_signal.h"

namespace kesto::core::runtime {

// What the main run had done when the aside started.
struct MainRunProgress {
    std::string run_id;
    std::uint32_t model_turns = 0;
    std::uint32_t completed_tool_calls = 0;
    std::uint64_t elapsed_ms = 0;
};

struct AsideTaskInput {
    // The start parameters of the session's active run: model, preferences, language, policy.
    protocol::RunStartParams main_params;
    std::string workspace_id;
    std::string session_id;
    std::string aside_id;
    std::string question;
    MainRunProgress main_run;
    std::vector<models::AgentMessage> messages;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<HostServices> host;
    std::shared_ptr<AgentRuntime> runtime;
    // Cancelled by `agent/aside.cancel`: the aside ends with "asideCancelled".
    support::CancellationToken cancel;
};

// Its largest answer: an eighth of the main run's context window, within 1,024 and 4,096 tokens.
std::uint64_t aside_max_output_tokens(std::uint64_t context_window_tokens) noexcept;

models::ModelRequest aside_model_request(const protocol::RunStartParams& main_params,
                                         const std::string& workspace_id,
                                         const std::string& session_id, const std::string& aside_id,
                                         const std::string& question,
                                         const MainRunProgress& main_run,
                                         std::vector<models::AgentMessage> messages,
                                         std::optional<models::SecretString> credential);

// Waits for `start`, then answers the question and reports it. Ends silently, without a final
// event, when the start signal is dropped unsent or `abort` fires.
void aside_task(AsideTaskInput input, support::StartReceiver start,
                const support::CancellationToken& abort);

}  // namespace kesto::core::runtime
