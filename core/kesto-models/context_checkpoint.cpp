#include "kesto-models/context_checkpoint.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<models::CheckpointActiveQuery>;
template struct Reading<models::CheckpointSourceItem>;
template struct Reading<models::CheckpointDecision>;
template struct Reading<models::CheckpointRejectedAlternative>;
template struct Reading<models::CheckpointEvidenceReceipt>;
template struct Reading<models::ContextCheckpointV1>;
}  // namespace kesto::protocol::read

namespace kesto::models {

void ContextCheckpointV1::serialize(std::string& out) const {
    protocol::write::append_direct(out, *this);
}

nlohmann::json ContextCheckpointV1::to_json_value() const {
    return protocol::write::to_value(*this);
}

protocol::read::ReadResult<ContextCheckpointV1> ContextCheckpointV1::deserialize(
    nlohmann::json&& value) {
    return protocol::read::from_json_value<ContextCheckpointV1>(std::move(value));
}

}  // namespace kesto::models
