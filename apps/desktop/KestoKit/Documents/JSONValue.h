#pragma once

// The application's generic JSON value. It holds an nlohmann::json and gives it the application's
// rules: eight cases, numbers compared by mathematical value whatever their case, and accessors
// that answer "absent" instead of throwing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

namespace kesto {

class JSONValue {
  public:
    enum class Kind { boolean, number, signedNumber, unsignedNumber, string, array, object, null };

    JSONValue() = default;  // null
    explicit JSONValue(nlohmann::json value) : value_(std::move(value)) {}

    static JSONValue integer(std::int64_t value) { return JSONValue(nlohmann::json(value)); }
    static JSONValue unsignedInteger(std::uint64_t value) {
        return JSONValue(nlohmann::json(value));
    }
    static JSONValue number(double value) { return JSONValue(nlohmann::json(value)); }
    static JSONValue string(std::string value) {
        return JSONValue(nlohmann::json(std::move(value)));
    }
    static JSONValue boolean(bool value) { return JSONValue(nlohmann::json(value)); }
    static JSONValue object() { return JSONValue(nlohmann::json::object()); }
    static JSONValue array() { return JSONValue(nlohmann::json::array()); }

    // Reads one JSON text with the project's parser (nesting limit, duplicate keys keep the last).
    static support::Expected<JSONValue, std::string> parse(std::string_view text);
    // Compact text with keys in byte order; fails for a NaN or an infinity anywhere in the value.
    support::Expected<std::string, std::string> dump() const;

    // A non-negative integer that fits a signed 64-bit integer is `signedNumber`, as a reader of
    // JSON text would classify it.
    Kind kind() const;

    std::optional<bool> boolValue() const;
    std::optional<std::string> stringValue() const;
    const nlohmann::json::array_t* arrayValue() const;
    const nlohmann::json::object_t* objectValue() const;
    // The member of an object; absent for a missing key and for every other case.
    std::optional<JSONValue> operator[](std::string_view key) const;
    // The same without a copy; null when absent.
    const nlohmann::json* member(std::string_view key) const;

    std::optional<double> doubleValue() const;
    std::optional<std::int64_t> intValue() const { return int64Value(); }
    std::optional<std::int64_t> int64Value() const;
    std::optional<std::uint64_t> uint64Value() const;

    const nlohmann::json& json() const& { return value_; }
    nlohmann::json&& json() && { return std::move(value_); }

    // The typed record of the contract, read after its check.
    template <class T>
    std::optional<T> decoded() const {
        auto decoded = T::from_json(value_);
        if (!decoded) return std::nullopt;
        return std::move(decoded).value();
    }

    friend bool operator==(const JSONValue& a, const JSONValue& b);

  private:
    nlohmann::json value_;
};

// The accessors' number rules on a plain nlohmann value, for code that holds one.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& value);
std::optional<std::uint64_t> jsonUInt64(const nlohmann::json& value);
std::optional<double> jsonDouble(const nlohmann::json& value);

}  // namespace kesto
