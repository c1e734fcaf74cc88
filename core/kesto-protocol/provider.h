#pragma once

// The params records of the provider-management requests of the maker's gateway
// (`provider/orvanel/models`, `oauth.start`, `oauth.status`, `oauth.logout`, `oauth.poll`), their
// validation, and the choice of the gateway's client identity from the model API type. Every
// record refuses keys it does not know, and no field may be left out or null.
//
// A handler reads with read::from_json_value<OrvanelProviderParams>(std::move(params)) and then
// calls validate(); a failure text is one of the fixed messages below and never holds a value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kesto-protocol/enumerations.h"
#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::protocol {

inline constexpr std::string_view kInvalidOrvanelProviderIdMessage = "providerId must be valid";
inline constexpr std::string_view kInvalidOrvanelAttemptIdMessage = "attemptId must be valid";

inline constexpr std::size_t kMaxProviderIdBytes = 200;
inline constexpr std::size_t kMaxOrvanelAttemptIdBytes = 200;

// The two client identities of the maker's gateway: the Anthropic-style and the Responses-style
// client. Their names ("vclaude", "vcodex") begin the credential key.
enum class OrvanelClientIdentity { VClaude, VCodex };

// provider/orvanel/models: the gateway's model catalog for one provider configuration.
struct OrvanelModelsParams {
    std::string provider_id;
    ModelApiType api_type = ModelApiType::Anthropic;
    ModelAuthenticationMode authentication_mode = ModelAuthenticationMode::OAuth;

    // `providerId` at most 200 bytes and not blank (Unicode white space). The API type is left to
    // the handler, which refuses "openai" only after it has asked for an API key.
    ValidationMessage validate() const noexcept;
};

// provider/orvanel/oauth.start, oauth.status and oauth.logout.
struct OrvanelProviderParams {
    std::string provider_id;
    ModelApiType api_type = ModelApiType::Anthropic;

    // As OrvanelModelsParams: `providerId` only.
    ValidationMessage validate() const noexcept;
};

// provider/orvanel/oauth.poll: one browser sign-in attempt that oauth.start returned.
struct OrvanelOAuthPollParams {
    std::string attempt_id;

    // `attemptId` 1 to 200 bytes; its form is not examined, an unknown attempt being expired.
    ValidationMessage validate() const noexcept;
};

// The client identity the gateway is reached under for `api_type`: Anthropic-style for
// "anthropic", Responses-style for "openaiResponses", none for "openai", which the gateway does
// not serve (the caller answers its invalid-configuration provider error).
std::optional<OrvanelClientIdentity> orvanel_client_identity(ModelApiType api_type) noexcept;

}  // namespace kesto::protocol

namespace kesto::protocol::read {

template <>
struct RecordTraits<OrvanelModelsParams> {
    using R = OrvanelModelsParams;
    static constexpr std::string_view name = "OrvanelModelsParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("providerId", &R::provider_id),
        field("apiType", &R::api_type),
        field("authenticationMode", &R::authentication_mode),
    };
};

template <>
struct RecordTraits<OrvanelProviderParams> {
    using R = OrvanelProviderParams;
    static constexpr std::string_view name = "OrvanelProviderParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("providerId", &R::provider_id), field("apiType", &R::api_type)};
};

template <>
struct RecordTraits<OrvanelOAuthPollParams> {
    using R = OrvanelOAuthPollParams;
    static constexpr std::string_view name = "OrvanelOAuthPollParams";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("attemptId", &R::attempt_id)};
};

// Defined in provider.cpp.
extern template struct Reading<OrvanelModelsParams>;
extern template struct Reading<OrvanelProviderParams>;
extern template struct Reading<OrvanelOAuthPollParams>;

}  // namespace kesto::protocol::read
