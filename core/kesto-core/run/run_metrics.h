#pragma once

// The parent run's tally of model usage, turns and attempts, and the one rule by which two usage
// records are added: a total keeps a detail (cache split, output duration, cost) only while every
// record that brought tokens brought that detail too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/run/evidence_contract.h"
#include "kesto-models/types.h"
#include "kesto-protocol/run.h"

namespace kesto::core {

namespace run_metrics {

// Adds `from` into `into`; `into`'s context and billing split stay as they are.
void merge_usage(models::ModelUsage& into, const models::ModelUsage& from);

}  // namespace run_metrics

struct RunMetricsInput;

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

    // The compaction record: counters and sums grow, the rest is the last compaction's.
    std::uint64_t compaction_count = 0;
    std::uint64_t compaction_repair_count = 0;
    std::uint64_t checkpoint_draft_invalid_count = 0;
    std::uint64_t checkpoint_tool_misuse_count = 0;
    std::uint64_t semantic_fallback_count = 0;
    std::uint64_t checkpoint_estimated_usages = 0;
    std::map<std::string, std::uint64_t> checkpoint_validation_error_codes;
    std::optional<std::string> last_compaction_trigger;
    std::optional<std::string> last_compaction_fallback_reason;
    std::uint64_t source_estimated_tokens = 0;
    std::uint64_t checkpoint_estimated_tokens = 0;
    std::uint64_t post_compaction_estimated_tokens = 0;
    std::uint64_t messages_covered = 0;
    std::uint64_t messages_retained = 0;
    std::uint64_t evidence_receipts_retained = 0;
    std::uint64_t compaction_duration_ms = 0;
    std::uint64_t estimated_avoided_input_tokens = 0;
    // Context-limit rejections of the provider and the window recoveries they caused.
    std::uint64_t context_limit_error_count = 0;
    std::uint64_t context_limit_recovery_attempts = 0;
    std::optional<std::uint64_t> provider_limit_hint_tokens;
    // "none", "providerHint" or "exponentialBackoff": how the last recovery chose its window.
    std::string context_recovery_strategy = "none";
    // The raw estimate of the last request.
    std::uint64_t estimator_raw_tokens = 0;

    // Counts one agent turn; the input counted (reported, else the estimate).
    std::uint64_t account_agent_result(const models::ModelUsage& usage, std::uint64_t estimate);
    void account_compaction_attempt(const models::ModelUsage& usage, std::uint64_t input_tokens,
                                    std::uint64_t estimated_attempts, std::uint64_t attempts,
                                    std::uint64_t compaction_attempts_made);
    // Counts a rejected draft of a checkpoint turn under its code.
    void count_checkpoint_rejection(std::string_view code);
    // Counts a context-limit rejection and the recovery it led to (if the window was lowered).
    void note_context_limit(std::optional<std::uint64_t> reported_limit, bool lowered,
                            bool used_reported_limit);

    // The metrics object of the completed run.
    nlohmann::json build_metrics(const RunMetricsInput& input) const;
};

// What the turn loop knows of the run besides its accounting, for the terminal metrics.
struct RunMetricsInput {
    std::uint32_t answer_model_turn = 0;
    std::uint64_t elapsed_ms = 0;
    // Tool usage.
    std::uint64_t tool_calls = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t inline_context_bytes = 0;
    std::uint64_t search_bytes = 0;
    std::uint64_t unique_documents_read = 0;
    std::uint64_t reused_document_reads = 0;
    std::uint64_t file_search_calls = 0;
    std::uint64_t batch_read_calls = 0;
    std::uint64_t review_git_attempts = 0;
    std::uint64_t review_diff_attempts = 0;
    std::uint64_t review_read_attempts = 0;
    std::uint64_t review_git_successes = 0;
    std::uint64_t review_diff_successes = 0;
    std::uint64_t review_read_successes = 0;
    // Starting context.
    std::uint64_t starting_context_references = 0;
    std::uint64_t starting_context_reads = 0;
    std::uint64_t starting_context_included = 0;
    std::uint64_t model_visible_documents_omitted = 0;
    std::optional<std::string> session_context_revision;
    // Repairs and rejections.
    std::uint64_t result_repair_attempts = 0;
    std::uint64_t malformed_tool_repair_attempts = 0;
    std::uint64_t finalization_tool_call_rejections = 0;
    std::uint64_t repeated_tool_results = 0;
    std::uint64_t consecutive_stalled_turns = 0;
    bool output_truncation_detected = false;
    std::uint64_t output_truncation_repair_attempts = 0;
    std::uint64_t malformed_tool_calls = 0;
    std::optional<std::string> finish_reason;
    std::uint64_t repair_turns = 0;
    // Skills.
    std::string skill_catalog_version;
    std::vector<std::string> loaded_skill_ids;
    std::vector<std::string> loaded_skill_resource_ids;
    std::uint64_t loaded_skill_bytes = 0;
    std::uint64_t skill_load_calls = 0;
    std::uint64_t skill_resource_load_calls = 0;
    std::uint64_t repeated_skill_loads = 0;
    // Finalization and answer.
    bool forced_finalization = false;
    std::optional<std::string> finalization_reason;
    bool finalization_tool_free_fallback = false;
    std::string answer_source;
    std::string prompt_version;
    std::string tool_schema_version;
    protocol::AnswerPreferences answer_preferences;
    // The contract the run decided at its start.
    runtime::RunEvidenceContract evidence_contract;
    // Context window.
    std::uint64_t configured_context_window_tokens = 0;
    std::uint64_t effective_context_window_tokens = 0;
    // Language: "matched", "mismatched" or "indeterminate".
    protocol::ResponseLanguage response_language = protocol::ResponseLanguage::En;
    std::string response_language_assessment = "indeterminate";
};

}  // namespace kesto::core
