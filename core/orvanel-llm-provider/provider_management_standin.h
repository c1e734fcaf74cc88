#pragma once

// The provider management service until the provider is built: nothing is stored, so there is
// no sign-in to read, refresh or remove, storing one fails, and every gateway call fails as
// unreachable (`transport`). A fired token gives `cancelled` first, as the real calls do.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "orvanel-llm-provider/provider_management.h"

namespace orvanel {

class StandInProviderManagement final : public OrvanelProviderManagement {
  public:
    explicit StandInProviderManagement(std::filesystem::path credential_directory);
    ~StandInProviderManagement() override;

    std::filesystem::path credential_directory() const override;
    ProviderResult<std::shared_ptr<OrvanelOAuthClient>> new_oauth_client(
        OrvanelClientIdentity identity) override;
    OrvanelCredentialStore& credential_store() override;
    ProviderResult<std::shared_ptr<OrvanelGateway>> new_gateway(
        std::string_view provider_id, OrvanelClientIdentity identity,
        kesto::protocol::ModelAuthenticationMode mode,
        std::optional<std::string_view> api_key) override;

  private:
    std::filesystem::path credential_directory_;
    std::unique_ptr<OrvanelCredentialStore> store_;
};

}  // namespace orvanel
