#pragma once

// What the application requires of the agent core's "initialize" result, and the
// language-server registry read from it. Pure functions of the result.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Agent/RPCEnvelope.h"
#include "Agent/SemanticServerCatalog.h"
#include "kesto-support/expected.h"

namespace kesto {

struct AgentHandshake {
    // The "initialize" params this application sends; `locale` is the process locale's name.
    static nlohmann::json initializeParams(const std::string& appVersion,
                                           const std::string& locale);

    static bool hasCompatibleExplorationCapability(const nlohmann::json* value);
    static bool hasCompatibleAnswerPreferencesCapability(const nlohmann::json* value);
    static bool hasCompatibleWorkspaceAgentAccessCapability(const nlohmann::json* value);
    static bool hasCompatibleSessionStoreCapability(const nlohmann::json* value);
    static support::Expected<std::vector<SemanticServerDescriptor>, KestoError>
    decodeSemanticServerDescriptors(const nlohmann::json* value);

    // Every check in order; the first failure's invalidProtocol error, else the registry.
    static support::Expected<std::vector<SemanticServerDescriptor>, KestoError> checkResult(
        const nlohmann::json& result);
};

}  // namespace kesto
