#include "orvanel-llm-provider/provider_management_standin.h"

#include <utility>

namespace orvanel {

namespace {

using kesto::support::CancellationToken;
using kesto::support::unexpected;
using Kind = OrvanelProviderError::Kind;

constexpr std::string_view kLargeContextMark = "[1m]";

kesto::support::Unexpected<OrvanelProviderError> fail(const CancellationToken& token,
                                                      Kind otherwise) {
    return unexpected(provider_error(token.is_cancelled() ? Kind::Cancelled : otherwise));
}

class UnreachableOAuthClient final : public OrvanelOAuthClient {
  public:
    kesto::support::Expected<nlohmann::json, GatewayRequestError> send_gateway_request(
        const GatewayRequest&, const CancellationToken& token) override {
        return unexpected(GatewayRequestError{
            provider_error(token.is_cancelled() ? Kind::Cancelled : Kind::Transport), {}});
    }
    ProviderResult<std::string> validate_authorization_url(std::string_view) const override {
        return unexpected(provider_error(Kind::InvalidResponse));
    }
    ProviderResult<OrvanelSession> token_from_gateway(const nlohmann::json&) const override {
        return unexpected(provider_error(Kind::InvalidResponse));
    }
    ProviderResult<std::vector<GatewayAccount>> list_accounts(
        const OrvanelSession&, const CancellationToken& token) override {
        return fail(token, Kind::Transport);
    }
    ProviderResult<OrvanelSession> refreshed_session(const CredentialFileSet&,
                                                     const CancellationToken& token) override {
        return fail(token, Kind::Transport);
    }
};

class EmptyCredentialStore final : public OrvanelCredentialStore {
  public:
    ProviderResult<std::optional<OrvanelSession>> read(const CredentialFileSet&,
                                                       const CancellationToken& token) override {
        if (token.is_cancelled()) return fail(token, Kind::Cancelled);
        return std::optional<OrvanelSession>();
    }
    ProviderResult<void> write(const CredentialFileSet&, const OrvanelSession&,
                               const GatewayAccount&, const CancellationToken& token) override {
        return fail(token, Kind::CredentialStorage);
    }
    ProviderResult<bool> remove(const CredentialFileSet&, const CancellationToken& token) override {
        if (token.is_cancelled()) return fail(token, Kind::Cancelled);
        return false;
    }
};

class UnreachableGateway final : public OrvanelGateway {
  public:
    ModelProviderResult<std::unique_ptr<GatewayResponse>> send(
        const GatewayRequest&, std::string_view, bool, const CancellationToken& token) override {
        if (token.is_cancelled()) return unexpected(kesto::models::ModelError::cancelled());
        return unexpected(kesto::models::ModelError::transport(
            "the model gateway is not reachable from this build"));
    }
};

}  // namespace

std::string configured_id(const CatalogModel& model, OrvanelClientIdentity identity) {
    if (identity != OrvanelClientIdentity::VClaude) return model.id;
    std::string_view id = model.id;
    bool marked = false;
    while (id.ends_with(kLargeContextMark)) {
        id.remove_suffix(kLargeContextMark.size());
        marked = true;
    }
    if (!marked && model.name.find(kLargeContextMark) == std::string::npos) return model.id;
    return std::string(id) + std::string(kLargeContextMark);
}

StandInProviderManagement::StandInProviderManagement(std::filesystem::path credential_directory)
    : credential_directory_(std::move(credential_directory)),
      store_(std::make_unique<EmptyCredentialStore>()) {}

StandInProviderManagement::~StandInProviderManagement() = default;

std::filesystem::path StandInProviderManagement::credential_directory() const {
    return credential_directory_;
}

ProviderResult<std::shared_ptr<OrvanelOAuthClient>> StandInProviderManagement::new_oauth_client(
    OrvanelClientIdentity) {
    return std::shared_ptr<OrvanelOAuthClient>(std::make_shared<UnreachableOAuthClient>());
}

OrvanelCredentialStore& StandInProviderManagement::credential_store() {
    return *store_;
}

ProviderResult<std::shared_ptr<OrvanelGateway>> StandInProviderManagement::new_gateway(
    std::string_view, OrvanelClientIdentity, kesto::protocol::ModelAuthenticationMode,
    std::optional<std::string_view>) {
    return std::shared_ptr<OrvanelGateway>(std::make_shared<UnreachableGateway>());
}

}  // namespace orvanel
