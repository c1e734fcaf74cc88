#include "kesto-agent/app.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "kesto-agent/diagnostics_pump.h"
#include "kesto-agent/frame_reader.h"
#include "kesto-agent/host_services.h"
#include "kesto-agent/host_watchdog.h"
#include "kesto-agent/inbound_input.h"
#include "kesto-agent/llm_log.h"
#include "kesto-agent/logging.h"
#include "kesto-agent/server/request_runner.h"
#include "kesto-agent/server/server.h"
#include "kesto-agent/transport.h"
#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-models/provider_factory.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-session-store/repository.h"
#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"
#include "kesto-workspace/local_workspace_factory.h"
#include "orvanel-llm-provider/management.h"
#include "orvanel-llm-provider/provider_factory.h"

namespace kesto::agent::app {

namespace {

constexpr std::string_view kTarget = "kesto_agent::app";

// Keeps the pump's delivery cursors and lends them to the core runtime on every collection.
class RuntimeDiagnostics final : public lsp::EditorDiagnosticsSource {
  public:
    explicit RuntimeDiagnostics(std::shared_ptr<core::CoreRuntime> runtime)
        : runtime_(std::move(runtime)) {}
    std::vector<contract::KAPEditorDiagnosticsEvent> take_editor_diagnostic_events() override {
        return runtime_->editor_diagnostic_events(cursors_);
    }

  private:
    std::shared_ptr<core::CoreRuntime> runtime_;
    core::EditorDiagnosticsCursors cursors_;
};

// Structured fields of a dynamic count, through the logger's fixed field lists.
template <std::size_t... I>
void emit_fields(logging::Level level, std::string_view target, std::string_view message,
                 const std::vector<logging::Field>& fields, std::index_sequence<I...>) {
    logging::event(level, target, message, {fields[I]...});
}

template <std::size_t N = 0>
void emit_event(logging::Level level, std::string_view target, std::string_view message,
                const std::vector<logging::Field>& fields) {
    constexpr std::size_t kMostFields = 12;
    if constexpr (N < kMostFields) {
        if (fields.size() > N) return emit_event<N + 1>(level, target, message, fields);
    }
    emit_fields(level, target, message, fields, std::make_index_sequence<N>());
}

// The named fields of a library's event, whatever alternatives its values take. The names stay
// the event's own, so the result lives no longer than the event.
template <class LibraryField>
std::vector<logging::Field> logger_fields(const std::vector<LibraryField>& event_fields) {
    std::vector<logging::Field> fields;
    fields.reserve(event_fields.size());
    for (const auto& field : event_fields) {
        std::visit(
            [&](const auto& value) {
                fields.push_back({field.name, logging::FieldValue(value)});
            },
            field.value);
    }
    return fields;
}

// The session store's events, through the process's logger.
void log_store_event(const store::StoreLogEvent& event) {
    const auto level =
        event.level == store::StoreLogLevel::Warn ? logging::Level::Warn : logging::Level::Info;
    emit_event(level, event.target, event.message, logger_fields(event.fields));
}

// The core runtime's events, through the process's logger.
void log_core_event(const core::LogEvent& event) {
    const auto level = event.level == core::LogLevel::Error  ? logging::Level::Error
                       : event.level == core::LogLevel::Warn ? logging::Level::Warn
                                                             : logging::Level::Info;
    emit_event(level, event.target, event.message, logger_fields(event.fields));
}

// The events of the workspaces and of their language servers, every field passed on: the language
// service names its failures only in fields.
void log_language_service_event(const lsp::LogEvent& event) {
    const auto level = event.level == lsp::LogLevel::Warn   ? logging::Level::Warn
                       : event.level == lsp::LogLevel::Info ? logging::Level::Info
                                                            : logging::Level::Debug;
    emit_event(level, event.target, event.message, logger_fields(event.fields));
}

// The runs' model calls, into the per-session model-call log.
class RuntimeLlmLog final : public core::LlmLogSink {
  public:
    explicit RuntimeLlmLog(std::shared_ptr<agent::LlmLogSink> log) : log_(std::move(log)) {}
    bool enabled() const override { return log_->enabled(); }
    support::Expected<void, std::string> write(core::LlmLogRecord record) override {
        if (record.type == core::LlmLogRecord::Type::Request) {
            return log_->record(
                LlmLogRequest{std::move(record.trace), record.payload.value_or(nlohmann::json())});
        }
        return log_->record(LlmLogResponse{std::move(record.trace), record.status.value_or("ok"),
                                           std::move(record.payload), std::move(record.error)});
    }

