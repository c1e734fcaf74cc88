#pragma once

// The built-in addresses of the maker's gateway, in one place: the gateway every signed-in and
// model request goes to, the public model endpoint that designates this provider in a model
// selection (the one the handshake offers the application), the sign-in domain used when the
// gateway names none, and the hosts an authorization URL may lead the browser to.

#include <array>
#include <string_view>

#include "kesto-protocol/run.h"

namespace orvanel {

inline constexpr std::string_view kGatewayEndpoint = kesto::protocol::kOrvanelGatewayBaseUrl;
inline constexpr std::string_view kPublicModelEndpoint = kesto::protocol::kOrvanelGatewayBaseUrl;

inline constexpr std::string_view kDefaultSignInDomain = "sso.orvanel.com";

// An HTTPS authorization URL passes on the gateway's own host, on one of these hosts, or on a
// host ending with one of these suffixes.
inline constexpr std::array<std::string_view, 2> kSignInHosts = {"sso.orvanel.com",
                                                                 "login.orvanel.com"};
inline constexpr std::array<std::string_view, 1> kSignInDomainSuffixes = {".orvanel.com"};

}  // namespace orvanel
