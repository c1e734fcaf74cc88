#pragma once

// The entries of two lists that the maker's model gateway returns, turned into the agent core's
// records one by one and in the gateway's order: the model catalog ("/data/models") into
// CatalogModel, and the account list ("accounts") into GatewayAccount. Unusable catalog entries
// are left out; an enabled account entry without a usable "uid" fails the whole list.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"
#include "orvanel-llm-provider/provider_error.h"

namespace orvanel {

struct CatalogModel {
    std::string id;    // never empty; exactly as the catalog gives it
    std::string name;  // never empty; the id when the catalog gives no usable name

    // The identifier under which the model is offered and later requested; `responses` for the
    // VCodex identity. A VClaude long-context variant is offered under its base and "[1m]".
    std::string configured_id(bool responses) const;

    friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};

struct GatewayAccount {
    std::string uid;            // never empty
    std::string enterprise_id;  // empty when the entry gives none

    friend bool operator==(const GatewayAccount&, const GatewayAccount&) = default;
};

// The model of one catalog element, or nothing when the element is not an object or has no
// non-empty string "id".
std::optional<CatalogModel> read_catalog_model(const nlohmann::json& element);

// The usable models of the catalog, in its order; elements whose "disabled" is true are skipped.
std::vector<CatalogModel> read_catalog_models(std::span<const nlohmann::json> elements);

// One entry of the gateway's account list (or the data of its login-account response): "uid"
// and "enterpriseId" as a non-empty string (unchanged) or a number (its decimal text). Without a
// usable "uid" the entry fails with InvalidResponse; "enterpriseId" never fails and is empty
// when unusable.
kesto::support::Expected<GatewayAccount, OrvanelError> account_from_gateway(
    const nlohmann::json& entry);

// The accounts of the entries whose "pluginEnabled" is true, in list order; or the failure of the
// first such entry that account_from_gateway refuses, with nothing gathered kept.
kesto::support::Expected<std::vector<GatewayAccount>, OrvanelError> read_plugin_accounts(
    std::span<const nlohmann::json> entries);

}  // namespace orvanel
