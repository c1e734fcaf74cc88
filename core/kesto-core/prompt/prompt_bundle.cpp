#include "kesto-core/prompt/prompt_bundle.h"

#include "kesto-core/context/prompts.h"
#include "kesto-core/prompt/skill_labels.h"

namespace kesto::core {

void PromptBundle::update_skill_metadata(const skills::SkillRunState& state) {
    loaded_skill_ids = state.loaded_skills;
    loaded_skill_resource_ids.clear();
    loaded_skill_resource_ids.reserve(state.loaded_references.size());
    for (const auto& [skill, resource] : state.loaded_references) {
        loaded_skill_resource_ids.push_back(prompt::skill_resource_label(skill, resource));
    }
    loaded_skill_bytes = skills::loaded_skill_bytes(state);
}

namespace prompt {

PromptBundle render_agent_system_prompt(protocol::ResponseLanguage language,
                                        const protocol::AnswerPreferences& preferences,
                                        runtime::GitTarget git_target, bool workspace_write_enabled,
                                        std::uint8_t max_concurrent_children) {
    prompts::AgentPromptInputs inputs;
    inputs.language = language;
    inputs.evidence_depth = preferences.evidence_depth;
    inputs.verbosity = preferences.verbosity;
    inputs.answer_register = preferences.answer_register;
    inputs.visualization = preferences.visualization;
    inputs.workspace_write_enabled = workspace_write_enabled;
    inputs.git_target = std::string(runtime::git_target_name(git_target));
    inputs.max_concurrent = max_concurrent_children;

    PromptBundle bundle;
    bundle.system_prompt = prompts::render_agent_system_prompt(inputs);
    bundle.answer_preferences = preferences;
    return bundle;
}

}  // namespace prompt

}  // namespace kesto::core
