#include "kesto-protocol/provider.h"

#include <utility>

namespace kesto::protocol {
namespace {

constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes. A malformed sequence counts as one
// byte standing for U+FFFD, which is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) noexcept {
    constexpr std::pair<char32_t, std::size_t> kMalformed{0xFFFD, 1};
    auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = (lead >> 5) == 0x6    ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > s.size()) return kMalformed;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(s[at + i]);
        if ((next & 0xC0) != 0x80) return kMalformed;
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// Something other than white space: what is left once both ends are trimmed is not empty.
bool has_content(std::string_view s) noexcept {
    for (std::size_t at = 0; at < s.size();) {
        auto [c, length] = decode_at(s, at);
        if (!is_white_space(c)) return true;
        at += length;
    }
    return false;
}

// The later steps use the text untrimmed; only its bound and its blankness are judged here.
ValidationMessage validate_provider_id(std::string_view provider_id) noexcept {
    if (provider_id.size() > kMaxProviderIdBytes || !has_content(provider_id)) {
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
