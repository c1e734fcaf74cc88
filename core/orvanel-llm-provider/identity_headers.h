#pragma once

// The headers by which every gateway request presents itself as one of the maker's two coding
// clients, VClaude (Anthropic-style) or VCodex (Responses-style), with its credential.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kesto-models/secret.h"
#include "kesto-protocol/provider.h"
#include "orvanel-llm-provider/provider_error.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {

using GatewayIdentity = kesto::protocol::OrvanelClientIdentity;

struct ClientIdentityStrings {
    std::string_view user_agent;
    std::string_view product_name;
    std::string_view cli_version;
    std::string_view plugin_version;  // also the "version" query value of authorization URLs
};

const ClientIdentityStrings& identity_strings(GatewayIdentity identity);

// A key for key authentication, or the signed-in session.
struct GatewayCredential {
    struct ApiKey {
        kesto::models::SecretString key;
    };
    std::variant<ApiKey, OrvanelSession> value;
};

// Lower-case names, each once, in the order added; values are wiped when the map goes.
class HeaderMap {
  public:
    HeaderMap() = default;
    HeaderMap(const HeaderMap&) = delete;
    HeaderMap& operator=(const HeaderMap&) = delete;
    HeaderMap(HeaderMap&&) noexcept = default;
    HeaderMap& operator=(HeaderMap&&) noexcept = default;
    ~HeaderMap();

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    // The value of `name`, if present.
    const std::string* find(std::string_view name) const;

  private:
    friend ProviderResult<void> insert_header(HeaderMap&, std::string_view, std::string_view);
    std::vector<std::pair<std::string, std::string>> entries_;
};

namespace auth {

// Adds one header (replacing an earlier value of the name); a value with a byte below 0x20 other
// than tab, or 0x7F, is InvalidResponse.
ProviderResult<void> insert(HeaderMap& headers, std::string_view name, std::string_view value);

// Model and catalog requests. `long_context` asks for the one-million-token variant of a VClaude
// model. Four fresh UUIDs per call.
ProviderResult<HeaderMap> gateway_headers(GatewayIdentity identity,
                                          const GatewayCredential& credential,
                                          std::string_view conversation_id, bool long_context);

// Sign-in requests; "x-domain" only when a domain is given.
ProviderResult<HeaderMap> oauth_client_headers(const ClientIdentityStrings& identity,
                                               const std::string* domain);

}  // namespace auth

namespace oauth {

// Sign-in requests on behalf of a signed-in user: the client headers with the domain, then the
// bearer token.
ProviderResult<HeaderMap> authenticated_headers(const ClientIdentityStrings& identity,
                                                std::string_view access_token,
                                                std::string_view domain);

}  // namespace oauth

}  // namespace orvanel
