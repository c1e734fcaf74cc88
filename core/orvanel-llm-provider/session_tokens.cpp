#include "orvanel-llm-provider/session_tokens.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "kesto-models/secret.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/utf8.h"

namespace orvanel {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

OrvanelError invalid_response() {
    return provider_error(OrvanelError::Kind::InvalidResponse);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > kMax - b ? kMax : a + b;
}

// Truncation toward zero, saturating at the largest value; only positive finite values reach it.
std::int64_t to_milliseconds(double value) {
    if (value >= 9223372036854775807.0) return kMax;
    return static_cast<std::int64_t>(value);
}

std::optional<double> number(const nlohmann::json& value, std::string_view key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A non-empty trimmed string member, if there is one.
std::optional<std::string> trimmed_member(const nlohmann::json& data, std::string_view key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    auto text = kesto::support::trim_unicode_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

OrvanelSession::~OrvanelSession() {
    kesto::models::wipe_string(access_token);
    kesto::models::wipe_string(refresh_token);
}

bool OrvanelSession::needs_refresh(std::int64_t now) const {
    return saturating_add(std::max<std::int64_t>(now, 0), 300'000) >= expires_at_ms;
}

GatewayToken::~GatewayToken() {
    kesto::models::wipe_string(access_token);
    kesto::models::wipe_string(refresh_token);
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    if (seconds.count() > kMax / 1000) return kMax;
    return saturating_add(static_cast<std::int64_t>(seconds.count()) * 1000,
                          static_cast<std::int64_t>(rest.count() / 1'000'000));
}

namespace oauth {

ProviderResult<std::string> required_string(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return kesto::support::unexpected(invalid_response());
    auto text = trimmed_member(value, key);
    if (!text) return kesto::support::unexpected(invalid_response());
    return std::move(*text);
}

std::optional<std::string> text_value(const nlohmann::json& value) {
    if (value.is_number()) {
        std::string text;
        kesto::protocol::write::append_json(text, value);
        return text;
    }
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

ProviderResult<std::optional<std::int64_t>> expiry_from_gateway(const nlohmann::json& value,
                                                                std::string_view absolute_key,
                                                                std::string_view relative_key,
                                                                std::int64_t now) {
    using Result = std::optional<std::int64_t>;
    if (!value.is_object()) return Result();
    const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
    if (auto absolute = number(value, absolute_key)) {
        if (!usable(*absolute)) return kesto::support::unexpected(invalid_response());
        return Result(to_milliseconds(*absolute < 1e11 ? *absolute * 1000 : *absolute));
    }
    if (auto relative = number(value, relative_key)) {
        if (!usable(*relative)) return kesto::support::unexpected(invalid_response());
        return Result(
            saturating_add(std::max<std::int64_t>(now, 0), to_milliseconds(*relative * 1000)));
    }
    return Result();
}

ProviderResult<GatewayToken> token_from_gateway(const nlohmann::json& data,
                                                const OrvanelSession* previous, std::int64_t now) {
    GatewayToken token;
    auto access = required_string(data, "accessToken");
    if (!access) return kesto::support::unexpected(access.error());
    token.access_token = std::move(*access);
    kesto::models::wipe_string(*access);

    if (auto refresh = data.is_object() ? trimmed_member(data, "refreshToken") : std::nullopt) {
        token.refresh_token = std::move(*refresh);
        kesto::models::wipe_string(*refresh);
    } else if (previous != nullptr) {
        token.refresh_token = previous->refresh_token;
    } else {
        return kesto::support::unexpected(invalid_response());
    }

    auto expires = expiry_from_gateway(data, "expiresAt", "expiresIn", now);
    if (!expires) return kesto::support::unexpected(expires.error());
    if (!*expires) return kesto::support::unexpected(invalid_response());
    token.expires_at_ms = **expires;

    auto refresh_expires = expiry_from_gateway(data, "refreshExpiresAt", "refreshExpiresIn", now);
    if (!refresh_expires) return kesto::support::unexpected(refresh_expires.error());
    token.refresh_expires_at_ms = *refresh_expires;
    if (!token.refresh_expires_at_ms && previous != nullptr)
        token.refresh_expires_at_ms = previous->refresh_expires_at_ms;

    if (auto domain = trimmed_member(data, "domain")) {
        token.domain = std::move(*domain);
    } else if (previous != nullptr) {
        token.domain = previous->domain;
    } else {
        token.domain = std::string(kDefaultSignInDomain);
    }
    return token;
}

std::string urlencoding(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace oauth

}  // namespace orvanel
