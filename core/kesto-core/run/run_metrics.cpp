#include "kesto-core/run/run_metrics.h"

#include "kesto-core/run/saturating.h"

namespace kesto::core {

namespace {

using models::ModelUsage;

bool has_cache_pair(const ModelUsage& usage) {
    return usage.cache_hit_input_tokens.has_value() && usage.cache_miss_input_tokens.has_value();
}

std::optional<std::uint64_t> sum_if_both(const std::optional<std::uint64_t>& a,
                                         const std::optional<std::uint64_t>& b) {
    if (a && b) return saturating_add(*a, *b);
    return std::nullopt;
}

}  // namespace

void run_metrics::merge_usage(ModelUsage& into, const ModelUsage& from) {
    const bool into_had_tokens = into.input_tokens || into.output_tokens;
    const bool from_has_tokens = from.input_tokens || from.output_tokens;

    if (into.input_tokens) {
        if (from.input_tokens) {
            const bool complete = has_cache_pair(into) && has_cache_pair(from);
            into.cache_hit_input_tokens =
                complete ? sum_if_both(into.cache_hit_input_tokens, from.cache_hit_input_tokens)
                         : std::nullopt;
            into.cache_miss_input_tokens =
                complete ? sum_if_both(into.cache_miss_input_tokens, from.cache_miss_input_tokens)
                         : std::nullopt;
        } else if (!has_cache_pair(into)) {
            into.cache_hit_input_tokens.reset();
            into.cache_miss_input_tokens.reset();
        }
    } else if (from.input_tokens && has_cache_pair(from)) {
        into.cache_hit_input_tokens = from.cache_hit_input_tokens;
        into.cache_miss_input_tokens = from.cache_miss_input_tokens;
    } else {
        into.cache_hit_input_tokens.reset();
        into.cache_miss_input_tokens.reset();
    }

    if (into.output_tokens) {
        if (from.output_tokens) {
            into.output_duration_ms = sum_if_both(into.output_duration_ms, from.output_duration_ms);
        }
    } else {
        into.output_duration_ms = from.output_tokens ? from.output_duration_ms : std::nullopt;
    }

    const auto add = [](std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
        if (a && b) {
            a = saturating_add(*a, *b);
        } else if (b) {
            a = b;
        }
    };
    add(into.input_tokens, from.input_tokens);
    add(into.output_tokens, from.output_tokens);

    if (into_had_tokens) {
        if (from_has_tokens) {
            into.cost = into.cost && from.cost ? std::optional<double>(*into.cost + *from.cost)
                                               : std::nullopt;
        }
    } else {
        into.cost = from.cost;
    }
}

std::uint64_t RunAccounting::account_agent_result(const ModelUsage& usage, std::uint64_t estimate) {
    model_turns = saturating_add(model_turns, 1);
    agent_turns = saturating_add(agent_turns, 1);
    std::uint64_t input = estimate;
    if (usage.input_tokens) {
        input = *usage.input_tokens;
        reported_input_attempts = saturating_add(reported_input_attempts, 1);
    } else {
        estimated_input_attempts = saturating_add(estimated_input_attempts, 1);
    }
    last_reported_input = usage.input_tokens;
    input_tokens_used = saturating_add(input_tokens_used, input);

    ModelUsage record = usage;
    if (!record.input_tokens) {
        record.input_tokens = estimate;
        record.cache_hit_input_tokens.reset();
        record.cache_miss_input_tokens.reset();
    }
    run_metrics::merge_usage(agent_usage, record);
    run_metrics::merge_usage(total_usage, record);
    return input;
}

void RunAccounting::account_compaction_attempt(const ModelUsage& usage, std::uint64_t input_tokens,
                                               std::uint64_t estimated_attempts,
                                               std::uint64_t attempts,
                                               std::uint64_t compaction_attempts_made) {
    model_turns = saturating_add(model_turns, attempts);
    compaction_turns = saturating_add(compaction_turns, attempts);
    compaction_attempts = saturating_add(compaction_attempts, compaction_attempts_made);
    compaction_input_tokens = saturating_add(compaction_input_tokens, input_tokens);
    input_tokens_used = saturating_add(input_tokens_used, input_tokens);
    estimated_input_attempts = saturating_add(estimated_input_attempts, estimated_attempts);
    reported_input_attempts =
        saturating_add(reported_input_attempts, saturating_sub(attempts, estimated_attempts));

    ModelUsage record = usage;
    if (estimated_attempts != 0) {
        record.input_tokens = input_tokens;
        record.cache_hit_input_tokens.reset();
        record.cache_miss_input_tokens.reset();
    }
    run_metrics::merge_usage(compaction_usage, record);
    run_metrics::merge_usage(total_usage, record);
}

}  // namespace kesto::core
