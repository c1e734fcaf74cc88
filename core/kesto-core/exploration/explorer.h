#pragma once

// The explorer child run: one delegated question answered by a separate, read-only model
// conversation inside the parent run's shared budget. It waits for admission, then alternates
// model turns (with its own provider, prompt and transcript) and read-only tool calls until the
// model answers without tools, closing its tools when its time or context runs short. It writes
// its assistant and tool messages to its subagent log and reports its progress card.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/core_runtime.h"
#include "kesto-core/exploration/investigation.h"
#include "kesto-core/exploration/subagent_progress.h"
#include "kesto-core/run/llm_log.h"
#include "kesto-core/run/model.h"
#include "kesto-core/run/run_budget.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/provider_factory.h"
#include "kesto-models/secret.h"
#include "kesto-models/types.h"
#include "kesto-protocol/run.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/cancellation.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core {

// Created empty by the caller and filled by the child; read after the child ends, whatever its
// result (the answer only on success).
struct ExplorerOutcome {
    models::ModelUsage usage;
    std::string answer;
    // Distinct successful reads {"path", "range", "revision"}, at most 32, in read order.
    std::vector<nlohmann::json> read_locations;
    std::uint64_t omitted_read_locations = 0;
    std::uint64_t tool_calls = 0;
    std::uint32_t model_turns = 0;
};

// What every explorer child of one run shares.
struct ExplorerLauncher {
    std::optional<models::SecretString> credential;
    std::shared_ptr<const models::ModelProviderFactory> providers;
    std::shared_ptr<store::SessionRepository> store;
    std::shared_ptr<LlmLogSink> llm_log;
    std::shared_ptr<SharedBudget> budget;
};

namespace exploration {

inline constexpr std::size_t kMaxReadLocations = 32;
// Tokens added to the first request's estimate for the admission reservation.
inline constexpr std::uint64_t kReservationHeadroom = 2'048;

// The parent run's configuration as a child reads it: model selection with its context window,
// request policy, answer language and evidence depth, the LLM-log switch, the scope and the
// identity texts. Shared and read-only.
using RunConfiguration = protocol::RunStartParams;

// Appends one of a child's public messages to its subagent log, holding one of the run's four
// writer permits while the store works. Store failures count in the budget's statistics.
// Errors: Cancelled (the permit wait was cancelled), SessionStore, HostService ("subagent writer
// failed: ...").
CoreResult<void> write_subagent_message(
    models::AgentMessage message, const ExplorerLauncher& launcher,
    const store::SubagentLogIdentity& log,
    const support::CancellationToken& cancel = support::CancellationToken::none());

// Runs one admitted child to its end: success with `outcome` filled, or the child's error. `child`
// is the queue entry SharedBudget::queue_child gave it; `progress` was created queued by the
// caller, which also sets its final state.
CoreResult<void> run_explorer(DelegateInvestigationArgs investigation,
                              const std::shared_ptr<const ExplorerLauncher>& launcher,
                              const std::shared_ptr<workspace::WorkspaceBackend>& workspace,
                              const std::shared_ptr<const RunConfiguration>& configuration,
                              QueuedChild& child, const store::SubagentLogIdentity& log,
                              const support::CancellationToken& cancel, ExplorerOutcome& outcome,
                              ChildProgress& progress,
                              const orchestrator::ModelTurnServices& services = {});

// The child's question message: {"gitComparison", "question", "startingPaths"} as compact JSON,
// with the id "<child id>:question".
models::AgentMessage question_message(const DelegateInvestigationArgs& investigation,
                                      const protocol::RunScope& scope, std::string_view child_id);

// The child's tool list: the catalog's explorer-allowed tools for the scope.
nlohmann::json explorer_tool_definitions(const protocol::RunScope& scope);

}  // namespace exploration

}  // namespace kesto::core
