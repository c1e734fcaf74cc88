#pragma once

// Reading the stored forms of the agent client's records: one error type and the readers of
// their members, so that every record refuses a missing or mistyped member the same way.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

// Reads one member into `variable`, or returns the reader's error from the enclosing function.
#define KESTO_READ(variable, expression) \
    auto variable = (expression);        \
    if (!variable) return ::kesto::support::unexpected(std::move(variable).error())

namespace kesto {

// Why a stored record could not be read.
struct StoredFormError {
    std::string message;
    friend bool operator==(const StoredFormError&, const StoredFormError&) = default;
};
template <class T>
using Stored = support::Expected<T, StoredFormError>;

namespace stored {
// A required member; null counts as missing.
Stored<const nlohmann::json*> member(const nlohmann::json& object, const char* key);
Stored<std::string> text(const nlohmann::json& object, const char* key);
Stored<std::int64_t> integer(const nlohmann::json& object, const char* key);
// Absent or null: nothing.
Stored<std::optional<std::string>> optionalText(const nlohmann::json& object, const char* key);
Stored<std::optional<std::int64_t>> optionalInteger(const nlohmann::json& object, const char* key);
Stored<bool> boolean(const nlohmann::json& object, const char* key);
// A count: an integer of at least 0.
Stored<std::optional<std::uint64_t>> optionalCount(const nlohmann::json& object, const char* key);
// A member read by a record's own reader, absent when the key is absent or null.
template <class T, class Read>
Stored<std::optional<T>> optionalRecord(const nlohmann::json& object, const char* key, Read read) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<T>();
    auto item = read(*found);
    if (!item) return support::unexpected(item.error());
    return std::optional<T>(std::move(*item));
}
// A string that must be one of `names`; the index of the match.
Stored<std::size_t> oneOf(const nlohmann::json& object, const char* key,
                          std::initializer_list<const char*> names);
// Absent or null: an empty list; each element read by `read`.
template <class T, class Read>
Stored<std::vector<T>> list(const nlohmann::json& object, const char* key, Read read) {
    std::vector<T> items;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return items;
    if (!found->is_array())
        return support::unexpected(StoredFormError{std::string("\"") + key + "\" is not an array"});
    for (const auto& element : *found) {
        auto item = read(element);
        if (!item) return support::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}
}  // namespace stored

}  // namespace kesto
