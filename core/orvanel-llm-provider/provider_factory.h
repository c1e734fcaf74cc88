#pragma once

// The model provider factory of the agent core: a selection for the maker's public model
// endpoint gets a gateway provider with the client identity of its API type; every other
// selection goes unchanged to the general factory.

#include <filesystem>
#include <memory>
#include <string>

#include "kesto-models/provider_factory.h"
#include "orvanel-llm-provider/session_refresh.h"

namespace orvanel {

class OrvanelModelProviderFactory final : public kesto::models::ModelProviderFactory {
  public:
    OrvanelModelProviderFactory(std::filesystem::path credential_directory,
                                std::string gateway_endpoint,
                                std::shared_ptr<const kesto::models::ModelProviderFactory> fallback,
                                service::WallClock clock = now_ms);

    kesto::support::Expected<std::shared_ptr<kesto::models::ModelProvider>,
                             kesto::models::ModelError>
    create(const kesto::protocol::ModelSelection& selection) const override;

  private:
    std::filesystem::path credential_directory_;
    std::string gateway_endpoint_;
    std::shared_ptr<const kesto::models::ModelProviderFactory> fallback_;
    service::WallClock clock_;
};

}  // namespace orvanel
