#pragma once

// The provider-neutral description of one model call, the check that its conversation is well
// formed, and its metadata for the model-call log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-models/error.h"
#include "kesto-models/secret.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/run.h"
#include "kesto-support/expected.h"

namespace kesto::models {

struct ModelRequestIdentity {
    std::optional<std::string> parent_run_id;
    std::string provider_id;
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    std::string request_id;  // "llm_" and a random UUID
    std::uint32_t turn = 0;
};

struct ModelPromptMetadata {
    std::string prompt_version;
    std::string skill_catalog_version;
    std::vector<std::string> loaded_skill_ids;
    std::vector<std::string> loaded_skill_resource_ids;
    std::uint64_t loaded_skill_bytes = 0;
    protocol::AnswerPreferences answer_preferences;
    bool workspace_write_enabled = false;
};

enum class ModelRequestPurpose : std::uint8_t { AgentRun, ContextCompaction, SessionTitle, Aside };

// "agentRun", ...; and the diagnostic form "AgentRun", ...
std::string_view purpose_spelling(ModelRequestPurpose purpose) noexcept;
std::string_view purpose_display(ModelRequestPurpose purpose) noexcept;

struct ModelRequest {
    ModelRequestIdentity identity;
    std::string model;
    std::string instructions;
    std::vector<AgentMessage> messages;
    std::optional<ModelPromptMetadata> prompt_metadata;
    std::optional<SecretString> api_key;
    nlohmann::json tools;  // used only when an array
    std::uint64_t max_output_tokens = 0;
    std::uint64_t request_timeout_ms = 0;
    std::uint64_t stream_idle_timeout_ms = 0;
    std::uint32_t max_request_retries = 0;
    protocol::ResponseLanguage response_language = protocol::ResponseLanguage::En;
    bool workspace_tools_enabled = false;
    protocol::ModelThinkingMode thinking_mode = protocol::ModelThinkingMode::ProviderDefault;
    ModelRequestPurpose purpose = ModelRequestPurpose::AgentRun;
    protocol::ModelReasoningEffort reasoning_effort =
        protocol::ModelReasoningEffort::ProviderDefault;
    // Whether the call is written to the session's model-call log.
    bool record_llm_log = false;

    // The first fault of the conversation, as invalidRequest.
    support::Expected<void, ModelError> validate_messages() const;
    nlohmann::json log_metadata() const;
    // The effort to send to an OpenAI-style API: only for "gpt" models and a chosen effort.
    std::optional<std::string_view> openai_reasoning_effort() const;
};

}  // namespace kesto::models
