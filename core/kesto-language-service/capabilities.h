// What the agent core announces to a language server, and the editor features it reads back.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-language-service/server_registry.h"

namespace kesto::lsp {

// The editor features one server offers, read from its initialize result.
struct Capabilities {
    std::vector<std::string> trigger_characters;
    bool completion = false;
    bool completion_resolve = false;
    bool signature_help = false;
    bool formatting = false;

    static Capabilities from_server(const nlohmann::json& server_capabilities);
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

namespace editor {

// The client capabilities of the initialize request: only what the agent core handles; the
// editor's development features only for a trusted project.
nlohmann::json client_capabilities(SemanticServerId server, bool trusted);

}  // namespace editor

}  // namespace kesto::lsp
