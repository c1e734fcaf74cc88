#include "kesto-language-service/router.h"

#include <array>
#include <tuple>
#include <utility>

#include "kesto-protocol/record_reading.h"

namespace kesto::lsp {
namespace {

struct ConfigurationParams {
    std::vector<nlohmann::json> items;
};

struct WorkDoneProgressCreateParams {
    nlohmann::json token;
};

struct MessageParams {
    std::int64_t type = 0;
    std::string message;
};

enum class RustHealth { Ok, Warning, Error };

struct RustServerStatus {
    RustHealth health = RustHealth::Ok;
    bool quiescent = false;
    std::optional<std::string> message;
};

}  // namespace
}  // namespace kesto::lsp

namespace kesto::protocol::read {

using kesto::lsp::ConfigurationParams;
using kesto::lsp::MessageParams;
using kesto::lsp::PublishDiagnosticsParams;
using kesto::lsp::RustHealth;
using kesto::lsp::RustServerStatus;
using kesto::lsp::WorkDoneProgressCreateParams;

template <>
struct RecordTraits<ConfigurationParams> {
    static constexpr std::string_view name = "ConfigurationParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("items", &ConfigurationParams::items)};
};

template <>
struct RecordTraits<WorkDoneProgressCreateParams> {
    static constexpr std::string_view name = "WorkDoneProgressCreateParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("token", &WorkDoneProgressCreateParams::token)};
};

template <>
struct RecordTraits<MessageParams> {
    static constexpr std::string_view name = "MessageParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("type", &MessageParams::type), field("message", &MessageParams::message)};
};

template <>
struct RecordTraits<PublishDiagnosticsParams> {
    static constexpr std::string_view name = "PublishDiagnosticsParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields =
        std::tuple{field("uri", &PublishDiagnosticsParams::uri),
                   field("diagnostics", &PublishDiagnosticsParams::diagnostics),
                   field("version", &PublishDiagnosticsParams::version)};
};

template <>
struct EnumTraits<RustHealth> {
    static constexpr std::array<std::string_view, 3> names = {"ok", "warning", "error"};
};

template <>
struct RecordTraits<RustServerStatus> {
    static constexpr std::string_view name = "RustServerStatus";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{field("health", &RustServerStatus::health),
                                              field("quiescent", &RustServerStatus::quiescent),
                                              field("message", &RustServerStatus::message)};
};

}  // namespace kesto::protocol::read

namespace kesto::lsp {
namespace {

template <class T>
protocol::read::ReadResult<T> read_params(nlohmann::json params) {
    return protocol::read::from_json_value<T>(std::move(params));
}

ServerRequestAnswer invalid_params(const support::JsonReadError& error) {
    return ServerRequestAnswer::failed(-32602,
                                       "Failed to deserialize parameters: " + error.message);
}

class ClientRouter final : public ServerMessageHandler {
  public:
    explicit ClientRouter(RouterContext context) : c_(std::move(context)) {}

    ServerRequestAnswer on_request(const std::string& method, nlohmann::json params) override {
        if (method == "workspace/configuration") {
            auto read = read_params<ConfigurationParams>(std::move(params));
            if (!read) return invalid_params(read.error());
            return ServerRequestAnswer::ok(
                nlohmann::json(std::vector<nlohmann::json>(read->items.size(), nullptr)));
        }
        if (method == "window/workDoneProgress/create") {
            auto read = read_params<WorkDoneProgressCreateParams>(std::move(params));
            if (!read) return invalid_params(read.error());
            return ServerRequestAnswer::ok(nullptr);
        }
        log_event(c_.log, LogLevel::Warn, kSessionLogTarget,
                  "rejected language-server request at read-only boundary", {{"method", method}});
        return ServerRequestAnswer::failed(kReadOnlyRefusalCode, kReadOnlyRefusal);
    }

    support::Expected<void, ClientError> on_notification(const std::string& method,
                                                         nlohmann::json params) override {
        if (method == "textDocument/publishDiagnostics") {
            auto read = read_params<PublishDiagnosticsParams>(std::move(params));
            if (!read) return handler_failed();
            if (recording()) c_.diagnostics->publish(std::move(*read));
            return {};
        }
        if (method == "window/logMessage" || method == "window/showMessage") {
            auto read = read_params<MessageParams>(std::move(params));
            if (!read) return handler_failed();
            if (recording()) c_.diagnostics->health_message(read->message);
            const bool shown = method == "window/showMessage";
            if (shown && c_.health_switch) {
                if (const auto reason = health::project_failure_reason(read->message)) {
                    c_.health->publish({ServerState::Failed, *reason, true});
                }
            }
            log_event(c_.log, LogLevel::Debug, kSessionLogTarget,
                      shown ? "language server emitted a redacted user message"
                            : "language server emitted a redacted log message",
                      {{"message_bytes", std::uint64_t{read->message.size()}}});
            return {};
        }
        if (method == "$/progress" && c_.editor) {
            if (recording()) c_.diagnostics->progress(params);
            return {};
        }
        if (method == "experimental/serverStatus" && c_.health_switch) {
            update_health(std::move(params));
            return {};
        }
        log_event(c_.log, LogLevel::Debug, kSessionLogTarget,
                  "ignored language-server notification", {{"method", method}});
        return {};
    }

  private:
    bool recording() const { return c_.editor && c_.diagnostics; }

    static support::Expected<void, ClientError> handler_failed() {
        // The reader's text may quote the server's values: it stays out of the error.
        return support::unexpected(
            ClientError{ClientError::Kind::Handler, {}, "unreadable notification", 0, {}});
    }

    void update_health(nlohmann::json params) {
        if (recording() && params.is_object()) {
            const auto message = params.find("message");
            if (message != params.end() && message->is_string()) {
                c_.diagnostics->health_message(message->get_ref<const std::string&>());
            }
        }
        // The status may also come as the array [health, quiescent, message].
        if (params.is_array()) {
            params = params.size() == 3 ? nlohmann::json{{"health", params[0]},
                                                         {"quiescent", params[1]},
                                                         {"message", params[2]}}
                                        : nlohmann::json();
        }
        auto status = read_params<RustServerStatus>(std::move(params));
        if (!status) {
            c_.health->publish(
                {ServerState::Degraded, "invalid language server health status", false});
            return;
        }
        std::optional<std::string_view> reason;
        if (status->message) reason = health::project_failure_reason(*status->message);
        ServerHealth next;
        switch (status->health) {
            case RustHealth::Ok:
                next = status->quiescent ? ServerHealth{ServerState::Ready, std::nullopt, true}
                                         : ServerHealth{ServerState::Starting,
                                                        "language server project loading", false};
                break;
            case RustHealth::Warning:
                next = {ServerState::Degraded,
                        reason.value_or("language server project model incomplete"),
                        status->quiescent};
                break;
            case RustHealth::Error:
                next = {ServerState::Failed,
                        reason.value_or("language server project loading failed"),
                        status->quiescent};
                break;
        }
        c_.health->publish(next);
    }

    RouterContext c_;
};

}  // namespace

std::unique_ptr<ServerMessageHandler> build_client_router(RouterContext context) {
    return std::make_unique<ClientRouter>(std::move(context));
}

}  // namespace kesto::lsp
