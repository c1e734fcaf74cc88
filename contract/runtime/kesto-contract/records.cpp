#include "kesto-contract/records.h"

#include <cmath>

#include "kesto-contract/value_checks.h"

namespace kesto::contract::runtime {

namespace {

using value_t = nlohmann::json::value_t;

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool double_equals_signed(double d, std::int64_t i) {
    return d >= -kTwoTo63 && d < kTwoTo63 && std::trunc(d) == d &&
           static_cast<std::int64_t>(d) == i;
}

bool double_equals_unsigned(double d, std::uint64_t u) {
    return d >= 0.0 && d < kTwoTo64 && std::trunc(d) == d && static_cast<std::uint64_t>(d) == u;
}

bool numbers_equal(const nlohmann::json& a, const nlohmann::json& b) {
    const value_t ta = a.type();
    const value_t tb = b.type();
    if (ta == value_t::number_float && tb == value_t::number_float) {
        return a.get<double>() == b.get<double>();
    }
    if (ta == value_t::number_float || tb == value_t::number_float) {
        const nlohmann::json& d = ta == value_t::number_float ? a : b;
        const nlohmann::json& i = ta == value_t::number_float ? b : a;
        return i.type() == value_t::number_unsigned
                   ? double_equals_unsigned(d.get<double>(), i.get<std::uint64_t>())
                   : double_equals_signed(d.get<double>(), i.get<std::int64_t>());
    }
    if (ta == value_t::number_unsigned && tb == value_t::number_unsigned) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (ta == value_t::number_integer && tb == value_t::number_integer) {
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const nlohmann::json& s = ta == value_t::number_integer ? a : b;
    const nlohmann::json& u = ta == value_t::number_integer ? b : a;
    const std::int64_t signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

std::optional<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> read_flag(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<double> read_amount(const nlohmann::json& value) {
    return number_value(value);
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_equal(a[i], b[i])) return false;
            }
            return true;
        }
        case value_t::object: {
            if (a.size() != b.size()) return false;
            for (const auto& [key, item] : a.items()) {
                const auto other = b.find(key);
                if (other == b.end() || !json_equal(item, *other)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

bool json_equal(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || json_equal(*a, *b);
}

}  // namespace kesto::contract::runtime
