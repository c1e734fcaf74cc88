#include "orvanel-llm-provider/identity_headers.h"

#include "kesto-support/uuid.h"

namespace orvanel {

namespace {

constexpr ClientIdentityStrings kVClaude{"VClaude-code/0.0.9 CLI/2.1.154", "VClaude-code",
                                         "2.1.154", "0.0.9"};
constexpr ClientIdentityStrings kVCodex{"VCodex/0.0.16 CLI/0.144.5", "VCodex", "0.144.5", "0.0.16"};

bool sendable(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// The identity headers both builders start with.
ProviderResult<void> identity_head(HeaderMap& headers, std::string_view accept,
                                   const ClientIdentityStrings& identity) {
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"accept", accept},
          {"user-agent", identity.user_agent},
          {"x-app", "cli"},
          {"x-ide-type", "CLI"},
          {"x-ide-name", identity.product_name},
          {"x-ide-version", identity.cli_version},
          {"x-product-version", identity.plugin_version},
          {"x-product", "SaaS"}}) {
        if (auto added = auth::insert(headers, name, value); !added) return added;
    }
    return {};
}

}  // namespace

const ClientIdentityStrings& identity_strings(GatewayIdentity identity) {
    return identity == GatewayIdentity::VClaude ? kVClaude : kVCodex;
}

HeaderMap::~HeaderMap() {
    for (auto& [name, value] : entries_) {
        kesto::models::wipe_string(value);
    }
}

const std::string* HeaderMap::find(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (key == name) return &value;
    }
    return nullptr;
}

ProviderResult<void> insert_header(HeaderMap& headers, std::string_view name,
                                   std::string_view value) {
    if (!sendable(value))
        return kesto::support::unexpected(provider_error(OrvanelError::Kind::InvalidResponse));
    for (auto& [key, existing] : headers.entries_) {
        if (key == name) {
            kesto::models::wipe_string(existing);
            existing.assign(value);
            return {};
        }
    }
    headers.entries_.emplace_back(std::string(name), std::string(value));
    return {};
}

namespace auth {

ProviderResult<void> insert(HeaderMap& headers, std::string_view name, std::string_view value) {
    return insert_header(headers, name, value);
}

ProviderResult<HeaderMap> gateway_headers(GatewayIdentity identity,
                                          const GatewayCredential& credential,
                                          std::string_view conversation_id, bool long_context) {
    HeaderMap headers;
    const bool claude = identity == GatewayIdentity::VClaude;
    std::string bearer;
    auto add = [&](std::string_view name, std::string_view value) {
        return insert(headers, name, value);
    };
    auto run = [&]() -> ProviderResult<void> {
        if (auto r = identity_head(headers, "text/event-stream", identity_strings(identity)); !r)
            return r;
        const std::pair<std::string_view, std::string> ids[] = {
            {"x-agent-intent", "craft"},
            {"x-request-id", kesto::support::uuid_v4()},
            {claude ? "x-request-trace-id" : "x-trace-id", kesto::support::uuid_v4()},
            {"x-conversation-id", std::string(conversation_id)},
            {"x-conversation-request-id", kesto::support::uuid_v4()},
            {"x-conversation-message-id", kesto::support::uuid_v4()},
        };
        for (const auto& [name, value] : ids) {
            if (auto r = add(name, value); !r) return r;
        }
        if (claude) {
            if (auto r = add("anthropic-version", "2023-06-01"); !r) return r;
            if (auto r = add("anthropic-beta", long_context ? "prompt-caching-scope-2026-01-05,"
                                                              "context-1m-2025-08-07"
                                                            : "prompt-caching-scope-2026-01-05");
                !r)
                return r;
            if (auto r = add("x-claude-code-session-id", conversation_id); !r) return r;
        } else {
            if (auto r = add("x-session-id", conversation_id); !r) return r;
        }
        if (const auto* key = std::get_if<GatewayCredential::ApiKey>(&credential.value)) {
            return add("x-api-key", key->key.expose());
        }
        const auto& session = std::get<OrvanelSession>(credential.value);
        bearer.reserve(7 + session.access_token.size());
        bearer += "Bearer ";
        bearer += session.access_token;
        for (const auto& [name, value] :
             {std::pair<std::string_view, std::string_view>{"authorization", bearer},
              {"x-user-id", session.uid},
              {"x-enterprise-id", session.enterprise_id},
              {"x-tenant-id", session.enterprise_id},
              {"x-domain", session.domain}}) {
            if (auto r = add(name, value); !r) return r;
        }
        return {};
    };
    auto built = run();
    kesto::models::wipe_string(bearer);
    if (!built) return kesto::support::unexpected(built.error());
    return headers;
}

ProviderResult<HeaderMap> oauth_client_headers(const ClientIdentityStrings& identity,
                                               const std::string* domain) {
    HeaderMap headers;
    if (auto r = identity_head(headers, "application/json", identity); !r)
        return kesto::support::unexpected(r.error());
    for (const char* name : {"x-request-trace-id", "x-request-id"}) {
        if (auto r = insert(headers, name, kesto::support::uuid_v4()); !r)
            return kesto::support::unexpected(r.error());
    }
    if (domain != nullptr) {
        if (auto r = insert(headers, "x-domain", *domain); !r)
            return kesto::support::unexpected(r.error());
    }
    return headers;
}

}  // namespace auth

namespace oauth {

ProviderResult<HeaderMap> authenticated_headers(const ClientIdentityStrings& identity,
                                                std::string_view access_token,
                                                std::string_view domain) {
    const std::string domain_text(domain);
    auto headers = auth::oauth_client_headers(identity, &domain_text);
    if (!headers) return headers;
    std::string bearer;
    bearer.reserve(7 + access_token.size());
    bearer += "Bearer ";
    bearer += access_token;
    auto added = auth::insert(*headers, "authorization", bearer);
    kesto::models::wipe_string(bearer);
    if (!added) return kesto::support::unexpected(added.error());
    return headers;
}

}  // namespace oauth

}  // namespace orvanel
