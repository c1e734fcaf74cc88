#pragma once

// The opening context of a run: built at run start from the session's earlier messages, the scope
// and the query (or the continuation control), then moved whole into the run task as the
// orchestrator's input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/core_error.h"
#include "kesto-core/prompt/prompt_bundle.h"
#include "kesto-core/run/evidence_contract.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/content.h"
#include "kesto-protocol/run.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "kesto-workspace/workspace_backend.h"

namespace kesto::core {

// What the run inherits of the conversation before it, as the turn loop reports it.
struct InheritedHistoryReport {
    std::uint64_t estimated_tokens = 0;
    std::uint64_t omitted_messages = 0;
    std::uint64_t omitted_documents = 0;
    std::uint64_t truncated_documents = 0;
    bool compacted = false;
};

struct InitialRunContext {
    // The session's earlier messages followed by the opening message; the last one is the run's
    // canonical input (the new user message or the continuation control message).
    std::vector<models::AgentMessage> opening_messages;
    // Earlier messages were compacted; the checkpoint's source message, when known.
    bool compacted = false;
    std::optional<std::string> compaction_source_message_id;
    InheritedHistoryReport inherited;

    std::string system_prompt;
    // Decided once from the query and the scope; the system prompt and the terminal metrics
    // both follow it.
    runtime::RunEvidenceContract evidence_contract;
    CollectedContext collected;
    // The scope's Git comparison, when the scope is one.
    std::optional<nlohmann::json> git_comparison;
    std::string collected_context_block;
    token_estimator::TokenEstimate estimate;

    // Continuations only: the interrupted run's latest plan, and whether it had already inspected
    // the scope's fixed Git comparison.
    std::optional<std::vector<models::RunPlanItem>> prior_plan;
    bool prior_comparison_inspected = false;
};

// The control of a continuation: the message that stands for the resumed run's input.
struct ContinuationControlInput {
    std::string control_id;
    std::string interrupted_run_id;
    std::string source_query_message_id;
};

// One readable entry of a run's scope.
struct ScopeLocation {
    std::optional<std::string> path;
    ContextItemKind kind = ContextItemKind::File;
    std::optional<TextRange> range;
    std::optional<nlohmann::json> revision;
};

namespace runtime {

// The selections of a scope are read within these allowances, all together and each.
inline constexpr std::uint64_t kSelectionBytes = 32'768;
inline constexpr std::uint64_t kSelectionReadBytes = 8'192;

// The scope names `workspace_id` and, for a set, has members that all do, recursively.
bool belongs_to_workspace(std::string_view workspace_id, const protocol::RunScope& scope);

// The readable entries of a scope in order; ScopeNotReadable for an entry without what its kind
// needs.
support::Expected<std::vector<ScopeLocation>, CoreError> scope_locations(
    const protocol::RunScope& scope);

// The opening context of a run: the scope's context items with the exact text of its selections,
// the run's evidence contract and the agent system prompt it shapes, and the opening messages
// (`message_base` followed by the user's query, or by the continuation control when one is given).
support::Expected<InitialRunContext, CoreError> initial_run_context(
    workspace::WorkspaceBackend& backend, const protocol::RunStartParams& params,
    std::vector<models::AgentMessage> message_base, std::vector<models::AgentImage> images,
    const std::optional<ContinuationControlInput>& continuation,
    const support::CancellationToken& token);

// The last plan the interrupted run accepted before its interruption notice, if any.
std::optional<std::vector<models::RunPlanItem>> latest_plan(
    const std::vector<models::AgentMessage>& messages,
    const std::unordered_set<std::string>& query_ids, std::string_view interrupted_run_id);

// Whether the interrupted run had already read the scope's Git comparison successfully.
bool comparison_already_inspected(const std::vector<models::AgentMessage>& messages,
                                  const std::unordered_set<std::string>& query_ids,
                                  std::string_view interrupted_run_id);

}  // namespace runtime

}  // namespace kesto::core
