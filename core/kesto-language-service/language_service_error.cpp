#include "kesto-language-service/language_service_error.h"

namespace kesto::lsp {

std::string LanguageServiceError::display() const {
    using K = Kind;
    switch (kind) {
        case K::NotTrusted:
            return "Development tools are not trusted for this workspace";
        case K::UnsupportedLanguage:
            return "unsupported language for path: " + detail;
        case K::NotInstalled:
            return "language server is not installed: " + detail;
        case K::Disabled:
            return "language server is disabled: " + detail;
        case K::ToolchainUnavailable:
            return "the workspace language toolchain is not installed or could not be resolved";
        case K::ProjectLoading:
            return "the language server is still loading the project; try again when loading "
                   "completes";
        case K::CapabilityUnavailable:
            return "language server does not advertise " + detail;
        case K::InvalidWorkspacePath:
            return "invalid workspace path: " + detail;
        case K::UriOutsideWorkspace:
            return "language server returned a URI outside the workspace";
        case K::Cancelled:
            return "language server request was cancelled";
        case K::TimedOut:
            return "language server request timed out";
        case K::ProcessFailed:
            return "language server process failed: " + detail;
        case K::ProtocolFailed:
            return "language server protocol failed: " + detail;
        case K::OutputLimitExceeded:
            return "language server output exceeded the configured limit";
        case K::CoolingDown:
            return "language server is cooling down after repeated crashes";
        case K::Io:
            return "I/O error: " + detail;
    }
    return {};
}

std::string safe_error_message(const LanguageServiceError& error) {
    using K = LanguageServiceError::Kind;
    switch (error.kind) {
        case K::NotInstalled:
            return "language server is not installed";
        case K::ToolchainUnavailable:
            return "workspace Rust toolchain unavailable";
        case K::TimedOut:
            return "language server timed out";
        case K::ProcessFailed:
            return "language server process failed";
        case K::ProtocolFailed:
            return "language server protocol failed";
        case K::CoolingDown:
            return "language server is cooling down";
        default:
            return "language server unavailable";
    }
}

}  // namespace kesto::lsp
