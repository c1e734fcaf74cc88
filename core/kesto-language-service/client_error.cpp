#include "kesto-language-service/client_error.h"

#include <string>

namespace kesto::lsp {

const char* io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::InvalidData:
            return "InvalidData";
        case IoKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoKind::BrokenPipe:
            return "BrokenPipe";
        case IoKind::Other:
            break;
    }
    return "Other";
}

std::string safe_lsp_error(const ClientError& error) {
    switch (error.kind) {
        case ClientError::Kind::Io:
            return std::string("I/O kind ") + io_kind_name(error.io_kind);
        case ClientError::Kind::Protocol:
            return "protocol violation";
        case ClientError::Kind::ServiceStopped:
            return "service stopped";
        case ClientError::Kind::Server:
            return "server response code " + std::to_string(error.code);
        case ClientError::Kind::Decode:
            return "invalid server response";
        case ClientError::Kind::Handler:
            return "unsupported server message";
    }
    return "language-server client failed";
}

LanguageServiceError map_lsp_error(const ClientError& error, std::string_view) {
    if (error.kind == ClientError::Kind::Server && error.code == -32601) {
        return {LanguageServiceError::Kind::CapabilityUnavailable, "requestedMethod"};
    }
    return {LanguageServiceError::Kind::ProtocolFailed, safe_lsp_error(error)};
}

}  // namespace kesto::lsp