  private:
    std::shared_ptr<agent::LlmLogSink> log_;
};

protocol::RpcMessage parse_error() {
    return protocol::rpc::protocol_error_response("unknown", -32700, "Parse error", std::nullopt);
}

struct Loop {
    FrameReader& reader;
    InboundInput* input;  // null when no other thread can watch the input
    OutboundTransport& transport;
    server::ServerState& state;
    const HostServices& host_services;
    server::RequestRunner& requests;

    void send(protocol::RpcMessage message) const {
        // A failed transport ends the loop through its interrupt; nothing to do here.
        (void)transport.send(std::move(message), false);
    }

    // Runs until input ends, `exit`, an interrupt, or an invalid negotiated limit (the error).
    support::Expected<void, std::string> run() {
        for (;;) {
            const std::size_t limit = state.frame_limit();
            auto outcome = input != nullptr ? input->read_frame(limit) : reader.read_frame(limit);
            if (!outcome) {
                const InboundFrameError& error = outcome.error();
                send(parse_error());
                if (error.kind == InboundFrameError::Kind::ReadFailed) {
                    logging::warn(kTarget, "protocol frame rejected",
                                  {{"category", "protocol"},
                                   {"error", error.display()},
                                   {"os_error", support::errno_text(error.error_number)}});
                    // A read error would only repeat: the input is over, as at its end.
                    return {};
                }
                logging::warn(kTarget, "protocol frame rejected",
                              {{"category", "protocol"}, {"error", error.display()}});
                continue;
            }
            if (!std::holds_alternative<std::string>(*outcome)) return {};
            std::string& frame = std::get<std::string>(*outcome);
            if (!support::is_valid_utf8(frame)) {
                logging::warn(kTarget, "protocol frame was not UTF-8", {{"category", "protocol"}});
                send(parse_error());
                continue;
            }
            auto message = protocol::RpcMessage::decode(frame, state.frame_limit());
            if (!message) {
                logging::warn(kTarget, "protocol message rejected",
                              {{"category", "protocol"}, {"error", message.error().display()}});
                send(parse_error());
                continue;
            }
            auto& value = message->value;
            if (auto* request = std::get_if<protocol::RpcRequest>(&value)) {
                auto result = handle_request(std::move(*request));
                if (!result) return result;
            } else if (auto* notification = std::get_if<protocol::RpcNotification>(&value)) {
                if (notification->method == "exit") return {};
                handle_notification(std::move(*notification));
            }
            if (auto* response = std::get_if<protocol::RpcResponse>(&value)) {
                host_services.complete_response(std::move(*response));
            }
        }
    }

    void handle_notification(protocol::RpcNotification notification) {
        if (notification.method == "initialized") {
            if (auto refused = server::lifecycle::accept_initialized(state)) {
                requests.cancel_all();
                logging::warn(
                    kTarget, "initialized notification rejected in invalid lifecycle state",
                    {{"category", "protocol"}, {"state", protocol::read::enum_name(*refused)}});
            }
            return;
        }
        if (notification.method == "$/cancelRequest") {
            auto params = protocol::read::from_json_value<protocol::CancelRequestParams>(
                std::move(notification.params));
            if (!params) {
                logging::debug(kTarget, "ignored invalid cancellation notification",
                               {{"category", "rpc"}, {"error", params.error().display()}});
                return;
            }
            requests.cancel(params->id);
            return;
        }
        logging::debug(kTarget, "ignored unknown notification",
                       {{"category", "rpc"}, {"method", notification.method}});
    }

