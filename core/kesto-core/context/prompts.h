#pragma once

// The system prompts of an agent run, a side question and an explorer child, rendered from the
// built-in templates with their contexts. A render failure stops the process.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-protocol/enumerations.h"

namespace kesto::core::prompts {

inline constexpr std::uint32_t kMaxBatchChildren = 16;

std::string_view response_language_name(protocol::ResponseLanguage language);
std::string_view response_language_code(protocol::ResponseLanguage language);
std::string_view evidence_depth_text(protocol::AnswerEvidenceDepth depth);
std::string_view verbosity_text(protocol::AnswerVerbosity verbosity);
std::string_view register_text(protocol::AnswerRegister answer_register);
std::string_view visualization_text(protocol::AnswerVisualization visualization);

struct AgentPromptInputs {
    protocol::ResponseLanguage language = protocol::ResponseLanguage::En;
    protocol::AnswerEvidenceDepth evidence_depth = protocol::AnswerEvidenceDepth::Balanced;
    protocol::AnswerVerbosity verbosity = protocol::AnswerVerbosity::Balanced;
    protocol::AnswerRegister answer_register = protocol::AnswerRegister::Adaptive;
    protocol::AnswerVisualization visualization = protocol::AnswerVisualization::Automatic;
    bool workspace_write_enabled = false;
    // "currentWorktree", "localHistory", "contextBoundComparison" or "none".
    std::string git_target = "none";
    // The run's exploration maxConcurrent; 0 disables delegation.
    std::uint8_t max_concurrent = 0;
};

struct AsidePromptInputs {
    protocol::ResponseLanguage language = protocol::ResponseLanguage::En;
    protocol::AnswerVerbosity verbosity = protocol::AnswerVerbosity::Balanced;
    protocol::AnswerRegister answer_register = protocol::AnswerRegister::Adaptive;
    protocol::AnswerVisualization visualization = protocol::AnswerVisualization::Automatic;
};

nlohmann::json agent_prompt_context(const AgentPromptInputs& inputs);
nlohmann::json aside_prompt_context(const AsidePromptInputs& inputs);
nlohmann::json explorer_prompt_context(protocol::ResponseLanguage language,
                                       protocol::AnswerEvidenceDepth evidence_depth);

std::string render_agent_system_prompt(const AgentPromptInputs& inputs);
std::string render_aside_system_prompt(const AsidePromptInputs& inputs);
std::string render_explorer_system_prompt(protocol::ResponseLanguage language,
                                          protocol::AnswerEvidenceDepth evidence_depth);

}  // namespace kesto::core::prompts
