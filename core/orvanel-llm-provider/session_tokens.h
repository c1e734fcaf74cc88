#pragma once

// The gateway's token and account answers read into sign-in values, the wall clock they are read
// against, and query values for gateway URLs. Every shape fault is InvalidResponse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanel-llm-provider/endpoints.h"
#include "orvanel-llm-provider/provider_error.h"

namespace orvanel {

// A sign-in session: the tokens the gateway issued, when they expire (milliseconds since the Unix
// epoch), the sign-in domain and the signed-in account. The two tokens are wiped over their whole
// capacity when the session goes.
struct OrvanelSession {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at_ms = 0;
    std::optional<std::int64_t> refresh_expires_at_ms;  // absent: the gateway never gave one
    std::string domain;
    std::string uid;
    std::string enterprise_id;  // empty when the account has none

    ~OrvanelSession();

    // The refresh token itself has expired: only a new sign-in helps.
    bool refresh_expired(std::int64_t now_ms) const {
        return refresh_expires_at_ms && now_ms >= *refresh_expires_at_ms;
    }
    // The access token expires within five minutes.
    bool needs_refresh(std::int64_t now_ms) const;
};

// What a token answer gives: a session without its account. The tokens are wiped when it goes.
struct GatewayToken {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at_ms = 0;
    std::optional<std::int64_t> refresh_expires_at_ms;
    std::string domain;

    ~GatewayToken();
};

// Milliseconds since the Unix epoch (whole seconds times 1,000 plus the milliseconds of the
// rest), saturating; a clock before the epoch reads 0.
std::int64_t now_ms();

namespace oauth {

// The trimmed, non-empty text of the string member `key` of an object.
ProviderResult<std::string> required_string(const nlohmann::json& value, std::string_view key);

// A number as the JSON writer prints it, or a non-empty string untrimmed; nothing otherwise.
std::optional<std::string> text_value(const nlohmann::json& value);

// An expiry from an absolute key (seconds below 1e11, else milliseconds) or, failing that, a
// relative one in seconds from `now`; absent when neither is a number. A number that is not
// finite and positive is refused.
ProviderResult<std::optional<std::int64_t>> expiry_from_gateway(const nlohmann::json& value,
                                                                std::string_view absolute_key,
                                                                std::string_view relative_key,
                                                                std::int64_t now);

// A token answer; `previous` (a refresh's stored session) fills what the answer leaves out and is
// never changed.
ProviderResult<GatewayToken> token_from_gateway(const nlohmann::json& data,
                                                const OrvanelSession* previous, std::int64_t now);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", every other
// byte as "%" and two upper-case hexadecimal digits.
std::string urlencoding(std::string_view text);

}  // namespace oauth

}  // namespace orvanel
