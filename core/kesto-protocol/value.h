#pragma once

// Helpers over generic JSON values: the store's record writers build payload objects with them and
// its readers take scalars back out with the same texts as the record reader.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol::value {

// A copy that shares nothing; a non-finite float becomes null.
nlohmann::json deep_copy(const nlohmann::json& value);

inline nlohmann::json from_str(std::string_view text) { return std::string(text); }
inline nlohmann::json from_string(std::string text) { return nlohmann::json(std::move(text)); }

// The member's value when `value` is an object that holds `key`.
const nlohmann::json* object_get(const nlohmann::json& value, std::string_view key);
// As object_get, with null for "not there".
const nlohmann::json& index(const nlohmann::json& value, std::string_view key);

inline support::JsonContent to_buffered_content(nlohmann::json&& value) { return support::to_content(std::move(value)); }

// Writers' small pieces: a list of records by their own writers, an optional value or null, and an
// enumeration's wire name.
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

read::ReadResult<std::uint64_t> read_u64(nlohmann::json&& value);
read::ReadResult<std::uint64_t> read_usize(nlohmann::json&& value);
read::ReadResult<std::uint32_t> read_u32(nlohmann::json&& value);
read::ReadResult<bool> read_bool(nlohmann::json&& value);
read::ReadResult<support::UtcTime> read_timestamp(nlohmann::json&& value);

// An enumeration given as an object with exactly one member, whose key is the name and whose value
// is null.
template <read::EnumType E>
read::ReadResult<E> read_enum_from_object(nlohmann::json&& value) {
    if (value.is_object() && value.size() != 1) {
        return support::unexpected(support::JsonReadError{"invalid value: map, expected map with a single key"});
    }
    return read::from_json_value<E>(std::move(value));
}

}  // namespace kesto::protocol::value

namespace kesto::protocol::value_map {

// Insertions into an object under construction; a key that is already present is replaced.
inline void insert_string(nlohmann::json& object, std::string_view key, std::string_view text) {
    object[std::string(key)] = std::string(text);
}
inline void insert_bool(nlohmann::json& object, std::string_view key, bool flag) { object[std::string(key)] = flag; }
inline void insert_optional_unsigned(nlohmann::json& object, std::string_view key, std::optional<std::uint64_t> n) {
    object[std::string(key)] = value::or_null(n);
}
inline void insert_optional_value(nlohmann::json& object, std::string_view key, const std::optional<nlohmann::json>& v) {
    object[std::string(key)] = v ? value::deep_copy(*v) : nlohmann::json(nullptr);
}

// Records are written by their own `to_json_value()`.
template <class R>
void insert_record(nlohmann::json& object, std::string_view key, const R& record) {
    object[std::string(key)] = record.to_json_value();
}
template <class R>
void insert_optional_record(nlohmann::json& object, std::string_view key, const std::optional<R>& record) {
    object[std::string(key)] = record ? record->to_json_value() : nlohmann::json(nullptr);
}
template <class R>
void insert_list(nlohmann::json& object, std::string_view key, const std::vector<R>& records) {
    object[std::string(key)] = value::list_of(records);
}

}  // namespace kesto::protocol::value_map
