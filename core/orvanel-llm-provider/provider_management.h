#pragma once

// What the `provider/orvanel/...` requests use of the provider, as services the request server
// holds: the sign-in client, the credential store of stored sign-ins, the gateway client's
// catalog request, and the table of browser sign-in attempts those requests share. Start-up
// builds one OrvanelManagementState (management.h) for the whole process; every operation that
// can block takes the request's token and ends with a `cancelled` error when it fires.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/error.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "orvanel-llm-provider/credential_files.h"
#include "orvanel-llm-provider/gateway_catalog.h"
#include "orvanel-llm-provider/provider_error.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {

// One call to the gateway; `path` holds the query too. A sign-in request carries the client
// headers, with the gateway's host as "x-domain" when `gateway_domain` is set, or, made for a
// signed-in user, the headers of `signed_in` (its domain and bearer token).
struct GatewayRequest {
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;
    bool gateway_domain = false;
    const OrvanelSession* signed_in = nullptr;
};

// A failed gateway call; `code` is the error code of the gateway's envelope when it answered
// with one.
struct GatewayRequestError {
    OrvanelError error;
    std::optional<std::int64_t> code;
};

// The sign-in client of one client identity; every call carries its fixed client headers.
class SignInService {
  public:
    virtual ~SignInService() = default;

    // oauth::send_gateway_request: the envelope's `data` when the status is 2xx and `code` is
    // absent, 0 or 200.
    virtual kesto::support::Expected<nlohmann::json, GatewayRequestError> send_gateway_request(
        const GatewayRequest& request, const kesto::support::CancellationToken& token) = 0;
    // oauth::validate_authorization_url: the URL text to open, when it is a secure address on an
    // allowed sign-in host without user information.
    virtual ProviderResult<std::string> validate_authorization_url(std::string_view url) const = 0;
    // oauth::token_from_gateway: the session of a token answer's `data`.
    virtual ProviderResult<OrvanelSession> token_from_gateway(const nlohmann::json& data) const = 0;
    // oauth::list_accounts: the accounts the session may use (never empty).
    virtual ProviderResult<std::vector<GatewayAccount>> list_accounts(
        const OrvanelSession& session, const kesto::support::CancellationToken& token) = 0;
    // service::refreshed_session: refreshes the stored sign-in of `files` and stores the result.
    virtual ProviderResult<OrvanelSession> refreshed_session(
        const CredentialFileSet& files, const kesto::support::CancellationToken& token) = 0;
};

// Stored sign-ins, each under its provider's lock file; storage faults are `credentialStorage`.
class SessionStoreService {
  public:
    virtual ~SessionStoreService() = default;

    // None when nothing is stored.
    virtual ProviderResult<std::optional<OrvanelSession>> read(
        const CredentialFileSet& files, const kesto::support::CancellationToken& token) = 0;
    virtual ProviderResult<void> write(const CredentialFileSet& files,
                                       const OrvanelSession& session, const GatewayAccount& account,
                                       const kesto::support::CancellationToken& token) = 0;
    // True when a stored sign-in was deleted, false when none existed.
    virtual ProviderResult<bool> remove(const CredentialFileSet& files,
                                        const kesto::support::CancellationToken& token) = 0;
};

// A failure of the gateway client's request steps is a model error.
template <class T>
using ModelProviderResult = kesto::support::Expected<T, kesto::models::ModelError>;

// One answer of the gateway whose body has not been read yet.
class CatalogResponse {
  public:
    virtual ~CatalogResponse() = default;

    virtual int status() const = 0;
    // The whole body; a body longer than `limit` bytes fails without being kept.
    virtual ModelProviderResult<std::string> read_body(
        std::size_t limit, const kesto::support::CancellationToken& token) = 0;
};

// The gateway client of one provider configuration.
class CatalogGatewayService {
  public:
    virtual ~CatalogGatewayService() = default;

    // Obtains an authorized session (the stored sign-in, refreshed first when
    // `refreshed_session` is set, or the API key) and sends `request` with it under
    // `request_id`.
    virtual ModelProviderResult<std::unique_ptr<CatalogResponse>> send(
        const GatewayRequest& request, std::string_view request_id, bool refreshed_session,
        const kesto::support::CancellationToken& token) = 0;
};

// The response-status check of the gateway client: 2xx passes, 401 and 403 are authentication,
// 429 rate limited, anything else an HTTP status failure.
inline ModelProviderResult<void> check_response_status(int status) {
    using kesto::models::ModelError;
    if (status >= 200 && status < 300) return {};
    if (status == 401 || status == 403)
        return kesto::support::unexpected(ModelError::authentication());
    if (status == 429) return kesto::support::unexpected(ModelError::rate_limited(std::nullopt));
    return kesto::support::unexpected(
        ModelError::http(static_cast<std::uint16_t>(status), std::nullopt));
}

// One browser sign-in attempt between `oauth.start` and the poll that ends it.
struct SignInAttempt {
    std::string provider_id;
    OrvanelClientIdentity identity = OrvanelClientIdentity::VClaude;
    std::string gateway_state;
    std::optional<OrvanelSession> session;  // set once the token is known and the account is not
    std::chrono::steady_clock::time_point deadline;
};

// The attempts of the process, by attempt identifier; memory only. The lock is held only to
// insert or take out one attempt.
class SignInAttempts {
  public:
    void insert(std::string attempt_id, SignInAttempt attempt) {
        std::lock_guard guard(mutex_);
        attempts_.insert_or_assign(std::move(attempt_id), std::move(attempt));
    }
    // Removes the attempt and hands it over; none when there is no such attempt.
    std::optional<SignInAttempt> take(std::string_view attempt_id) {
        std::lock_guard guard(mutex_);
        const auto found = attempts_.find(attempt_id);
        if (found == attempts_.end()) return std::nullopt;
        SignInAttempt attempt = std::move(found->second);
        attempts_.erase(found);
        return attempt;
    }
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return attempts_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, SignInAttempt, std::less<>> attempts_;  // guarded by mutex_
};

// The provider management service: what the `provider/orvanel/...` requests use of the provider.
class OrvanelProviderManagement {
  public:
    virtual ~OrvanelProviderManagement() = default;

    // The provider credential directory, where stored sign-ins live.
    virtual std::filesystem::path credential_directory() const = 0;
    // SignInService::new over the gateway's base address.
    virtual ProviderResult<std::shared_ptr<SignInService>> new_oauth_client(
        OrvanelClientIdentity identity) = 0;
    virtual SessionStoreService& credential_store() = 0;
    // CatalogGatewayService::new over the gateway's base address and the credential directory.
    virtual ProviderResult<std::shared_ptr<CatalogGatewayService>> new_gateway(
        std::string_view provider_id, OrvanelClientIdentity identity,
        kesto::protocol::ModelAuthenticationMode mode, std::optional<std::string_view> api_key) = 0;

    // The clocks the attempts' lifetime and the sessions' expiry are measured on.
    virtual std::chrono::steady_clock::time_point monotonic_now() const {
        return std::chrono::steady_clock::now();
    }
    virtual std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // The sign-in attempts, empty at first.
    SignInAttempts& attempts() { return attempts_; }

  private:
    SignInAttempts attempts_;
};

}  // namespace orvanel
