#include "kesto-protocol/provider_results.h"

#include "kesto-protocol/value.h"

namespace kesto::protocol {

nlohmann::json ModelCatalogEntry::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    object["displayName"] = display_name;
    return object;
}

nlohmann::json ModelCatalogResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["data"] = value::list_of(data);
    return object;
}

nlohmann::json OrvanelOAuthLoginStart::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["attemptId"] = attempt_id;
    object["authorizationUrl"] = authorization_url;
    object["expiresInSeconds"] = expires_in_seconds;
    return object;
}

nlohmann::json OrvanelOAuthLoginPoll::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["state"] = value::name_of(state);
    return object;
}

nlohmann::json OrvanelOAuthStatus::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["authenticated"] = authenticated;
    object["expiresAtMs"] =
        expires_at_ms ? nlohmann::json(*expires_at_ms) : nlohmann::json(nullptr);
    return object;
}

nlohmann::json OrvanelOAuthLogoutResult::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["removed"] = removed;
    return object;
}

}  // namespace kesto::protocol
