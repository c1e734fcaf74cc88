#include "kesto-protocol/provider.h"

#include "kesto-protocol/record_reading.h"

#include <utility>

#include "kesto-support/utf8.h"

namespace kesto::protocol {
namespace {

// The later steps use the text untrimmed; only its bound and its blankness are judged here.
ValidationMessage validate_provider_id(std::string_view provider_id) noexcept {
    if (provider_id.size() > kMaxProviderIdBytes || support::is_blank(provider_id)) {
        return ValidationMessage::invalid(kInvalidOrvanelProviderIdMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace

ValidationMessage OrvanelModelsParams::validate() const noexcept {
    return validate_provider_id(provider_id);
}

ValidationMessage OrvanelProviderParams::validate() const noexcept {
    return validate_provider_id(provider_id);
}

ValidationMessage OrvanelOAuthPollParams::validate() const noexcept {
    if (attempt_id.empty() || attempt_id.size() > kMaxOrvanelAttemptIdBytes) {
        return ValidationMessage::invalid(kInvalidOrvanelAttemptIdMessage);
    }
    return ValidationMessage::valid();
}

std::optional<OrvanelClientIdentity> orvanel_client_identity(ModelApiType api_type) noexcept {
    switch (api_type) {
        case ModelApiType::Anthropic:
            return OrvanelClientIdentity::VClaude;
        case ModelApiType::OpenAiResponses:
            return OrvanelClientIdentity::VCodex;
        case ModelApiType::OpenAi:
            break;
    }
    return std::nullopt;
}

}  // namespace kesto::protocol

// The reading of the records that provider.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<OrvanelModelsParams>;
template struct Reading<OrvanelProviderParams>;
template struct Reading<OrvanelOAuthPollParams>;
}  // namespace kesto::protocol::read
