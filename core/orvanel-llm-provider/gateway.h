#pragma once

// The gateway client of the Orvanel providers: the validated endpoint, the model-call HTTP client,
// the client identity and, with browser sign-in, the sign-in client and the credential store.
// One model call obtains its credential (a key, or the stored sign-in refreshed when due), sends
// with the identity headers, is sent once more after a forced refresh when the gateway answers
// 401 to a signed-in call, and turns a failed status into a model error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/error.h"
#include "kesto-models/http_client.h"
#include "kesto-models/secret.h"
#include "kesto-models/stream_driver.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "orvanel-llm-provider/credential_store.h"
#include "orvanel-llm-provider/http_exchange.h"
#include "orvanel-llm-provider/identity_headers.h"
#include "orvanel-llm-provider/oauth_client.h"
#include "orvanel-llm-provider/session_refresh.h"

namespace orvanel {

template <class T>
using ModelResultOf = kesto::support::Expected<T, kesto::models::ModelError>;

class OrvanelGateway {
  public:
    struct SignIn {
        OrvanelOAuthClient client;
        OrvanelCredentialStore store;
    };

    // Fails with the endpoint's InvalidConfiguration, Transport when no HTTP client can be built,
    // or the sign-in client's or credential store's error.
    static ProviderResult<std::shared_ptr<const OrvanelGateway>> create(
        std::string_view endpoint, const std::filesystem::path& credential_directory,
        std::string_view provider_id, GatewayIdentity identity, bool sign_in,
        service::WallClock clock = now_ms);

    const std::string& endpoint() const { return endpoint_; }
    const std::shared_ptr<const kesto::models::HttpClient>& client() const { return client_; }
    const std::optional<SignIn>& sign_in() const { return sign_in_; }
    GatewayIdentity identity() const { return identity_; }
    const service::WallClock& clock() const { return clock_; }

  private:
    std::string endpoint_;
    std::shared_ptr<const kesto::models::HttpClient> client_;
    std::optional<SignIn> sign_in_;
    GatewayIdentity identity_ = GatewayIdentity::VClaude;
    service::WallClock clock_;
};

namespace providers {

// The fixed conversion of the provider's errors inside a model call.
kesto::models::ModelError model_error(const OrvanelError& error);

// A key (only without sign-in; absent is missingCredential) or the stored sign-in.
ModelResultOf<GatewayCredential> authorized_session(
    const OrvanelGateway& gateway, const kesto::models::SecretString* api_key,
    std::optional<std::string_view> rejected_access_token, bool force,
    const kesto::support::CancellationToken& token);

// A request without a body (GET) read whole: a 2xx body up to `success_limit` bytes, another
// status's up to 65,536 bytes (a longer one kept empty). Cancelled, or transport "request
// failed" when no head came.
ModelResultOf<HttpAnswer> send_gateway_model_request(
    const OrvanelGateway& gateway, std::string_view path, std::string_view conversation_id,
    const GatewayCredential& credential, bool long_context, std::size_t success_limit,
    const kesto::support::CancellationToken& token);

// 2xx passes; 401/403 authentication; 429 rateLimited with the Retry-After seconds; others the
// context-window rejection or http with the status and delay.
ModelResultOf<HttpAnswer> check_gateway_response(HttpAnswer answer);

// One streamed model call: POST `body` to the endpoint and `path`, read by the providers' driver
// with `process_line`; a 401 to a signed-in call is retried once after a forced refresh.
struct ModelCall {
    std::string path;
    std::string body;
    std::string conversation_id;
    const kesto::models::SecretString* api_key = nullptr;
    bool long_context = false;
    std::uint64_t idle_timeout_ms = 0;
    std::size_t max_line_bytes = kesto::models::kMaxEventLineBytes;
};
ModelResultOf<void> execute_model_call(
    const OrvanelGateway& gateway, const ModelCall& call,
    const std::function<kesto::models::LineResult(std::string_view)>& process_line,
    const kesto::models::ModelStreamSender& events, const kesto::support::CancellationToken& token);

}  // namespace providers

}  // namespace orvanel
