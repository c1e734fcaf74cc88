#include "kesto-core/models/checkpoint_draft.h"

#include <utility>

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {
template struct Reading<core::SemanticCheckpointDraftV1>;
}  // namespace kesto::protocol::read

namespace kesto::core {

namespace {

template <class T>
protocol::read::ReadResult<std::vector<T>> list_from_value(nlohmann::json& value) {
    return protocol::read::read_node<std::vector<T>>(value, protocol::read::Context{});
}

}  // namespace

protocol::read::ReadResult<SemanticCheckpointDraftV1> SemanticCheckpointDraftV1::from_value(
    nlohmann::json value) {
    return protocol::read::from_json_value<SemanticCheckpointDraftV1>(std::move(value));
}

protocol::read::ReadResult<std::vector<models::CheckpointSourceItem>>
checkpoint_source_items_from_value(nlohmann::json value) {
    return list_from_value<models::CheckpointSourceItem>(value);
}

protocol::read::ReadResult<std::vector<models::CheckpointDecision>> checkpoint_decisions_from_value(
    nlohmann::json value) {
    return list_from_value<models::CheckpointDecision>(value);
}

protocol::read::ReadResult<std::vector<models::CheckpointRejectedAlternative>>
checkpoint_rejected_alternatives_from_value(nlohmann::json value) {
    return list_from_value<models::CheckpointRejectedAlternative>(value);
}

}  // namespace kesto::core
