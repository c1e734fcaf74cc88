#pragma once

// What the generated contract records share: the one error of a failed read, the result of a
// checked read, and the value readers and the JSON equality that the generated field readers and
// comparisons use.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kesto::contract {

// Every failed read of a record, whichever key failed and however.
enum class KAPDecodeError { invalidContract };

// A record read from JSON, or the error `invalidContract`.
template <class T>
class KAPDecoded {
  public:
    KAPDecoded(T value) : value_(std::move(value)) {}
    KAPDecoded(KAPDecodeError) {}

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    // Throws std::bad_optional_access when there is no record.
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return *std::move(value_); }
    const T* operator->() const { return &*value_; }
    KAPDecodeError error() const { return KAPDecodeError::invalidContract; }

  private:
    std::optional<T> value_;
};

namespace runtime {

// The values of the record field kinds, or nothing when the JSON case does not fit the kind.
std::optional<std::string> read_text(const nlohmann::json& value);
std::optional<bool> read_flag(const nlohmann::json& value);
// A double as it is; a signed or unsigned integer as the nearest double.
std::optional<double> read_amount(const nlohmann::json& value);

// Equality of JSON values where numbers of different cases are equal when they denote the same
// value (7, 7u and 7.0 are equal; -1 never equals an unsigned number); strings, booleans and null
// compare by value, arrays item by item, objects key by key.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);
bool json_equal(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b);

}  // namespace runtime
}  // namespace kesto::contract
