#include "orvanel-llm-provider/provider_factory.h"

#include <utility>

#include "kesto-protocol/run.h"
#include "orvanel-llm-provider/gateway_providers.h"

namespace orvanel {

namespace {

using kesto::models::ModelError;
using kesto::support::unexpected;

}  // namespace

OrvanelModelProviderFactory::OrvanelModelProviderFactory(
    std::filesystem::path credential_directory, std::string gateway_endpoint,
    std::shared_ptr<const kesto::models::ModelProviderFactory> fallback, service::WallClock clock)
    : credential_directory_(std::move(credential_directory)),
      gateway_endpoint_(std::move(gateway_endpoint)),
      fallback_(std::move(fallback)),
      clock_(std::move(clock)) {}

kesto::support::Expected<std::shared_ptr<kesto::models::ModelProvider>, ModelError>
OrvanelModelProviderFactory::create(const kesto::protocol::ModelSelection& selection) const {
    // The selection's endpoint only designates the provider; requests go to the gateway.
    if (!kesto::protocol::is_gateway_endpoint(selection.endpoint)) {
        return fallback_->create(selection);
    }
    const auto identity = kesto::protocol::orvanel_client_identity(selection.api_type);
    if (!identity) {
        return unexpected(ModelError::invalid_configuration(
            "Orvanel provider does not support OpenAI Chat Completions"));
    }
    auto gateway = OrvanelGateway::create(
        gateway_endpoint_, credential_directory_, selection.provider_id, *identity,
        selection.authentication_mode == kesto::protocol::ModelAuthenticationMode::OAuth, clock_);
    if (!gateway) return unexpected(providers::model_error(gateway.error()));
    if (*identity == GatewayIdentity::VCodex) {
        return std::shared_ptr<kesto::models::ModelProvider>(
            std::make_shared<VCodexProvider>(std::move(gateway).value()));
    }
    return std::shared_ptr<kesto::models::ModelProvider>(
        std::make_shared<VClaudeProvider>(std::move(gateway).value()));
}

}  // namespace orvanel
