#include "kesto-language-service/status.h"

namespace kesto::lsp {

using State = contract::KAPSemanticServerState;

namespace {

State state_of(ServerState state) {
    switch (state) {
        case ServerState::Missing:
            return State::missing;
        case ServerState::Available:
            return State::available;
        case ServerState::Starting:
            return State::starting;
        case ServerState::Connected:
            return State::connected;
        case ServerState::Ready:
            return State::ready;
        case ServerState::Degraded:
            return State::degraded;
        case ServerState::Failed:
            return State::failed;
        case ServerState::Disabled:
            break;
    }
    return State::disabled;
}

SemanticServerStatus base(const ServerProfile& profile) {
    SemanticServerStatus status;
    status.serverId = std::string(server_id_name(profile.server));
    status.managedInstallSupported = profile.managed_install_supported;
    return status;
}

}  // namespace

SemanticServerStatus session_status(const ServerProfile& profile, const ServerSession& session) {
    auto status = base(profile);
    if (!session.alive()) {
        status.state = State::failed;
        status.message = "language server process failed";
    } else {
        const auto health = session.health().current();
        status.state = state_of(health.state);
        if (health.message) status.message = std::string(*health.message);
    }
    status.source = std::string(server_source_name(session.source()));
    status.version = session.version();
    const auto& c = session.semantic_capabilities();
    status.capabilities = {c.definition,       c.references, c.implementations,  c.call_hierarchy,
                           c.document_symbols, c.hover,      c.workspace_symbols};
    status.safeProfile = !session.trusted();
    return status;
}

std::variant<SemanticServerStatus, LanguageServiceError> prepare_error_status(
    const ServerProfile& profile, const ServerConfiguration& configuration,
    LanguageServiceError error) {
    using K = LanguageServiceError::Kind;
    auto status = base(profile);
    switch (error.kind) {
        case K::ToolchainUnavailable:
        case K::TimedOut:
        case K::ProcessFailed:
        case K::ProtocolFailed:
        case K::CoolingDown:
            status.state = State::failed;
            status.message = safe_error_message(error);
            break;
        case K::NotInstalled:
            status.state = State::missing;
            status.message = "language server is not installed";
            break;
        case K::Disabled:
            status.state = State::disabled;
            status.message = "disabled by user";
            break;
        default:
            return error;
    }
    status.version = configuration.managed_version;
    status.safeProfile = !profile.trusted;
    return status;
}

}  // namespace kesto::lsp
