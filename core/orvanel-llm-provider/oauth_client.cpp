#include "orvanel-llm-provider/oauth_client.h"

#include <algorithm>
#include <chrono>

#include "kesto-models/url.h"
#include "kesto-support/ascii.h"
#include "kesto-support/json_reader.h"
#include "orvanel-llm-provider/endpoints.h"
#include "orvanel-llm-provider/http_exchange.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {

namespace {

using kesto::support::unexpected;
using Kind = OrvanelError::Kind;

constexpr std::chrono::milliseconds kSignInRequestTimeout{30'000};

// The host as a URL names it, without the brackets of an IPv6 address kept by the parser.
std::string host_of(const kesto::models::ParsedUrl& url) {
    return url.host ? kesto::support::lower_ascii(*url.host) : std::string();
}

kesto::support::Unexpected<GatewayEnvelopeError> envelope_failure(
    Kind kind, std::optional<std::int64_t> code = std::nullopt) {
    return unexpected(GatewayEnvelopeError{kind, code});
}

// A JSON integer within the signed 64-bit range; fractions, strings and larger numbers count as
// absent.
std::optional<std::int64_t> envelope_code(const nlohmann::json& object) {
    const auto found = object.find("code");
    if (found == object.end()) return std::nullopt;
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

}  // namespace

ProviderResult<OrvanelOAuthClient> OrvanelOAuthClient::create(std::string_view endpoint,
                                                              GatewayIdentity identity) {
    auto validated = oauth::validate_gateway_endpoint(endpoint);
    if (!validated) return unexpected(std::move(validated).error());
    const auto url = kesto::models::parse_url(*validated);
    if (!url || !url->host) return fail(Kind::InvalidResponse);
    auto http = kesto::models::provider_http_client();
    if (!http) return fail(Kind::Transport);

    OrvanelOAuthClient client;
    client.endpoint_ = std::move(validated).value();
    client.host_ = host_of(*url);
    client.loopback_ = url->scheme == "http" && oauth::is_loopback_host(client.host_);
    client.identity_ = identity;
    client.http_ = std::move(http).value();
    return client;
}

const ClientIdentityStrings& OrvanelOAuthClient::identity_strings() const {
    return orvanel::identity_strings(identity_);
}

namespace oauth {

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

ProviderResult<std::string> validate_gateway_endpoint(std::string_view endpoint) {
    const auto url = kesto::models::parse_url(endpoint);
    if (!url) return unexpected(invalid_configuration("gateway endpoint is invalid"));
    if (!url->host) return unexpected(invalid_configuration("gateway endpoint has no host"));
    if (!(url->scheme == "https" || (url->scheme == "http" && is_loopback_host(*url->host)))) {
        return unexpected(invalid_configuration("gateway endpoint must use HTTPS"));
    }
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
        return unexpected(
            invalid_configuration("gateway endpoint contains unsupported components"));
    }
    std::string text = url->serialize();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

kesto::support::Expected<nlohmann::json, GatewayEnvelopeError> send_gateway_request(
    const OrvanelOAuthClient& client, std::string_view method, std::string_view path,
    const HeaderMap& headers, const nlohmann::json* body,
    const kesto::support::CancellationToken& token) {
    using kesto::models::WholeAnswerFailure;
    kesto::models::HttpRequest request;
    request.method = std::string(method);
    request.url = client.endpoint() + std::string(path);
    if (!append_headers(request.headers, headers)) return envelope_failure(Kind::Transport);
    std::string json_body;
    if (body != nullptr) {
        json_body = body->dump();
        request.json_body = &json_body;
    }
    request.total_timeout = kSignInRequestTimeout;
    auto answer = kesto::models::read_whole_answer(
        client.http(), request, {kGatewayEnvelopeBodyLimit, kGatewayEnvelopeBodyLimit, false},
        token);
    if (!answer) {
        switch (answer.error()) {
            case WholeAnswerFailure::cancelled:
                return envelope_failure(Kind::Cancelled);
            case WholeAnswerFailure::too_large:
                return envelope_failure(Kind::InvalidResponse);
            case WholeAnswerFailure::send_failed:
            case WholeAnswerFailure::read_failed:
                break;
        }
        return envelope_failure(Kind::Transport);
    }
    auto document = kesto::support::parse_json(answer->body);
    if (!document || !document->is_object()) return envelope_failure(Kind::InvalidResponse);
    const auto code = envelope_code(*document);
    const auto status = answer->head.status;
    if (status < 200 || status > 299) {
        return envelope_failure(
            status == 401 || status == 403 ? Kind::Authentication : Kind::Transport, code);
    }
    if (code && *code != 0 && *code != 200) return envelope_failure(Kind::Transport, code);
    const auto data = document->find("data");
    if (data == document->end()) return envelope_failure(Kind::InvalidResponse);
    return *data;
}

ProviderResult<std::vector<GatewayAccount>> list_accounts(
    const OrvanelOAuthClient& client, std::string_view access_token, std::string_view domain,
    const kesto::support::CancellationToken& token) {
    auto headers = authenticated_headers(client.identity_strings(), access_token, domain);
    if (!headers) return unexpected(std::move(headers).error());
    auto data =
        send_gateway_request(client, "GET", "/v2/plugin/accounts", *headers, nullptr, token);
    if (!data) return fail(data.error().kind);
    const auto accounts = data->is_object() ? data->find("accounts") : data->end();
    if (!data->is_object() || accounts == data->end() || !accounts->is_array()) {
        return fail(Kind::InvalidResponse);
    }
    const std::vector<nlohmann::json> entries(accounts->begin(), accounts->end());
    auto enabled = read_plugin_accounts(entries);
    if (!enabled) return unexpected(std::move(enabled).error());
    // Fails closed: a user without an enabled account may neither sign in nor stay signed in.
    if (enabled->empty()) return fail(Kind::Authentication);
    return std::move(enabled).value();
}

const GatewayAccount* find_account(const std::vector<GatewayAccount>& accounts,
                                   std::string_view uid) {
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const GatewayAccount& a) { return a.uid == uid; });
    return found == accounts.end() ? nullptr : &*found;
}

ProviderResult<std::string> validate_authorization_url(std::string_view url_text,
                                                       std::string_view gateway_host,
                                                       bool loopback_allowed,
                                                       std::string_view plugin_version) {
    auto url = kesto::models::parse_url(url_text);
    if (!url || !url->host) return fail(Kind::InvalidResponse);
    const std::string host = host_of(*url);
    if (url->scheme == "http") {
        if (!loopback_allowed || !is_loopback_host(host)) return fail(Kind::InvalidResponse);
    } else if (url->scheme == "https") {
        const bool allowed =
            host == kesto::support::lower_ascii(gateway_host) ||
            std::find(kSignInHosts.begin(), kSignInHosts.end(), host) != kSignInHosts.end() ||
            std::any_of(kSignInDomainSuffixes.begin(), kSignInDomainSuffixes.end(),
                        [&](std::string_view suffix) { return host.ends_with(suffix); });
        if (!allowed) return fail(Kind::InvalidResponse);
    } else {
        return fail(Kind::InvalidResponse);
    }
    if (!url->username.empty() || !url->password.empty()) return fail(Kind::InvalidResponse);
    if (url->fragment) return fail(Kind::InvalidResponse);
    std::string query = url->query.value_or("");
    if (!query.empty()) query += "&";
    query += "version=" + urlencoding(plugin_version);
    url->query = std::move(query);
    return url->serialize();
}

}  // namespace oauth

}  // namespace orvanel
