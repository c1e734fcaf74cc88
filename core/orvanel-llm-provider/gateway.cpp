#include "orvanel-llm-provider/gateway.h"

#include <utility>

namespace orvanel {

namespace {

using kesto::models::ModelError;
using kesto::support::unexpected;
using Kind = OrvanelError::Kind;

// The header that carries the credential goes through the driver's wiped credential slot.
bool is_credential_header(std::string_view name) {
    return name == "authorization" || name == "x-api-key";
}

const std::string* access_token_of(const GatewayCredential& credential) {
    const auto* session = std::get_if<OrvanelSession>(&credential.value);
    return session != nullptr ? &session->access_token : nullptr;
}

}  // namespace

ProviderResult<std::shared_ptr<const OrvanelGateway>> OrvanelGateway::create(
    std::string_view endpoint, const std::filesystem::path& credential_directory,
    std::string_view provider_id, GatewayIdentity identity, bool sign_in,
    service::WallClock clock) {
    auto validated = oauth::validate_gateway_endpoint(endpoint);
    if (!validated) return unexpected(std::move(validated).error());
    auto client = kesto::models::provider_http_client();
    if (!client) return fail(Kind::Transport);
    auto gateway = std::make_shared<OrvanelGateway>();
    gateway->endpoint_ = std::move(validated).value();
    gateway->client_ = std::move(client).value();
    gateway->identity_ = identity;
    gateway->clock_ = std::move(clock);
    if (sign_in) {
        auto oauth_client = OrvanelOAuthClient::create(gateway->endpoint_, identity);
        if (!oauth_client) return unexpected(std::move(oauth_client).error());
        auto store = OrvanelCredentialStore::create(credential_directory, provider_id, identity);
        if (!store) return unexpected(std::move(store).error());
        gateway->sign_in_.emplace(
            SignIn{std::move(oauth_client).value(), std::move(store).value()});
    }
    return std::shared_ptr<const OrvanelGateway>(std::move(gateway));
}

namespace providers {

ModelError model_error(const OrvanelError& error) {
    switch (error.kind) {
        case Kind::InvalidConfiguration:
            return ModelError::invalid_configuration(error.text);
        case Kind::MissingCredential:
            return ModelError::missing_credential();
        case Kind::Authentication:
            return ModelError::authentication();
        case Kind::Cancelled:
            return ModelError::cancelled();
        default:
            break;
    }
    return ModelError::transport("Orvanel provider request failed");
}

ModelResultOf<GatewayCredential> authorized_session(
    const OrvanelGateway& gateway, const kesto::models::SecretString* api_key,
    std::optional<std::string_view> rejected_access_token, bool force,
    const kesto::support::CancellationToken& token) {
    if (!gateway.sign_in()) {
        if (api_key == nullptr) return unexpected(ModelError::missing_credential());
        return GatewayCredential{GatewayCredential::ApiKey{*api_key}};
    }
    auto session = service::refreshed_session(gateway.sign_in()->client, gateway.sign_in()->store,
                                              rejected_access_token, force, token, gateway.clock());
    if (!session) return unexpected(model_error(session.error()));
    return GatewayCredential{std::move(session).value()};
}

ModelResultOf<HttpAnswer> send_gateway_model_request(
    const OrvanelGateway& gateway, std::string_view path, std::string_view conversation_id,
    const GatewayCredential& credential, bool long_context, std::size_t success_limit,
    const kesto::support::CancellationToken& token) {
    auto headers =
        auth::gateway_headers(gateway.identity(), credential, conversation_id, long_context);
    if (!headers) return unexpected(model_error(headers.error()));
    using kesto::models::WholeAnswerFailure;
    kesto::models::HttpRequest request;
    request.url = gateway.endpoint() + std::string(path);
    if (!append_headers(request.headers, *headers))
        return unexpected(ModelError::transport("request failed"));
    auto answer = kesto::models::read_whole_answer(
        *gateway.client(), request, {success_limit, kModelErrorBodyLimit, true}, token);
    if (answer) return std::move(answer).value();
    switch (answer.error()) {
        case WholeAnswerFailure::cancelled:
            return unexpected(ModelError::cancelled());
        case WholeAnswerFailure::send_failed:
            return unexpected(ModelError::transport("request failed"));
        case WholeAnswerFailure::too_large:
            return unexpected(
                ModelError::transport("provider model catalog exceeded the supported limit"));
        case WholeAnswerFailure::read_failed:
            break;
    }
    return unexpected(ModelError::transport("catalog response failed"));
}

ModelResultOf<HttpAnswer> check_gateway_response(HttpAnswer answer) {
    if (answer.head.status >= 200 && answer.head.status <= 299) return answer;
    return unexpected(kesto::models::failed_answer_error(answer.head, answer.body));
}

ModelResultOf<void> execute_model_call(
    const OrvanelGateway& gateway, const ModelCall& call,
    const std::function<kesto::models::LineResult(std::string_view)>& process_line,
    const kesto::models::ModelStreamSender& events,
    const kesto::support::CancellationToken& token) {
    auto credential = authorized_session(gateway, call.api_key, std::nullopt, false, token);
    if (!credential) return unexpected(std::move(credential).error());
    for (int attempt = 0;; ++attempt) {
        auto headers = auth::gateway_headers(gateway.identity(), *credential, call.conversation_id,
                                             call.long_context);
        if (!headers) return unexpected(model_error(headers.error()));
        kesto::models::StreamPost post;
        post.url = gateway.endpoint() + call.path;
        for (const auto& [name, value] : headers->entries()) {
            if (is_credential_header(name)) {
                post.credential.emplace(name, kesto::models::SecretString(std::string(value)));
            } else {
                post.headers.push_back(name + ": " + value);
            }
        }
        post.body = call.body;
        post.idle_timeout_ms = call.idle_timeout_ms;
        post.max_line_bytes = call.max_line_bytes;
        std::uint16_t status = 0;
        post.head_status = &status;
        auto streamed =
            kesto::models::stream_event_lines(*gateway.client(), post, process_line, events, token);
        // Only a signed-in call's first 401 is sent again, with the refused token named so that
        // a sign-in another caller already replaced is used as it is.
        if (!streamed && status == 401 && attempt == 0 && gateway.sign_in()) {
            const kesto::models::SecretString rejected(std::string(*access_token_of(*credential)));
            credential = authorized_session(gateway, nullptr, rejected.expose(), true, token);
            if (!credential) return unexpected(std::move(credential).error());
            continue;
        }
        return streamed;
    }
}

}  // namespace providers

}  // namespace orvanel
