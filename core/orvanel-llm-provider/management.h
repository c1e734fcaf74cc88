#pragma once

// The provider management services over the real gateway, Secret Service store and clocks: one
// per agent process, made at start-up with the credential directory and the gateway endpoint.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-support/clock.h"
#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/provider_management.h"
#include "orvanel-llm-provider/session_refresh.h"

namespace orvanel {

class OrvanelManagementState final : public OrvanelProviderManagement {
  public:
    // `clock` dates sessions; `monotonic` measures how long a sign-in attempt may be polled.
    OrvanelManagementState(
        std::filesystem::path credential_directory, std::string gateway_endpoint,
        service::WallClock clock = orvanel::now_ms,
        std::shared_ptr<const kesto::support::Clock> monotonic = kesto::support::steady_clock());
    ~OrvanelManagementState() override;

    std::filesystem::path credential_directory() const override;
    ProviderResult<std::shared_ptr<SignInService>> new_oauth_client(
        OrvanelClientIdentity identity) override;
    SessionStoreService& credential_store() override;
    ProviderResult<std::shared_ptr<CatalogGatewayService>> new_gateway(
        std::string_view provider_id, OrvanelClientIdentity identity,
        kesto::protocol::ModelAuthenticationMode mode,
        std::optional<std::string_view> api_key) override;
    std::int64_t now_ms() const override { return clock_(); }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return monotonic_->now();
    }

    const std::string& gateway_endpoint() const { return gateway_endpoint_; }

  private:
    std::filesystem::path credential_directory_;
    std::string gateway_endpoint_;
    service::WallClock clock_;
    std::shared_ptr<const kesto::support::Clock> monotonic_;
    std::unique_ptr<SessionStoreService> store_;
};

}  // namespace orvanel
