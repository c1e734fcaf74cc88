#pragma once

// The stored sign-in for a call, refreshed first when it is about to expire or when the gateway
// rejected its access token. The refresh runs wholly under the credential store's lock, so
// concurrent calls and other agent processes refresh one sign-in once and then all use the new
// tokens.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kesto-support/cancellation.h"
#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/oauth_client.h"
#include "orvanel-llm-provider/provider_error.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel::service {

// Milliseconds since the Unix epoch; tests inject their own.
using WallClock = std::function<std::int64_t()>;

// `rejected_access_token`: the token a 401 answer refused; a stored session with another token
// has already been replaced and is returned as it is. `force` refreshes even a fresh session.
ProviderResult<OrvanelSession> refreshed_session(
    const OrvanelOAuthClient& client, const OrvanelCredentialStore& store,
    std::optional<std::string_view> rejected_access_token, bool force,
    const kesto::support::CancellationToken& token, const WallClock& clock = now_ms);

}  // namespace orvanel::service
