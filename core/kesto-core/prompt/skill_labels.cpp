#include "kesto-core/prompt/skill_labels.h"

namespace kesto::core::prompt {

nlohmann::json skill_catalog_entry(const skills::SkillDefinition& skill) {
    return {{"id", skill.manifest.id},
            {"version", skill.manifest.version},
            {"description", skill.manifest.description}};
}

std::string skill_resource_label(std::string_view skill_id, std::string_view resource_id) {
    std::string label;
    label.reserve(skill_id.size() + 1 + resource_id.size());
    label.append(skill_id).append("/").append(resource_id);
    return label;
}

}  // namespace kesto::core::prompt
