#pragma once

// How the built-in skills are named to the model: the catalog entry the system prompt lists and
// the label of a loaded skill resource.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/context/skills.h"

namespace kesto::core::prompt {

// {"description", "id", "version"} of one catalog skill.
nlohmann::json skill_catalog_entry(const skills::SkillDefinition& skill);

// "<skill id>/<resource id>".
std::string skill_resource_label(std::string_view skill_id, std::string_view resource_id);

}  // namespace kesto::core::prompt
