// The read-only client side of a session: what the agent core does with a server's
// notifications and answers to its requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-language-service/client.h"
#include "kesto-language-service/health.h"
#include "kesto-language-service/log.h"

namespace kesto::lsp {

struct PublishDiagnosticsParams {
    std::string uri;
    std::vector<nlohmann::json> diagnostics;
    std::optional<std::int64_t> version;
};

// The session's diagnostics store as the handlers feed it; it guards itself.
class DiagnosticsSink {
  public:
    virtual ~DiagnosticsSink() = default;
    virtual void publish(PublishDiagnosticsParams params) = 0;
    // The raw parameters of a "$/progress" notification.
    virtual void progress(const nlohmann::json& params) = 0;
    // A text from a log, user or status message of the server.
    virtual void health_message(std::string_view text) = 0;
};

struct RouterContext {
    std::shared_ptr<HealthChannel> health;
    std::shared_ptr<DiagnosticsSink> diagnostics;  // may be absent when the editor switch is off
    bool editor = false;                           // diagnostics, progress and texts are recorded
    bool health_switch = false;                    // rust-analyzer's status drives the health
    LogSink log;
};

inline constexpr std::int64_t kReadOnlyRefusalCode = -32803;
inline constexpr const char* kReadOnlyRefusal = "Server-originated edits and commands are disabled";

std::unique_ptr<ServerMessageHandler> build_client_router(RouterContext context);

}  // namespace kesto::lsp
