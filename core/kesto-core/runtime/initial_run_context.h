#pragma once

// The opening context of a run: built at run start from the session's earlier messages, the scope
// and the query (or the continuation control), then moved whole into the run task as the
// orchestrator's input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-models/content.h"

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

}  // namespace kesto::core
