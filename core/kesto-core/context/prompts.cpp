#include "kesto-core/context/prompts.h"

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/context/skills.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::core::prompts {

using namespace protocol;

std::string_view response_language_name(ResponseLanguage language) {
    return language == ResponseLanguage::ZhHans ? "Simplified Chinese" : "English";
}

std::string_view response_language_code(ResponseLanguage language) {
    return protocol::read::enum_name(language);
}

std::string_view evidence_depth_text(AnswerEvidenceDepth depth) {
    return protocol::read::enum_name(depth);
}

std::string_view verbosity_text(AnswerVerbosity verbosity) {
    return protocol::read::enum_name(verbosity);
}

std::string_view register_text(AnswerRegister answer_register) {
    return protocol::read::enum_name(answer_register);
}

std::string_view visualization_text(AnswerVisualization visualization) {
    return protocol::read::enum_name(visualization);
}

nlohmann::json agent_prompt_context(const AgentPromptInputs& inputs) {
    return {
        {"response_language_name", response_language_name(inputs.language)},
        {"response_language_code", response_language_code(inputs.language)},
        {"evidence_depth", evidence_depth_text(inputs.evidence_depth)},
        {"verbosity", verbosity_text(inputs.verbosity)},
        {"register", register_text(inputs.answer_register)},
        {"visualization", visualization_text(inputs.visualization)},
        {"presentation_tools_available", true},
        {"workspace_write_enabled", inputs.workspace_write_enabled},
        {"git_target", inputs.git_target},
        {"catalog", skills::skill_catalog_entries()},
        {"max_concurrent", inputs.max_concurrent},
        {"max_batch_children", kMaxBatchChildren},
    };
}

nlohmann::json aside_prompt_context(const AsidePromptInputs& inputs) {
    return {
        {"response_language_name", response_language_name(inputs.language)},
        {"response_language_code", response_language_code(inputs.language)},
        {"verbosity", verbosity_text(inputs.verbosity)},
        {"register", register_text(inputs.answer_register)},
        {"visualization", visualization_text(inputs.visualization)},
        {"presentation_tools_available", false},
    };
}

nlohmann::json explorer_prompt_context(ResponseLanguage language,
                                       AnswerEvidenceDepth evidence_depth) {
    return {
        {"response_language", response_language_name(language)},
        {"evidence_depth", evidence_depth_text(evidence_depth)},
    };
}

std::string render_agent_system_prompt(const AgentPromptInputs& inputs) {
    return prompt_assets::render("system-prompts/agent/system.md", agent_prompt_context(inputs),
                                 "built-in Agent prompt must render");
}

std::string render_aside_system_prompt(const AsidePromptInputs& inputs) {
    return prompt_assets::render("system-prompts/aside/system.md", aside_prompt_context(inputs),
                                 "built-in aside prompt must render");
}

std::string render_explorer_system_prompt(ResponseLanguage language,
                                          AnswerEvidenceDepth evidence_depth) {
    return prompt_assets::render("system-prompts/explorer/system.md",
                                 explorer_prompt_context(language, evidence_depth),
                                 "built-in explorer prompt");
}

}  // namespace kesto::core::prompts
