#include "orvanel-llm-provider/management.h"

#include <utility>

#include "orvanel-llm-provider/gateway.h"
#include "orvanel-llm-provider/oauth_client.h"

namespace orvanel {

namespace {

using kesto::models::ModelError;
using kesto::models::SecretString;
using kesto::support::CancellationToken;
using kesto::support::unexpected;
using Kind = OrvanelError::Kind;

class GatewaySignIn final : public SignInService {
  public:
    GatewaySignIn(OrvanelOAuthClient client, service::WallClock clock)
        : client_(std::move(client)), clock_(std::move(clock)) {}

    kesto::support::Expected<nlohmann::json, GatewayRequestError> send_gateway_request(
        const GatewayRequest& request, const CancellationToken& token) override {
        const auto headers = [&]() -> ProviderResult<HeaderMap> {
            if (request.signed_in != nullptr) {
                return oauth::authenticated_headers(client_.identity_strings(),
                                                    request.signed_in->access_token,
                                                    request.signed_in->domain);
            }
            return auth::oauth_client_headers(client_.identity_strings(),
                                              request.gateway_domain ? &client_.host() : nullptr);
        }();
        if (!headers) return unexpected(GatewayRequestError{headers.error(), std::nullopt});
        auto data = oauth::send_gateway_request(client_, request.method, request.path, *headers,
                                                request.body ? &*request.body : nullptr, token);
        if (!data) {
            return unexpected(
                GatewayRequestError{provider_error(data.error().kind), data.error().code});
        }
        return std::move(data).value();
    }

    ProviderResult<std::string> validate_authorization_url(std::string_view url) const override {
        return oauth::validate_authorization_url(url, client_.host(), client_.loopback(),
                                                 client_.identity_strings().plugin_version);
    }

    ProviderResult<OrvanelSession> token_from_gateway(const nlohmann::json& data) const override {
        auto token = oauth::token_from_gateway(data, nullptr, clock_());
        if (!token) return unexpected(std::move(token).error());
        OrvanelSession session;
        session.access_token = std::move(token->access_token);
        session.refresh_token = std::move(token->refresh_token);
        session.expires_at_ms = token->expires_at_ms;
        session.refresh_expires_at_ms = token->refresh_expires_at_ms;
        session.domain = std::move(token->domain);
        return session;
    }

    ProviderResult<std::vector<GatewayAccount>> list_accounts(
        const OrvanelSession& session, const CancellationToken& token) override {
        return oauth::list_accounts(client_, session.access_token, session.domain, token);
    }

    ProviderResult<OrvanelSession> refreshed_session(const CredentialFileSet& files,
                                                     const CancellationToken& token) override {
        return service::refreshed_session(client_, OrvanelCredentialStore::from_files(files),
                                          std::nullopt, false, token, clock_);
    }

  private:
    OrvanelOAuthClient client_;
    service::WallClock clock_;
};

class SecretServiceSessions final : public SessionStoreService {
  public:
    ProviderResult<std::optional<OrvanelSession>> read(const CredentialFileSet& files,
                                                       const CancellationToken& token) override {
        auto loaded =
            store::load_session_blocking(OrvanelCredentialStore::from_files(files), token);
        if (!loaded) return unexpected(std::move(loaded).error());
        loaded->lock.release();
        return std::move(loaded->session);
    }

    ProviderResult<void> write(const CredentialFileSet& files, const OrvanelSession& session,
                               const GatewayAccount& account,
                               const CancellationToken& token) override {
        const auto store = OrvanelCredentialStore::from_files(files);
        auto lock = store::lock_credentials(store, token);
        if (!lock) return unexpected(std::move(lock).error());
        OrvanelSession signed_in = session;
        signed_in.uid = account.uid;
        signed_in.enterprise_id = account.enterprise_id;
        return store::write_session_blocking(store, std::move(lock).value(), signed_in);
    }

    ProviderResult<bool> remove(const CredentialFileSet& files,
                                const CancellationToken& token) override {
        const auto store = OrvanelCredentialStore::from_files(files);
        auto lock = store::lock_credentials(store, token);
        if (!lock) return unexpected(std::move(lock).error());
        return store.remove();  // the lock is released when it goes
    }
};

class BodyReadAnswer final : public CatalogResponse {
  public:
    explicit BodyReadAnswer(HttpAnswer answer) : answer_(std::move(answer)) {}

