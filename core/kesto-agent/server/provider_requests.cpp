#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-agent/host_services.h"
#include "kesto-agent/server/handlers.h"
#include "kesto-protocol/provider.h"
#include "kesto-protocol/provider_results.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/uuid.h"
#include "orvanel-llm-provider/credential_files.h"
#include "orvanel-llm-provider/gateway_catalog.h"
#include "orvanel-llm-provider/provider_management.h"

namespace kesto::agent::server {

namespace {

using nlohmann::json;
using orvanel::OrvanelError;
using protocol::OrvanelClientIdentity;
using protocol::RpcMessage;
using protocol::RpcRequest;
namespace rpc = protocol::rpc;
using ProviderKind = OrvanelError::Kind;

constexpr std::size_t kCatalogBodyLimit = 4'194'304;
constexpr std::int64_t kSignInPending = 11217;
constexpr std::int64_t kAccountPending = 12151;
constexpr std::string_view kCatalogSessionId = "provider_management";
constexpr std::string_view kCatalogRunId = "model_catalog";

RpcMessage provider_failure(std::string id, OrvanelError error) {
    return error_mapping::orvanel_provider_error_response(std::move(id), error);
}

RpcMessage provider_failure(std::string id, ProviderKind kind) {
    return provider_failure(std::move(id), OrvanelError{kind});
}

// The client identity of `api_type`; the chat-completions type is not served by the gateway.
support::Expected<OrvanelClientIdentity, RpcMessage> identity_of(const RpcRequest& request,
                                                                 protocol::ModelApiType api_type) {
    if (const auto identity = protocol::orvanel_client_identity(api_type)) return *identity;
    return support::unexpected(provider_failure(request.id, ProviderKind::InvalidConfiguration));
}

orvanel::OrvanelProviderManagement& service_of(const RequestContext& context) {
    return *context.state.provider_management;
}

support::Expected<orvanel::CredentialFileSet, RpcMessage> credential_files(
    const RpcRequest& request, const orvanel::OrvanelProviderManagement& service,
    std::string_view provider_id, OrvanelClientIdentity identity) {
    auto files =
        orvanel::credential_file_path(service.credential_directory(), provider_id, identity);
    if (files) return std::move(files).value();
    const auto kind = files.error().kind == orvanel::CredentialFileError::Kind::InvalidProviderId
                          ? ProviderKind::InvalidConfiguration
                          : ProviderKind::CredentialStorage;
    return support::unexpected(provider_failure(request.id, kind));
}

// The provider kinds a failed catalog request is answered with.
ProviderKind catalog_kind(models::ModelErrorKind kind) {
    using Kind = models::ModelErrorKind;
    switch (kind) {
        case Kind::cancelled:
            return ProviderKind::Cancelled;
        case Kind::missingCredential:
            return ProviderKind::MissingCredential;
        case Kind::authentication:
            return ProviderKind::Authentication;
        default:
            break;
    }
    return ProviderKind::Transport;
}

// The member `name` of an object (the step "/data/models" takes twice), or null.
const json* member(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

// Overwrites a secret before its memory is given back.
class SecretWiper {
  public:
    explicit SecretWiper(std::string& secret) : secret_(secret) {}
    SecretWiper(const SecretWiper&) = delete;
    SecretWiper& operator=(const SecretWiper&) = delete;
    ~SecretWiper() {
        volatile char* bytes = secret_.data();
        for (std::size_t i = 0; i < secret_.size(); ++i) bytes[i] = '\0';
        secret_.clear();
    }

  private:
    std::string& secret_;
};

RpcMessage oauth_start(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OrvanelProviderParams>(request);
    if (!params) return std::move(params).error();
    auto identity = identity_of(request, params->api_type);
    if (!identity) return std::move(identity).error();
    orvanel::OrvanelProviderManagement& service = service_of(context);
    // Only checks the provider and secures the directory before the gateway is asked.
    if (auto files = credential_files(request, service, params->provider_id, *identity); !files) {
        return std::move(files).error();
    }
    auto client = service.new_oauth_client(*identity);
    if (!client) return provider_failure(std::move(request.id), client.error());

    auto data = (*client)->send_gateway_request(
        {"POST", "/v2/plugin/auth/state?platform=CLI", json::object(), true, nullptr},
        context.token);
    if (!data) return provider_failure(std::move(request.id), data.error().error);
    auto state = orvanel::oauth::required_string(*data, "state");
    if (!state) return provider_failure(std::move(request.id), state.error());
    auto auth_url = orvanel::oauth::required_string(*data, "authUrl");
    if (!auth_url) return provider_failure(std::move(request.id), auth_url.error());
    auto url = (*client)->validate_authorization_url(*auth_url);
    if (!url) return provider_failure(std::move(request.id), url.error());

    protocol::OrvanelOAuthLoginStart result;
    result.attempt_id = support::uuid_v4();
    result.authorization_url = std::move(url).value();
    service.attempts().insert(
        result.attempt_id,
        orvanel::SignInAttempt{std::move(params->provider_id), *identity, std::move(state).value(),
                               std::nullopt,
                               service.monotonic_now() +
                                   std::chrono::seconds(protocol::kOAuthAttemptLifetimeSeconds)});
    return rpc::success_response(std::move(request.id), result);
}

RpcMessage poll_answer(std::string id, protocol::OrvanelOAuthLoginState state) {
    return rpc::success_response(std::move(id), protocol::OrvanelOAuthLoginPoll{state});
}

RpcMessage oauth_poll(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OrvanelOAuthPollParams>(request);
    if (!params) return std::move(params).error();
    orvanel::OrvanelProviderManagement& service = service_of(context);
    orvanel::SignInAttempts& attempts = service.attempts();

    auto taken = attempts.take(params->attempt_id);
    if (!taken || service.monotonic_now() >= taken->deadline) {
        return provider_failure(std::move(request.id), ProviderKind::AuthorizationExpired);
    }
    orvanel::SignInAttempt attempt = std::move(taken).value();
    auto client = service.new_oauth_client(attempt.identity);
    if (!client) return provider_failure(std::move(request.id), client.error());

    // A pending or cancelled poll leaves the attempt for the next one; every other end drops it.
    const auto put_back = [&] { attempts.insert(params->attempt_id, attempt); };
    const auto failed = [&](OrvanelError error) {
        if (error.kind == ProviderKind::Cancelled) put_back();
        return provider_failure(std::move(request.id), error);
    };
    const std::string state_query = orvanel::oauth::urlencoding(attempt.gateway_state);

    if (!attempt.session) {
        auto token_data = (*client)->send_gateway_request(
            {"GET", "/v2/plugin/auth/token?state=" + state_query, std::nullopt}, context.token);
        if (!token_data) {
            if (token_data.error().code == kSignInPending) {
                put_back();
                return poll_answer(std::move(request.id),
                                   protocol::OrvanelOAuthLoginState::Pending);
            }
            return failed(token_data.error().error);
        }
        auto session = (*client)->token_from_gateway(*token_data);
        if (!session) return failed(session.error());
        attempt.session = std::move(session).value();
    }

    auto account_data =
        (*client)->send_gateway_request({"GET", "/v2/plugin/login/account?state=" + state_query,
                                         std::nullopt, false, &*attempt.session},
                                        context.token);
    if (!account_data) {
        if (account_data.error().code == kAccountPending) {
            put_back();
            return poll_answer(std::move(request.id), protocol::OrvanelOAuthLoginState::Pending);
        }
        return failed(account_data.error().error);
    }
    auto signed_in = orvanel::account_from_gateway(*account_data);
    if (!signed_in) return failed(signed_in.error());
    auto accounts = (*client)->list_accounts(*attempt.session, context.token);
    if (!accounts) return failed(accounts.error());
    const auto chosen = std::find_if(accounts->begin(), accounts->end(),
                                     [&](const auto& a) { return a.uid == signed_in->uid; });
    if (chosen == accounts->end()) return failed({ProviderKind::Authentication});

    auto files = credential_files(request, service, attempt.provider_id, attempt.identity);
    if (!files) return std::move(files).error();
    if (auto stored =
            service.credential_store().write(*files, *attempt.session, *chosen, context.token);
        !stored) {
        return failed(stored.error());
    }
    return poll_answer(std::move(request.id), protocol::OrvanelOAuthLoginState::Authenticated);
}

RpcMessage oauth_status(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OrvanelProviderParams>(request);
    if (!params) return std::move(params).error();
    auto identity = identity_of(request, params->api_type);
    if (!identity) return std::move(identity).error();
    orvanel::OrvanelProviderManagement& service = service_of(context);
    auto files = credential_files(request, service, params->provider_id, *identity);
    if (!files) return std::move(files).error();

    auto stored = service.credential_store().read(*files, context.token);
    if (!stored) return provider_failure(std::move(request.id), stored.error());
    protocol::OrvanelOAuthStatus result;
    if (*stored) {
        const orvanel::OrvanelSession& session = **stored;
        const std::int64_t now = service.now_ms();
        result.expires_at_ms = session.expires_at_ms;
        result.authenticated = !session.refresh_expired(now);
        if (result.authenticated && session.needs_refresh(now)) {
            auto client = service.new_oauth_client(*identity);
            if (!client) return provider_failure(std::move(request.id), client.error());
            auto refreshed = (*client)->refreshed_session(*files, context.token);
            if (!refreshed) return provider_failure(std::move(request.id), refreshed.error());
            result.expires_at_ms = refreshed->expires_at_ms;
        }
    }
    return rpc::success_response(std::move(request.id), result);
}

RpcMessage oauth_logout(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OrvanelProviderParams>(request);
    if (!params) return std::move(params).error();
    auto identity = identity_of(request, params->api_type);
    if (!identity) return std::move(identity).error();
    orvanel::OrvanelProviderManagement& service = service_of(context);
    auto files = credential_files(request, service, params->provider_id, *identity);
    if (!files) return std::move(files).error();

    auto removed = service.credential_store().remove(*files, context.token);
    if (!removed) return provider_failure(std::move(request.id), removed.error());
    // No continuation made under the old sign-in may be reused, and no run or aside goes on
    // under it.
    context.state.runtime->remove_matching_continuations(std::nullopt, std::nullopt);
    context.state.runtime->remove_matching_runs(std::nullopt, std::nullopt);
    return rpc::success_response(std::move(request.id),
                                 protocol::OrvanelOAuthLogoutResult{*removed});
}

// The API key the application holds for the provider; none when it gives none.
support::Expected<std::optional<std::string>, RpcMessage> ask_api_key(
    const RpcRequest& request, const RequestContext& context, std::string_view provider_id) {
    core::CoreError host_failure;
    host_failure.kind = core::CoreError::Kind::HostService;
    if (!context.host_services) {
        host_failure.reason = std::string(kHostChannelClosed);
        return support::unexpected(error_mapping::core_error_response(request.id, host_failure));
    }
    auto key = context.host_services->credential(provider_id, kCatalogSessionId, kCatalogRunId,
                                                 context.token);
    if (key) return std::move(key).value();
    if (key.error().kind == HostServiceError::Kind::Cancelled) {
        return support::unexpected(provider_failure(request.id, ProviderKind::Cancelled));
    }
    host_failure.reason = std::move(key).error().message;
    return support::unexpected(error_mapping::core_error_response(request.id, host_failure));
}

RpcMessage models(RpcRequest request, const RequestContext& context) {
    auto params = read_valid_params<protocol::OrvanelModelsParams>(request);
    if (!params) return std::move(params).error();
    // A plain string with a flag rather than an optional one: g++ 12 misjudges the optional's
    // destruction as a read of uninitialised memory once this handler is inlined.
    std::string api_key;
    bool has_api_key = false;
    SecretWiper wiper(api_key);
    if (params->authentication_mode == protocol::ModelAuthenticationMode::ApiKey) {
        auto key = ask_api_key(request, context, params->provider_id);
        if (!key) return std::move(key).error();
        if (auto& given = *key) {
            api_key = std::move(*given);
            has_api_key = true;
        }
    }
    auto identity = identity_of(request, params->api_type);
    if (!identity) return std::move(identity).error();
    orvanel::OrvanelProviderManagement& service = service_of(context);
    auto gateway =
        service.new_gateway(params->provider_id, *identity, params->authentication_mode,
                            has_api_key ? std::optional<std::string_view>(api_key) : std::nullopt);
    if (!gateway) return provider_failure(std::move(request.id), gateway.error());

    const orvanel::GatewayRequest config{"GET", "/v3/config", std::nullopt};
    const std::string request_id = support::uuid_v4();
    auto response = (*gateway)->send(config, request_id, false, context.token);
    // A stale stored sign-in gets one refresh; an API key is what it is.
    if (response && (*response)->status() == 401 &&
        params->authentication_mode == protocol::ModelAuthenticationMode::OAuth) {
        response = (*gateway)->send(config, request_id, true, context.token);
    }
    if (!response) {
        return provider_failure(std::move(request.id), catalog_kind(response.error().kind()));
    }
    if (auto status = orvanel::check_response_status((*response)->status()); !status) {
        return provider_failure(std::move(request.id), catalog_kind(status.error().kind()));
    }
    auto body = (*response)->read_body(kCatalogBodyLimit, context.token);
    if (!body) return provider_failure(std::move(request.id), catalog_kind(body.error().kind()));

    auto document = support::parse_json(*body);
    if (!document) return provider_failure(std::move(request.id), ProviderKind::Transport);
    const json* elements = member(*document, "data");
    if (elements) elements = member(*elements, "models");
    if (!elements || !elements->is_array()) {
        return provider_failure(std::move(request.id), ProviderKind::Transport);
    }
    const std::vector<json> entries(elements->begin(), elements->end());
    protocol::ModelCatalogResult result;
    for (auto& model : orvanel::read_catalog_models(std::span<const json>(entries))) {
        result.data.push_back({model.configured_id(*identity == OrvanelClientIdentity::VCodex),
                               std::move(model.name)});
    }
    return rpc::success_response(std::move(request.id), result);
}

}  // namespace

RpcMessage handle_provider_request(Method method, RpcRequest request,
                                   const RequestContext& context) {
    switch (method) {
        case Method::OrvanelModels:
            return models(std::move(request), context);
        case Method::OrvanelOauthStart:
            return oauth_start(std::move(request), context);
        case Method::OrvanelOauthPoll:
            return oauth_poll(std::move(request), context);
        case Method::OrvanelOauthStatus:
            return oauth_status(std::move(request), context);
        case Method::OrvanelOauthLogout:
            return oauth_logout(std::move(request), context);
        default:
            break;
    }
    return method_not_found(std::move(request));
}

}  // namespace kesto::agent::server
