#pragma once

// The parent run's tally of model usage, turns and attempts, and the one rule by which two usage
// records are added: a total keeps a detail (cache split, output duration, cost) only while every
// record that brought tokens brought that detail too.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "kesto-models/types.h"

namespace kesto::core {

namespace run_metrics {

// Adds `from` into `into`; `into`'s context and billing split stay as they are.
void merge_usage(models::ModelUsage& into, const models::ModelUsage& from);

}  // namespace run_metrics

struct RunAccounting {
    models::ModelUsage total_usage;
    models::ModelUsage agent_usage;
    models::ModelUsage compaction_usage;
    std::optional<std::uint64_t> last_reported_input;
    // The budget's "exploration" object as last synchronised; null before that.
    nlohmann::json exploration = nullptr;
    std::uint64_t input_tokens_used = 0;
    std::uint64_t model_turns = 0;
    std::uint64_t agent_turns = 0;
    std::uint64_t compaction_turns = 0;
    std::uint64_t compaction_attempts = 0;
    std::uint64_t compaction_input_tokens = 0;
    std::uint64_t estimated_input_attempts = 0;
    std::uint64_t reported_input_attempts = 0;

    // Counts one agent turn; the input counted (reported, else the estimate).
    std::uint64_t account_agent_result(const models::ModelUsage& usage, std::uint64_t estimate);
    void account_compaction_attempt(const models::ModelUsage& usage, std::uint64_t input_tokens,
                                    std::uint64_t estimated_attempts, std::uint64_t attempts,
                                    std::uint64_t compaction_attempts_made);
};

}  // namespace kesto::core