    support::Expected<void, std::string> handle_request(protocol::RpcRequest request) {
        log_request_received(request);
        if (request.method == "shutdown" || request.method == "workspace/close")
            requests.cancel_all();

        bool initialize = request.method == "initialize";
        // A request run in line is answered before this returns.
        requests.handle(std::move(request));
        if (initialize) {
            // The answer to initialize travels under the previous limits.
            if (!transport.set_frame_limit(state.frame_limit())) {
                return support::unexpected(
                    std::string("negotiated outbound frame limit is invalid"));
            }
        }
        return {};
    }
};

}  // namespace

support::Expected<void, std::string> run(const Io& io) {
    auto store = open_session_store(io.environment);
    if (!store) return support::unexpected(std::move(store).error());
    auto credentials = provider_credential_directory(io.environment);
    if (!credentials) return support::unexpected(std::move(credentials).error());

    logging::LoggingOptions log_options;
    log_options.filter = logging::log_level_filter(io.environment);
    auto log_guards =
        logging::install_core_logging(logging::core_log_directory(io.environment), log_options);
    logging::info("kesto_agent::logging", "core observability initialized",
                  {{"category", "lifecycle"}, {"llm_logging", true}});
    logging::info(kTarget, "kesto-agent starting",
                  {{"category", "lifecycle"},
                   {"process_id", static_cast<std::uint32_t>(::getpid())},
                   {"parent_process_id", static_cast<std::int32_t>(::getppid())}});

    auto watchdog = HostWatchdog::start(io.environment);
    if (!watchdog) return support::unexpected(std::move(watchdog).error());

    // Wakes the frame loop's wait for input.
    auto interrupt = support::EventFd::create();
    if (!interrupt) return support::unexpected(support::errno_text(interrupt.error()));
    auto [transport, writer] = OutboundTransport::create();
    auto stdout_writer =
        StdoutWriterTask::start(std::move(writer), std::make_unique<DescriptorSink>(io.output));

    // Transport failure and host loss both end the wait for input.
    auto on_failure = transport.on_failure([&interrupt] { interrupt->signal(); });
    support::CancellationRegistration on_host_loss;
    if (*watchdog) on_host_loss = interrupt->wake_on((*watchdog)->host_loss().token());

    auto sessions = std::make_shared<store::JsonlSessionRepository>(store->root, log_store_event);
    auto llm_log = SessionLlmLog::create(
        [sessions](const std::string& workspace_id, const std::string& session_id)
            -> support::Expected<std::filesystem::path, std::string> {
            auto path = sessions->session_directory_path(workspace_id, session_id);
            if (!path) return support::unexpected(path.error().message());
            return std::move(*path);
        });
    core::RuntimeServices runtime_services;
    runtime_services.llm_log = std::make_shared<RuntimeLlmLog>(std::move(llm_log));
    // Runs with the maker's endpoint get gateway providers; every other selection the general
    // factory's.
    runtime_services.provider_factory = std::make_shared<orvanel::OrvanelModelProviderFactory>(
        *credentials, io.gateway_endpoint, std::make_shared<models::DefaultModelProviderFactory>());
    runtime_services.session_repository = sessions;
    runtime_services.log = log_core_event;
    server::ServerServices services;
    services.runtime = core::AgentRuntime::create(std::move(runtime_services));
    services.provider_management =
        std::make_shared<orvanel::OrvanelManagementState>(*credentials, io.gateway_endpoint);
    services.workspace_backends =
        std::make_shared<workspace::LocalWorkspaceBackendFactory>(log_language_service_event);
    auto state = std::make_shared<server::ServerState>(std::move(services));
    auto host_services = std::make_shared<HostServices>(transport);
    // This thread delivers the answers to the host requests, so it must never wait for one.
    host_services->bind_frame_loop_thread();
    auto requests = std::make_unique<server::RequestRunner>(
        state, std::make_shared<server::TransportEventSink>(transport), host_services, transport);
    auto pump = DiagnosticsPump::start(state, std::make_shared<RuntimeDiagnostics>(state->runtime),
                                       transport);
    FrameReader reader(io.input, interrupt->fd());
    const auto input = InboundInput::create(reader, io.input, interrupt->fd());
    requests->watch_input(input.get());

    Loop loop{reader, input.get(), transport, *state, *host_services, *requests};
    auto loop_result = loop.run();
    if (input) input->stop();
    if (!loop_result) {
        requests->cancel_all();
        pump.abort();
        // Its threads go before the input they watch.
        requests.reset();
        return loop_result;
    }

    // Stop sequence: cancel, shut down, release every producer handle, then drain what is queued.
    requests->cancel_all();
    pump.abort();
    server::lifecycle::begin_shutdown(*state);
    requests.reset();
    host_services.reset();
    state.reset();
    on_failure.reset();
    { OutboundTransport released = std::move(transport); }
    auto drained = stdout_writer.drain();
    // After host loss this does not return: the watchdog ends the process.
    if (*watchdog) std::move(**watchdog).shutdown();
    if (!drained) return support::unexpected(std::move(drained).error());

    logging::info(
        kTarget, "kesto-agent stopped cleanly",
        {{"category", "lifecycle"}, {"process_id", static_cast<std::uint32_t>(::getpid())}});
    return {};
}

}  // namespace kesto::agent::app
