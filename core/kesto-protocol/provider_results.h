#pragma once

// The results of the provider-management requests of the maker's gateway
// (`provider/orvanel/models`, `oauth.start`, `oauth.poll`, `oauth.status`, `oauth.logout`), each
// with its writer. Writers never fail and never change what they copy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::uint64_t kOAuthAttemptLifetimeSeconds = 300;

enum class OrvanelOAuthLoginState { Pending, Authenticated };

// One model of the gateway's catalog; `display_name` is the catalog model's name.
struct ModelCatalogEntry {
    std::string id;
    std::string display_name;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/models: {"data": [...]}, in catalog order.
struct ModelCatalogResult {
    std::vector<ModelCatalogEntry> data;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.start.
struct OrvanelOAuthLoginStart {
    std::string attempt_id;
    std::string authorization_url;
    std::uint64_t expires_in_seconds = kOAuthAttemptLifetimeSeconds;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.poll.
struct OrvanelOAuthLoginPoll {
    OrvanelOAuthLoginState state = OrvanelOAuthLoginState::Pending;

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.status. With nothing stored the answer is {false, null}; a stored sign-in
// whose refresh token has expired is reported as not authenticated with its expiry.
struct OrvanelOAuthStatus {
    bool authenticated = false;
    std::optional<std::int64_t>
        expires_at_ms;  // milliseconds since the Unix epoch; null when absent

    nlohmann::json to_json_value() const;
};

// provider/orvanel/oauth.logout: {"removed": ...}.
struct OrvanelOAuthLogoutResult {
    bool removed = false;

    nlohmann::json to_json_value() const;
};

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct EnumTraits<OrvanelOAuthLoginState> {
    static constexpr auto names = std::to_array<std::string_view>({"pending", "authenticated"});
};

}  // namespace kesto::protocol::read
