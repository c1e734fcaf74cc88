#include "kesto-models/context_checkpoint.h"

#include "kesto-models/agent_message_json.h"
#include "kesto-protocol/record_reading.h"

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
    json_form::append(out, *this);
}

nlohmann::json ContextCheckpointV1::to_json_value() const {
    return json_form::value_of(*this);
}

protocol::read::ReadResult<ContextCheckpointV1> ContextCheckpointV1::deserialize(
    nlohmann::json&& value) {
    return protocol::read::from_json_value<ContextCheckpointV1>(std::move(value));
}

}  // namespace kesto::models
