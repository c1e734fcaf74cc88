#pragma once

// The compaction step of the turn loop. Before each model turn it decides whether the context has
// grown past its trigger and, if so, replaces the older part of the conversation by one context
// checkpoint: written by the model in a checkpoint turn when the run's budgets allow one, else
// built without the model. The compacted context is rebased in the session store and in the run's
// transcript, and the application is told with a warning event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/compaction/compaction_store.h"
#include "kesto-core/compaction/context_compaction.h"
#include "kesto-core/context/context_planner.h"
#include "kesto-core/core_error.h"
#include "kesto-core/events/run_events.h"
#include "kesto-core/run/llm_log.h"
#include "kesto-core/run/model.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-core/run/run_metrics.h"
#include "kesto-core/run/run_transcript.h"
#include "kesto-models/provider.h"
#include "kesto-models/secret.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::core::compaction {

struct CompactionOutcome {
    enum class Kind : std::uint8_t {
        Proceed = 0,            // nothing to compact now
        Retry = 1,              // compacted (within the target) or deferred: prepare the turn again
        CapacityExhausted = 2,  // finalize for capacity, with `code`
    };
    Kind kind = Kind::Proceed;
    std::string code;

    static CompactionOutcome proceed() { return {Kind::Proceed, {}}; }
    static CompactionOutcome retry() { return {Kind::Retry, {}}; }
    static CompactionOutcome exhausted(std::string code) {
        return {Kind::CapacityExhausted, std::move(code)};
    }
    friend bool operator==(const CompactionOutcome&, const CompactionOutcome&) = default;
};

// What the turn loop lends the step for one call.
struct CompactionContext {
    const protocol::RunStartParams* params = nullptr;  // identity, language, model, budget
    std::string workspace_id;
    // The run's query: a user or continuation-control message id, and its text.
    std::string query_message_id;
    std::string query_text;
    // The agent request's system prompt and tool definitions (for the fixed overhead and the
    // post-compaction estimate).
    std::string instructions;
    nlohmann::json tools = nlohmann::json::array();
    std::shared_ptr<const models::ModelProvider> provider;
    std::optional<models::SecretString> credential;
    std::shared_ptr<LlmLogSink> llm_log;
    std::shared_ptr<RunEventSink> events;
    std::shared_ptr<SharedBudget> budget;  // optional
    // The store's agent log; absent: the run's in-memory messages are the source.
    std::shared_ptr<CompactionStore> store;
    support::CancellationToken cancel = support::CancellationToken::none();
    orchestrator::ModelTurnServices services;
    // The run's canonical base messages (rebased in place) and transcript.
    std::vector<models::AgentMessage>* messages = nullptr;
    RunTranscript* transcript = nullptr;
    RunAccounting* accounting = nullptr;
    bool workspace_tools_open = true;
    // The limit of the window check: the input the loop still allows.
    std::uint64_t input_limit = 0;
    // Called after a rebase: the provider continuation no longer matches the history.
    std::function<void()> reset_continuation;
    LogSink log;
};

class CompactionRuntime {
  public:
    // Compacts when the estimate `estimate` of the next request calls for it.
    static support::Expected<CompactionOutcome, CoreError> run(CompactionContext& context,
                                                               ContextPlanner& plan,
                                                               std::uint64_t estimate);

    // Logs why compaction cannot continue and returns the capacity outcome with `reason`.
    static CompactionOutcome context_too_large(const CompactionContext& context,
                                               std::string_view reason, std::string_view detail,
                                               CompactionTrigger trigger,
                                               const ContextPlanner& plan, std::uint64_t estimate,
                                               std::optional<std::uint64_t> detail_tokens = {});
};

// "i:" and the first 20 hexadecimal digits of a random UUID.
std::string transient_checkpoint_message_id();

// The rejected response of a checkpoint turn and the repair instruction, appended to the turn's
// messages.
void append_checkpoint_repair_transcript(std::vector<models::AgentMessage>& transcript,
                                         std::string rejected_text,
                                         std::vector<models::AgentToolCall> rejected_calls,
                                         CheckpointDraftError error);

// The fixed explanation of a capacity code, or empty.
std::string_view capacity_code_explanation(std::string_view code) noexcept;

}  // namespace kesto::core::compaction
