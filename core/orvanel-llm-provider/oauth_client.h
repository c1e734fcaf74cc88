#pragma once

// The sign-in client of the maker's gateway: the validated gateway endpoint, the envelope
// requests ("code" and "data") that sign-in, account listing and token refresh go through, the
// account list, and the check of the authorization URL handed to the browser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/http_client.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "orvanel-llm-provider/gateway_catalog.h"
#include "orvanel-llm-provider/identity_headers.h"
#include "orvanel-llm-provider/provider_error.h"

namespace orvanel {

class OrvanelOAuthClient {
  public:
    // Validates the endpoint and builds the client's own HTTP client (15 s to connect, 30 s per
    // request, no redirects).
    static ProviderResult<OrvanelOAuthClient> create(std::string_view endpoint,
                                                     GatewayIdentity identity);

    const std::string& endpoint() const { return endpoint_; }
    // The endpoint's host without a port.
    const std::string& host() const { return host_; }
    // Plain HTTP to a loopback host.
    bool loopback() const { return loopback_; }
    GatewayIdentity identity() const { return identity_; }
    const ClientIdentityStrings& identity_strings() const;
    const kesto::models::HttpClient& http() const { return *http_; }

  private:
    std::string endpoint_;
    std::string host_;
    bool loopback_ = false;
    GatewayIdentity identity_ = GatewayIdentity::VClaude;
    std::shared_ptr<const kesto::models::HttpClient> http_;
};

// A failed envelope request: its kind (Cancelled, Authentication, InvalidResponse or Transport)
// and the envelope's integer "code" when the answer was an object that had one.
struct GatewayEnvelopeError {
    OrvanelError::Kind kind = OrvanelError::Kind::Transport;
    std::optional<std::int64_t> code;
};

namespace oauth {

// The endpoint to use (trailing "/" removed), or InvalidConfiguration with one of: "gateway
// endpoint is invalid", "gateway endpoint has no host", "gateway endpoint must use HTTPS",
// "gateway endpoint contains unsupported components".
ProviderResult<std::string> validate_gateway_endpoint(std::string_view endpoint);

// "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_host(std::string_view host);

// One envelope request: the answer's "data", whatever it is (null included).
kesto::support::Expected<nlohmann::json, GatewayEnvelopeError> send_gateway_request(
    const OrvanelOAuthClient& client, std::string_view method, std::string_view path,
    const HeaderMap& headers, const nlohmann::json* body,
    const kesto::support::CancellationToken& token);

// The enabled accounts of the gateway's account list (never empty: none is Authentication).
ProviderResult<std::vector<GatewayAccount>> list_accounts(
    const OrvanelOAuthClient& client, std::string_view access_token, std::string_view domain,
    const kesto::support::CancellationToken& token);

// The first account whose uid equals `uid` byte for byte.
const GatewayAccount* find_account(const std::vector<GatewayAccount>& accounts,
                                   std::string_view uid);

// The authorization URL to open, with "version" = the plugin version appended to its query; or
// InvalidResponse when it is not HTTPS on an allowed sign-in host (HTTP only on loopback for a
// loopback gateway), or carries user information or a fragment.
ProviderResult<std::string> validate_authorization_url(std::string_view url,
                                                       std::string_view gateway_host,
                                                       bool loopback_allowed,
                                                       std::string_view plugin_version);

}  // namespace oauth

}  // namespace orvanel
