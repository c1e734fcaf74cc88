#pragma once

// The system prompt of a run's main agent, rendered once at run start, with the version labels and
// the skill-load metadata that travel with every model request of the run.

#include <cstdint>
#include <string>
#include <vector>

#include "kesto-core/context/skills.h"
#include "kesto-core/run/evidence_contract.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/run.h"

namespace kesto::core {

// Owned by the run; only the skill fields change after creation.
struct PromptBundle {
    std::string system_prompt;
    std::vector<std::string> loaded_skill_ids;
    std::vector<std::string> loaded_skill_resource_ids;
    std::string prompt_version = "101";
    std::string tool_schema_version = "51";
    std::string skill_catalog_version = "17";
    std::uint64_t loaded_skill_bytes = 0;
    protocol::AnswerPreferences answer_preferences;

    // Replaces the three skill fields from the run's skill state, in load order; a reference is
    // written as "<skill id>/<resource id>".
    void update_skill_metadata(const skills::SkillRunState& state);

    friend bool operator==(const PromptBundle&, const PromptBundle&) = default;
};

namespace prompt {

// Renders "system-prompts/agent/system.md" for the run's settings; a render failure stops the
// process ("built-in Agent prompt must render").
PromptBundle render_agent_system_prompt(protocol::ResponseLanguage language,
                                        const protocol::AnswerPreferences& preferences,
                                        runtime::GitTarget git_target, bool workspace_write_enabled,
                                        std::uint8_t max_concurrent_children);

}  // namespace prompt

}  // namespace kesto::core
