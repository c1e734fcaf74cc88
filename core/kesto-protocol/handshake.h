#pragma once

// Small records written in more than one place: the initialize result, semantic server
// descriptors and the trace of a model-call log record. How a run ended (its notice and recovery)
// and a user turn's image are the contract's records (contract::KAPRuntimeNotice,
// contract::KAPImageAttachment). Members that are std::optional are left out when absent
// unless the member's comment says it is written as null.

#include <cstdint>
#include <optional>
#include <string>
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
