#pragma once

// The result writers' small pieces: a list of records by their own writers, an optional value or
// null, and an enumeration's wire name.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"

namespace kesto::protocol::value {

template <class R>
nlohmann::json list_of(const std::vector<R>& records) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& record : records) items.push_back(record.to_json_value());
    return items;
}
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
template <read::EnumType E>
std::string name_of(E value) {
    return std::string(read::enum_name(value));
}
template <read::EnumType E>
nlohmann::json name_or_null(const std::optional<E>& value) {
    return value ? nlohmann::json(name_of(*value)) : nlohmann::json(nullptr);
}

}  // namespace kesto::protocol::value
