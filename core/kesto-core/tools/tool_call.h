#pragma once

// The run's shared context for its tool calls and what one call ends with.

#include <string>
#include <vector>

#include "kesto-core/core_runtime.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-protocol/run.h"

namespace kesto::core {

// Read-only for the run's whole life, shared by its tool calls.
struct ToolRunContext {
    protocol::RunScope scope;
    bool workspace_writes_authorized = false;
    // Recorded by the mutation audit.
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    std::string run_input_id;
    // Receives the tools' information events (search metrics); may be empty.
    LogSink log;
};

// A tool call's answer, its context effects and the session events a mutation recorded (in the
// order recorded; empty for every other tool).
struct ToolCallOutcome {
    ToolCallResult result;
    ToolContextEffects effects;
    std::vector<StoredEvent> session_events;
};

}  // namespace kesto::core
