#pragma once

// What a run writes to the session's agent log while it runs (the assistant turn that opens a
// tool batch, each committed tool result), the transcript step of a response that must be
// repaired, and the bilingual texts that word a run's model steps and its unfinished ends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-core/core_runtime.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/tool_result.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/types.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-session-store/session_repository.h"

namespace kesto::core::orchestrator {

namespace transcript {

// The assistant message of a turn whose calls open a tool batch; its id is derived from the run
// and the turn, so a replayed turn gets the same id.
models::AgentMessage agent_turn_message(std::string_view run_id, std::uint32_t model_turn,
                                        const models::ModelResult& result);

// The tool message of a committed result: the call id and the envelope's compact JSON.
models::AgentMessage tool_result_message(const ToolCallResult& result);

// Both do nothing without a store.
CoreResult<void> persist_agent_turn_opened(const std::shared_ptr<store::SessionRepository>& store,
                                           std::string_view workspace_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::uint32_t model_turn,
                                           const models::ModelResult& result);
CoreResult<void> persist_tool_results(const std::shared_ptr<store::SessionRepository>& store,
                                      std::string_view workspace_id, std::string_view session_id,
                                      const ToolCallResult& result);

// A response that is replaced by a repair: its text, its calls with object arguments, and one
// "invalidFinalResult" result per call carrying the repair text.
TranscriptTurn result_repair_step(std::string answer, std::vector<models::AgentToolCall> calls,
                                  std::string_view repair_text);

}  // namespace transcript

struct RunLocalizer {
    static std::string model_completion_detail(protocol::ResponseLanguage language,
                                               std::uint64_t tool_calls);
    static std::string budget_notice(protocol::ResponseLanguage language, std::string_view kind,
                                     std::uint64_t used, std::uint64_t limit);
    static std::string failure_notice(protocol::ResponseLanguage language,
                                      std::string_view message);
};

}  // namespace kesto::core::orchestrator
