#pragma once

// The error of every operation of the Orvanel provider: nine kinds, each known on the wire by its
// reason text. Only InvalidConfiguration carries a text, and that text never leaves the core.

#include <string>
#include <string_view>
#include <utility>

#include "kesto-support/expected.h"

namespace orvanel {

struct OrvanelError {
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

    OrvanelError() = default;
    OrvanelError(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}  // NOLINT

    Kind kind = Kind::Transport;
    std::string text;  // InvalidConfiguration only

    std::string_view reason() const {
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

    friend bool operator==(const OrvanelError&, const OrvanelError&) = default;
};

template <class T>
using ProviderResult = kesto::support::Expected<T, OrvanelError>;

inline OrvanelError provider_error(OrvanelError::Kind kind) {
    return OrvanelError{kind, {}};
}

inline OrvanelError invalid_configuration(std::string text) {
    return OrvanelError{OrvanelError::Kind::InvalidConfiguration, std::move(text)};
}

inline kesto::support::Unexpected<OrvanelError> fail(OrvanelError::Kind kind) {
    return kesto::support::unexpected(provider_error(kind));
}

}  // namespace orvanel
