#pragma once

// The built-in language servers this application knows. A stand-in for the full catalog: only
// the identifiers and language identifiers that the handshake announces.

#include <string>
#include <vector>

namespace kesto {

struct SemanticServerDescriptor {
    std::string id;
    std::string displayName;
    std::vector<std::string> languageIDs;
    bool managedInstallSupported = false;

    friend bool operator==(const SemanticServerDescriptor&,
                           const SemanticServerDescriptor&) = default;
};

struct SemanticServerCatalog {
    static const std::vector<SemanticServerDescriptor>& builtIn();
    // Every language identifier of builtIn(), sorted ascending.
    static std::vector<std::string> supportedLanguageIDs();
};

}  // namespace kesto
