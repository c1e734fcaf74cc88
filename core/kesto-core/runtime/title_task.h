#pragma once

// The background task that replaces a new conversation's fallback title by a short title a model
// writes for its first query. It never changes the run, and gives up with a log event on any
// failure.

#include <chrono>
#include <memory>
#include <string>

#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-support/start_signal.h"

namespace kesto::core::runtime {

inline constexpr std::chrono::milliseconds kTitleGenerationLimit{20'000};

struct TitleTaskInput {
    std::string task_id;
    std::string workspace_id;
    std::string session_id;
    std::string based_on_message_id;
    protocol::RunStartParams params;
    support::CancellationToken cancel;
    std::shared_ptr<AgentRuntime> runtime;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<HostServices> host;
    std::chrono::milliseconds limit = kTitleGenerationLimit;
};

void title_task(TitleTaskInput input, support::StartReceiver start,
                const support::CancellationToken& abort);

}  // namespace kesto::core::runtime