    int status() const override { return answer_.head.status; }
    ModelProviderResult<std::string> read_body(std::size_t limit,
                                               const CancellationToken& token) override {
        if (token.is_cancelled()) return unexpected(ModelError::cancelled());
        if (answer_.body.size() > limit) {
            return unexpected(
                ModelError::transport("provider model catalog exceeded the supported limit"));
        }
        return std::move(answer_.body);
    }

  private:
    HttpAnswer answer_;
};

// One catalog request's gateway: the key it was built with, and the access token of its last
// send, named as rejected when the send is repeated after a 401.
class CatalogGateway final : public CatalogGatewayService {
  public:
    CatalogGateway(std::shared_ptr<const OrvanelGateway> gateway, std::optional<SecretString> key)
        : gateway_(std::move(gateway)), key_(std::move(key)) {}

    ModelProviderResult<std::unique_ptr<CatalogResponse>> send(
        const GatewayRequest& request, std::string_view request_id, bool refreshed_session,
        const CancellationToken& token) override {
        auto credential =
            refreshed_session && last_access_token_
                ? providers::authorized_session(*gateway_, nullptr, last_access_token_->expose(),
                                                true, token)
                : providers::authorized_session(*gateway_, key_ ? &*key_ : nullptr, std::nullopt,
                                                refreshed_session, token);
        if (!credential) return unexpected(std::move(credential).error());
        if (const auto* session = std::get_if<OrvanelSession>(&credential->value)) {
            last_access_token_.emplace(std::string(session->access_token));
        }
        auto answer =
            providers::send_gateway_model_request(*gateway_, request.path, request_id, *credential,
                                                  false, kGatewayEnvelopeBodyLimit, token);
        if (!answer) return unexpected(std::move(answer).error());
        return std::unique_ptr<CatalogResponse>(
            std::make_unique<BodyReadAnswer>(std::move(answer).value()));
    }

  private:
    std::shared_ptr<const OrvanelGateway> gateway_;
    std::optional<SecretString> key_;
    std::optional<SecretString> last_access_token_;
};

}  // namespace

OrvanelManagementState::OrvanelManagementState(
    std::filesystem::path credential_directory, std::string gateway_endpoint,
    service::WallClock clock, std::shared_ptr<const kesto::support::Clock> monotonic)
    : credential_directory_(std::move(credential_directory)),
      gateway_endpoint_(std::move(gateway_endpoint)),
      clock_(std::move(clock)),
      monotonic_(std::move(monotonic)),
      store_(std::make_unique<SecretServiceSessions>()) {}

OrvanelManagementState::~OrvanelManagementState() = default;

std::filesystem::path OrvanelManagementState::credential_directory() const {
    return credential_directory_;
}

ProviderResult<std::shared_ptr<SignInService>> OrvanelManagementState::new_oauth_client(
    OrvanelClientIdentity identity) {
    auto client = OrvanelOAuthClient::create(gateway_endpoint_, identity);
    if (!client) return unexpected(std::move(client).error());
    return std::shared_ptr<SignInService>(
        std::make_shared<GatewaySignIn>(std::move(client).value(), clock_));
}

SessionStoreService& OrvanelManagementState::credential_store() {
    return *store_;
}

ProviderResult<std::shared_ptr<CatalogGatewayService>> OrvanelManagementState::new_gateway(
    std::string_view provider_id, OrvanelClientIdentity identity,
    kesto::protocol::ModelAuthenticationMode mode, std::optional<std::string_view> api_key) {
    auto gateway =
        OrvanelGateway::create(gateway_endpoint_, credential_directory_, provider_id, identity,
                               mode == kesto::protocol::ModelAuthenticationMode::OAuth, clock_);
    if (!gateway) return unexpected(std::move(gateway).error());
    std::optional<SecretString> key;
    if (api_key) key.emplace(std::string(*api_key));
    return std::shared_ptr<CatalogGatewayService>(
        std::make_shared<CatalogGateway>(std::move(gateway).value(), std::move(key)));
}

}  // namespace orvanel
