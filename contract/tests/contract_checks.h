#pragma once

// What most contract tests ask: does a value pass a definition, and a request envelope to check.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"

namespace kesto::contract::test_support {

inline bool valid(std::string_view definition, const nlohmann::json& value) {
    return KAPContract::validate(value, definition);
}

// A request from the application with the identifier "r1".
inline nlohmann::json request(const std::string& method, nlohmann::json params) {
    return {{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace kesto::contract::test_support
