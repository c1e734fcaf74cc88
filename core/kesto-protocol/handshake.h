#pragma once

// Small records of the contract written in more than one place: the initialize result, semantic
// server descriptors, how a run ended and what the user can do next, the image of a user turn and
// the trace of a model-call log record. Members that are std::optional are left out when absent
// unless the member's comment says it is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::protocol {

// The agent core's identity in the initialize result.
struct ServerIdentity {
    std::string name;
    std::string version;
    std::optional<std::string> build;  // written as null when absent

    friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;
};

struct AgentInitializeResult {
    std::string protocol_version;
    ServerIdentity server;
    std::uint64_t max_message_bytes = 0;
    nlohmann::json capabilities;  // inserted unchanged

    nlohmann::json to_json_value() const;

    friend bool operator==(const AgentInitializeResult&, const AgentInitializeResult&) = default;
};

struct SemanticServerDescriptor {
    std::string id;
    std::string display_name;
    std::vector<std::string> language_ids;
    bool managed_install_supported = false;

    nlohmann::json to_json_value() const;

    friend bool operator==(const SemanticServerDescriptor&,
                           const SemanticServerDescriptor&) = default;
};

enum class RuntimeRecoveryAction {
    Continue,
    Resume,
    OpenProviderSettings,
    RetryCore,
    ReopenWorkspace,
    AdjustSettings,
    StartOver,
};

// The wire name of the action, such as "openProviderSettings".
std::string_view to_string(RuntimeRecoveryAction action) noexcept;

struct RuntimeRecoveryProgress {
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint32_t> model_turns;
    std::optional<std::uint32_t> completed_tool_calls;

    // {} when all three are absent.
    nlohmann::json to_json_value() const;

    friend bool operator==(const RuntimeRecoveryProgress&,
                           const RuntimeRecoveryProgress&) = default;
};

struct RuntimeRecoveryMetadata {
    bool resumable = false;
    bool durable = false;
    RuntimeRecoveryAction recommended_action = RuntimeRecoveryAction::Continue;
    std::optional<RuntimeRecoveryProgress> progress;

    nlohmann::json to_json_value() const;

    friend bool operator==(const RuntimeRecoveryMetadata&,
                           const RuntimeRecoveryMetadata&) = default;
};

// Why a run ended without a normal answer.
struct RuntimeNoticeMetadata {
    std::string run_id;
    std::string terminal;
    std::string category;
    std::string reason;
    std::optional<RuntimeRecoveryMetadata> recovery;

    nlohmann::json to_json_value() const;

    friend bool operator==(const RuntimeNoticeMetadata&, const RuntimeNoticeMetadata&) = default;
};

// An image attached to a user turn.
struct AgentImage {
    std::string attachment_id;
    std::string media_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t byte_size = 0;
    std::string sha256;

    nlohmann::json to_json_value() const;

    friend bool operator==(const AgentImage&, const AgentImage&) = default;
};

// The trace object of a model-call log record.
struct LlmLogTrace {
    std::optional<std::string> parent_run_id;  // absent for a top-level run; never written as null
    std::string provider_id;
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    std::string request_id;
    std::uint32_t turn = 0;

    nlohmann::json to_json_value() const;

    friend bool operator==(const LlmLogTrace&, const LlmLogTrace&) = default;
};

}  // namespace kesto::protocol
