// Errors of the language-server client framework, and how the language service reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kesto-language-service/language_service_error.h"

namespace kesto::lsp {

// The kinds of I/O failure the framework tells apart; their names appear in safe messages.
enum class IoKind { InvalidData, UnexpectedEof, BrokenPipe, Other };

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;
};

inline constexpr const char* kFrameLimitMessage =
    "language-server frame exceeded limits or was malformed";

// A failure of the framework: of the protocol loop, or of one request.
struct ClientError {
    enum class Kind {
        Io,              // reading or writing the server's pipes, or the frame guard
        Protocol,        // a frame or message that breaks the base protocol
        ServiceStopped,  // the protocol loop has ended or dropped the request
        Server,          // the server answered with an error object
        Decode,          // the answer does not have the shape of the method's result
        Handler,         // a server message the client handlers could not read
    };
    Kind kind = Kind::Io;
    IoKind io_kind = IoKind::Other;
    // Our own text; for Server, the server's message (never shown by safe_lsp_error).
    std::string message;
    std::int64_t code = 0;  // Server only
    std::optional<nlohmann::json> data;

    static ClientError io(IoError error) {
        return {Kind::Io, error.kind, std::move(error.message), 0, std::nullopt};
    }
    static ClientError service_stopped() { return {Kind::ServiceStopped, {}, {}, 0, {}}; }
};

// "InvalidData", "UnexpectedEof", "BrokenPipe", "Other".
const char* io_kind_name(IoKind kind);

// A message that never carries text received from the server.
std::string safe_lsp_error(const ClientError& error);

// The language-service error a failed request is reported as: -32601 is an unadvertised
// method, everything else a protocol failure with the safe message.
LanguageServiceError map_lsp_error(const ClientError& error, std::string_view method);

}  // namespace kesto::lsp
