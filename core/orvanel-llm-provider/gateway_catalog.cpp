#include "orvanel-llm-provider/gateway_catalog.h"

#include <cstdint>

#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {
namespace {

bool is_true(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// A member's text as the gateway's identifiers are read (see oauth::text_value).
std::optional<std::string> identifier_text(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    return oauth::text_value(*it);
}

}  // namespace

std::optional<CatalogModel> read_catalog_model(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    CatalogModel model;
    model.id = id->get<std::string>();
    auto name = element.find("name");
    if (name != element.end() && name->is_string() &&
        !name->get_ref<const std::string&>().empty()) {
        model.name = name->get<std::string>();
    } else {
        model.name = model.id;
    }
    return model;
}

std::vector<CatalogModel> read_catalog_models(std::span<const nlohmann::json> elements) {
    std::vector<CatalogModel> models;
    for (const nlohmann::json& element : elements) {
        if (element.is_object() && is_true(element, "disabled")) continue;
        if (auto model = read_catalog_model(element)) models.push_back(std::move(*model));
    }
    return models;
}

kesto::support::Expected<GatewayAccount, OrvanelError> account_from_gateway(
    const nlohmann::json& entry) {
    if (!entry.is_object())
        return kesto::support::unexpected(OrvanelError{OrvanelError::Kind::InvalidResponse});
    auto uid = identifier_text(entry, "uid");
    if (!uid) return kesto::support::unexpected(OrvanelError{OrvanelError::Kind::InvalidResponse});
    GatewayAccount account;
    account.uid = std::move(*uid);
    account.enterprise_id = identifier_text(entry, "enterpriseId").value_or(std::string());
    return account;
}

kesto::support::Expected<std::vector<GatewayAccount>, OrvanelError> read_plugin_accounts(
    std::span<const nlohmann::json> entries) {
    std::vector<GatewayAccount> accounts;
    for (const nlohmann::json& entry : entries) {
        if (!entry.is_object() || !is_true(entry, "pluginEnabled")) continue;
        auto account = account_from_gateway(entry);
        if (!account) return kesto::support::unexpected(account.error());
        accounts.push_back(std::move(*account));
    }
    return accounts;
}

}  // namespace orvanel
