#pragma once

// The tool calls of one model response: announced as live steps, the ones the runtime answers
// itself settled at once, identical requests merged, the rest run as group tasks (at most 24 at a
// time, one at a time when the batch writes to the workspace), and every result committed to the
// run strictly in call order as soon as an unbroken prefix of them is ready.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/skills.h"
#include "kesto-core/core_runtime.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/exploration/explorer.h"
#include "kesto-core/orchestrator/finalization.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_log.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/tool_call.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/content.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core::orchestrator {

inline constexpr std::string_view kRepeatedResultMessage =
    "This request returned no new information. Use existing code context, change the request, or "
    "return the final answer.";

// The run's memory of the results the model has seen: outcome key to the calls that produced it.
class SeenToolOutcomes {
  public:
    // True when no visible result had this key before.
    bool record(const std::string& key, const std::string& call_id);
    // Keeps only the calls whose tool message is among `messages`.
    void retain_visible(const std::vector<models::AgentMessage>& messages);
    bool empty() const noexcept { return entries_.empty(); }

  private:
    std::unordered_map<std::string, std::vector<std::string>> entries_;
};

// Counters of the run's tool results, kept for the run's metrics.
struct ToolResultCounters {
    std::uint64_t repeated_tool_results = 0;
    std::uint64_t skill_load_calls = 0;
    std::uint64_t skill_resource_load_calls = 0;
    std::uint64_t repeated_skill_loads = 0;
    std::uint64_t checkpoint_tool_misuse_count = 0;
    std::uint64_t committed_results = 0;
};

// One call's finished result, waiting for its turn to be committed.
struct ToolResultSlot {
    ToolCallResult result;
    std::optional<ToolContextEffects> effects;
    bool checkpoint_misuse = false;
};

struct ToolBatchCommit {
    std::vector<models::AgentMessage> tool_messages;
    std::vector<ToolCallResult> results;
    std::optional<std::vector<models::RunPlanItem>> plan;
    std::size_t cursor = 0;
    std::uint64_t repeated = 0;
    bool new_information = false;
    bool non_plan_tool_called = false;
};

struct ToolBatchOutcome {
    std::string turn_text;
    std::vector<models::AgentToolCall> calls;
    std::vector<ToolCallResult> results;
    std::vector<models::AgentMessage> tool_messages;
    std::optional<std::vector<models::RunPlanItem>> plan;
    std::uint64_t repeated = 0;
    bool new_information = false;
    bool non_plan_tool_called = false;
};

// What the run's loop keeps across batches and lends to each one.
struct ToolBatchState {
    CollectedContext& collected;
    SeenToolOutcomes& seen;
    ToolResultCounters& counters;
    ToolUsageCounters& git;
};

class ToolBatchRuntime {
  public:
    std::shared_ptr<workspace::WorkspaceBackend> workspace;
    std::shared_ptr<store::SessionRepository> store;
    std::shared_ptr<const ToolRunContext> tool_run;
    std::shared_ptr<RunEventEmitter> events;
    // Where the session events of mutations are published.
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<SharedBudget> budget;
    std::shared_ptr<RunProgress> progress;
    const protocol::RunStartParams* params = nullptr;
    support::CancellationToken cancel;
    skills::SkillRunState* skills = nullptr;
    LogSink log;
    // Starts explorer children for delegations; absent when the run cannot start children.
    std::shared_ptr<const ExplorerLauncher> explorer_launcher;
    // The versions a child's subagent log records.
    std::string prompt_version;
    std::string tool_schema_version;
    // Whether the run has a Git target, which the Git evidence counters follow.
    bool git_target = false;
    std::uint32_t model_turn = 0;

    CoreResult<ToolBatchOutcome> execute(std::string turn_text,
                                         std::vector<models::AgentToolCall> calls,
                                         ToolBatchState state);

    // Commits every filled slot from the cursor on, in call order, up to the first empty one.
    CoreResult<void> commit_available(const std::vector<models::AgentToolCall>& calls,
                                      std::vector<std::optional<ToolResultSlot>>& slots,
                                      ToolBatchCommit& commit, ToolBatchState& state);
};

// Puts the repeated-result marker into an envelope object; other values stay as they are.
void mark_repeated_result(nlohmann::json& envelope);

// Updates the Git evidence counters with one committed call.
void observe_git_evidence(ToolUsageCounters& counters, const models::AgentToolCall& call,
                          const nlohmann::json& envelope);

}  // namespace kesto::core::orchestrator
