#include "kesto-models/runtime_notice.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct Reading<models::RuntimeRecoveryProgress>;
template struct Reading<models::RuntimeRecoveryMetadata>;
template struct Reading<models::RuntimeNoticeMetadata>;
}  // namespace kesto::protocol::read

namespace kesto::models {

nlohmann::json RuntimeRecoveryMetadata::to_json_value() const {
    return protocol::write::to_value(*this);
}

void RuntimeNoticeMetadata::serialize(std::string& out) const {
    protocol::write::append_direct(out, *this);
}

nlohmann::json RuntimeNoticeMetadata::to_json_value() const {
    return protocol::write::to_value(*this);
}

protocol::read::ReadResult<RuntimeNoticeMetadata> RuntimeNoticeMetadata::deserialize(
    nlohmann::json&& value) {
    return protocol::read::from_json_value<RuntimeNoticeMetadata>(std::move(value));
}

}  // namespace kesto::models
