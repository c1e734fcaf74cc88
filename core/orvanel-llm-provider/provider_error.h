// Declares only what the agent shell needs until the Orvanel provider is built.
#pragma once

#include <string_view>

namespace orvanel {

// The Orvanel provider's error; each kind is known by its reason text.
struct OrvanelProviderError {
    enum class Kind {
        InvalidConfiguration,
        MissingCredential,
        Authentication,
        Transport,
        Cancelled,
        InvalidResponse,
        AuthorizationPending,
        AuthorizationExpired,
        CredentialStorage,
    };

    Kind kind = Kind::Transport;

    constexpr std::string_view reason() const {
        switch (kind) {
            case Kind::InvalidConfiguration:
                return "invalidConfiguration";
            case Kind::MissingCredential:
                return "missingCredential";
            case Kind::Authentication:
                return "authentication";
            case Kind::Transport:
                return "transport";
            case Kind::Cancelled:
                return "cancelled";
            case Kind::InvalidResponse:
                return "invalidResponse";
            case Kind::AuthorizationPending:
                return "authorizationPending";
            case Kind::AuthorizationExpired:
                return "authorizationExpired";
            case Kind::CredentialStorage:
                break;
        }
        return "credentialStorage";
    }
};

}  // namespace orvanel
