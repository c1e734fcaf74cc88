// The language service's error and its display texts.
#pragma once

#include <string>
#include <utility>

#include "kesto-language-service/server_registry.h"

namespace kesto::lsp {

// The language service's error; its kinds, in the order of their texts.
struct LanguageServiceError {
    enum class Kind {
        NotTrusted,             // "Development tools are not trusted for this workspace"
        UnsupportedLanguage,    // "unsupported language for path: "
        NotInstalled,           // "language server is not installed: "
        Disabled,               // "language server is disabled: "
        ToolchainUnavailable,   // "the workspace language toolchain is not installed or ..."
        ProjectLoading,         // "the language server is still loading the project; ..."
        CapabilityUnavailable,  // "language server does not advertise "
        InvalidWorkspacePath,   // "invalid workspace path: "
        UriOutsideWorkspace,    // "language server returned a URI outside the workspace"
        Cancelled,              // "language server request was cancelled"
        TimedOut,               // "language server request timed out"
        ProcessFailed,          // "language server process failed: "
        ProtocolFailed,         // "language server protocol failed: "
        OutputLimitExceeded,    // "language server output exceeded the configured limit"
        CoolingDown,            // "language server is cooling down after repeated crashes"
        Io,                     // "I/O error: "
    };

    Kind kind = Kind::Io;
    // What follows the fixed text of the kinds that take one (path, server id, method, detail).
    std::string detail;

    static LanguageServiceError cancelled() { return {Kind::Cancelled, {}}; }
    static LanguageServiceError timed_out() { return {Kind::TimedOut, {}}; }
    static LanguageServiceError process_failed(std::string detail) {
        return {Kind::ProcessFailed, std::move(detail)};
    }

    static LanguageServiceError not_installed(SemanticServerId server) {
        return {Kind::NotInstalled, std::string(server_error_name(server))};
    }
    static LanguageServiceError disabled(SemanticServerId server) {
        return {Kind::Disabled, std::string(server_error_name(server))};
    }

    // The fixed English text, with the detail where the kind takes one.
    std::string display() const;

    friend bool operator==(const LanguageServiceError&, const LanguageServiceError&) = default;
};

// A short text that names no path, server text or I/O detail.
std::string safe_error_message(const LanguageServiceError& error);

}  // namespace kesto::lsp
