#include "kesto-core/models/skill_manifest.h"

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::read {
template struct TextReading<core::SkillManifest>;
template struct TextReading<core::TitleResponse>;
}  // namespace kesto::protocol::read

namespace kesto::core {

protocol::read::ReadResult<SkillManifest> SkillManifest::parse(std::string_view bytes) {
    return protocol::read::from_json_text<SkillManifest>(bytes);
}

protocol::read::ReadResult<TitleResponse> TitleResponse::parse(std::string_view bytes) {
    return protocol::read::from_json_text<TitleResponse>(bytes);
}

}  // namespace kesto::core
