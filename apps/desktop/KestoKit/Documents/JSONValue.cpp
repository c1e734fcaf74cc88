#include "Documents/JSONValue.h"

#include <cmath>
#include <limits>

#include "kesto-contract/records.h"
#include "kesto-support/json_reader.h"

namespace kesto {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool integral(double d) {
    return std::isfinite(d) && std::trunc(d) == d;
}

bool allFinite(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float:
            return std::isfinite(value.get_ref<const double&>());
        case nlohmann::json::value_t::array:
            for (const auto& item : value) {
                if (!allFinite(item)) return false;
            }
            return true;
        case nlohmann::json::value_t::object:
            for (const auto& [key, item] : value.items()) {
                if (!allFinite(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

}  // namespace

std::optional<std::int64_t> jsonInt64(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            if (!integral(d) || d < -kTwoTo63 || d >= kTwoTo63) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> jsonUInt64(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: {
            const auto i = value.get<std::int64_t>();
            if (i < 0) return std::nullopt;
            return static_cast<std::uint64_t>(i);
        }
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: {
            const double d = value.get<double>();
            if (!integral(d) || d < 0.0 || d >= kTwoTo64) {
                // A negative zero is 0.
                if (d == 0.0) return 0;
                return std::nullopt;
            }
            return static_cast<std::uint64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> jsonDouble(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

support::Expected<JSONValue, std::string> JSONValue::parse(std::string_view text) {
    auto parsed = support::parse_json(text);
    if (!parsed) return support::unexpected(parsed.error().display());
    return JSONValue(std::move(*parsed));
}

support::Expected<std::string, std::string> JSONValue::dump() const {
    if (!allFinite(value_))
        return support::unexpected(std::string("a NaN or infinite number cannot be written"));
    return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

JSONValue::Kind JSONValue::kind() const {
    switch (value_.type()) {
        case nlohmann::json::value_t::boolean:
            return Kind::boolean;
        case nlohmann::json::value_t::number_float:
            return Kind::number;
        case nlohmann::json::value_t::number_integer:
            return Kind::signedNumber;
        case nlohmann::json::value_t::number_unsigned:
            return value_.get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? Kind::signedNumber
                       : Kind::unsignedNumber;
        case nlohmann::json::value_t::string:
            return Kind::string;
        case nlohmann::json::value_t::array:
            return Kind::array;
        case nlohmann::json::value_t::object:
            return Kind::object;
        default:
            return Kind::null;
    }
}

std::optional<bool> JSONValue::boolValue() const {
    if (!value_.is_boolean()) return std::nullopt;
    return value_.get<bool>();
}

std::optional<std::string> JSONValue::stringValue() const {
    if (!value_.is_string()) return std::nullopt;
    return value_.get_ref<const std::string&>();
}

const nlohmann::json::array_t* JSONValue::arrayValue() const {
    return value_.is_array() ? value_.get_ptr<const nlohmann::json::array_t*>() : nullptr;
}

const nlohmann::json::object_t* JSONValue::objectValue() const {
    return value_.is_object() ? value_.get_ptr<const nlohmann::json::object_t*>() : nullptr;
}

const nlohmann::json* JSONValue::member(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    const auto& object = value_.get_ref<const nlohmann::json::object_t&>();
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &found->second;
}

std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
    if (const auto* found = member(key)) return JSONValue(*found);
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    return jsonDouble(value_);
}

std::optional<std::int64_t> JSONValue::int64Value() const {
    return jsonInt64(value_);
}

std::optional<std::uint64_t> JSONValue::uint64Value() const {
    return jsonUInt64(value_);
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    return contract::runtime::json_equal(a.value_, b.value_);
}

}  // namespace kesto
