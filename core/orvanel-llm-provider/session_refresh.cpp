#include "orvanel-llm-provider/session_refresh.h"

#include <utility>

namespace orvanel::service {

namespace {

using kesto::support::unexpected;
using Kind = OrvanelError::Kind;

constexpr std::string_view kRefreshPath = "/v2/plugin/auth/token/refresh";
constexpr std::string_view kRefreshSource = "plugin";

}  // namespace

ProviderResult<OrvanelSession> refreshed_session(
    const OrvanelOAuthClient& client, const OrvanelCredentialStore& store,
    std::optional<std::string_view> rejected_access_token, bool force,
    const kesto::support::CancellationToken& token, const WallClock& clock) {
    // The lock is held from here to the end, across both gateway requests.
    auto loaded = store::load_session_blocking(store, token);
    if (!loaded) return unexpected(std::move(loaded).error());
    if (!loaded->session) return fail(Kind::MissingCredential);
    OrvanelSession& stored = *loaded->session;

    if (rejected_access_token && stored.access_token != *rejected_access_token) {
        return std::move(stored);
    }
    const std::int64_t now = clock();
    if (!force && !stored.needs_refresh(now)) return std::move(stored);
    if (stored.refresh_expired(now)) return fail(Kind::Authentication);

    auto headers = auth::oauth_client_headers(client.identity_strings(), &stored.domain);
    if (!headers) return unexpected(std::move(headers).error());
    if (auto added = auth::insert(*headers, "x-refresh-token", stored.refresh_token); !added) {
        return unexpected(std::move(added).error());
    }
    if (auto added = auth::insert(*headers, "x-auth-refresh-source", kRefreshSource); !added) {
        return unexpected(std::move(added).error());
    }
    const nlohmann::json empty = nlohmann::json::object();
    auto data = oauth::send_gateway_request(client, "POST", kRefreshPath, *headers, &empty, token);
    if (!data) return fail(data.error().kind);
    auto fresh = oauth::token_from_gateway(*data, &stored, clock());
    if (!fresh) return unexpected(std::move(fresh).error());

    auto accounts = oauth::list_accounts(client, fresh->access_token, fresh->domain, token);
    if (!accounts) return unexpected(std::move(accounts).error());
    const GatewayAccount* account = oauth::find_account(*accounts, stored.uid);
    if (account == nullptr) return fail(Kind::Authentication);

    OrvanelSession session;
    session.access_token = std::move(fresh->access_token);
    session.refresh_token = std::move(fresh->refresh_token);
    session.expires_at_ms = fresh->expires_at_ms;
    session.refresh_expires_at_ms = fresh->refresh_expires_at_ms;
    session.domain = std::move(fresh->domain);
    session.uid = account->uid;
    session.enterprise_id = account->enterprise_id;
    if (auto written = store::write_session_blocking(store, std::move(loaded->lock), session);
        !written) {
        return unexpected(std::move(written).error());
    }
    return session;
}

}  // namespace orvanel::service
