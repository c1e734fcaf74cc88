#pragma once

// The model's summary of a compacted stretch of conversation, as it arrives in the arguments of the
// checkpoint tool. Reading checks shape and types only (texts and lists may be empty) and refuses
// unknown keys; the compaction step judges the content.

#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/context_checkpoint.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::core {

struct SemanticCheckpointDraftV1 {
    models::CheckpointSourceItem objective;
    std::vector<models::CheckpointSourceItem> user_constraints;
    std::vector<models::CheckpointDecision> decisions;
    std::vector<models::CheckpointRejectedAlternative> rejected_alternatives;
    std::vector<models::CheckpointSourceItem> completed_work;
    std::vector<models::CheckpointSourceItem> open_questions;
    std::vector<models::CheckpointSourceItem> next_actions;

    // An object (keys in byte order, the first failure wins, then the first missing field) or an
    // array of the seven values in field order. A refusal for an unknown key says "unknown field".
    static protocol::read::ReadResult<SemanticCheckpointDraftV1> from_value(nlohmann::json value);

    friend bool operator==(const SemanticCheckpointDraftV1&,
                           const SemanticCheckpointDraftV1&) = default;
};

// One array of items each; the first failing element fails the list.
protocol::read::ReadResult<std::vector<models::CheckpointSourceItem>>
checkpoint_source_items_from_value(nlohmann::json value);
protocol::read::ReadResult<std::vector<models::CheckpointDecision>> checkpoint_decisions_from_value(
    nlohmann::json value);
protocol::read::ReadResult<std::vector<models::CheckpointRejectedAlternative>>
checkpoint_rejected_alternatives_from_value(nlohmann::json value);

}  // namespace kesto::core

namespace kesto::protocol::read {

template <>
struct RecordTraits<core::SemanticCheckpointDraftV1> {
    using R = core::SemanticCheckpointDraftV1;
    static constexpr std::string_view name = "SemanticCheckpointDraftV1";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("objective", &R::objective),
        field("userConstraints", &R::user_constraints),
        field("decisions", &R::decisions),
        field("rejectedAlternatives", &R::rejected_alternatives),
        field("completedWork", &R::completed_work),
        field("openQuestions", &R::open_questions),
        field("nextActions", &R::next_actions),
    };
};
extern template struct Reading<core::SemanticCheckpointDraftV1>;

}  // namespace kesto::protocol::read
