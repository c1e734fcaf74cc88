#pragma once

// The record writers: the same description that reads a record (RecordTraits, EnumTraits,
// TaggedTraits in record_reader.h) writes it, in one of two forms.
//
//   direct  compact JSON text with the keys in declaration order (to_direct, append_direct)
//   value   an untyped nlohmann::json object, whose keys come out in ascending byte order
//           (to_value)
//
// A field's Omission says when its key is left out: by default an absent std::optional is left
// out and everything else is written; null_when_absent() writes null instead, omit_when_empty()
// leaves an empty list out. A record tagged by a key writes the tag first, then the variant's
// fields. Strings are escaped as standard JSON (quote, backslash, \b \f \n \r \t, other control
// bytes as \u00xx) and everything else is written as it stands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol::write {

using read::EnumType;
using read::Omission;
using read::RecordType;
using read::TaggedType;

// A JSON string with the text escaped; bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text);
// Compact JSON text of an untyped value (object keys in byte order).
void append_json(std::string& out, const nlohmann::json& value);

template <class T>
void append_direct(std::string& out, const T& value);
template <class T>
nlohmann::json to_value(const T& value);

template <class T>
std::string to_direct(const T& value) {
    std::string out;
    append_direct(out, value);
    return out;
}

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class F>
constexpr Omission omission_of(const F& f) {
    if constexpr (requires { f.inner; }) {
        return omission_of(f.inner);
    } else {
        return f.omission;
    }
}

// Whether a field's key is written at all.
template <class F, class M>
bool written(const F& f, const M& value) {
    if constexpr (is_optional<M>::value) {
        if (!value) return omission_of(f) == Omission::NullWhenAbsent;
    }
    if constexpr (requires { value.empty(); }) {
        if (omission_of(f) == Omission::OmitWhenEmpty && value.empty()) return false;
    }
    return true;
}

template <class T>
void append_fields(std::string& out, const T& record, bool& first) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& value = f.get(record);
                    if (!written(f, value)) return;
                    if (!first) out.push_back(',');
                    first = false;
                    append_string(out, f.key);
                    out.push_back(':');
                    append_direct(out, value);
                }(),
                ...);
        },
        read::RecordTraits<T>::fields);
}

template <class T>
void put_fields(nlohmann::json& object, const T& record) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& value = f.get(record);
                    if (written(f, value)) object[std::string(f.key)] = to_value(value);
                }(),
                ...);
        },
        read::RecordTraits<T>::fields);
}

}  // namespace detail

template <class T>
void append_direct(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, support::UtcTime>) {
        append_string(out, support::format_rfc3339_utc(value));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        append_json(out, value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            append_direct(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 32>>) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out.push_back(',');
            out += std::to_string(value[i]);
        }
        out.push_back(']');
    } else if constexpr (EnumType<T>) {
        append_string(out, read::enum_name(value));
    } else if constexpr (RecordType<T>) {
        bool first = true;
        out.push_back('{');
        detail::append_fields(out, value, first);
        out.push_back('}');
    } else if constexpr (requires { typename T::Variant; }) {
        append_direct(out, value.value);  // a record that wraps its tagged variant
    } else if constexpr (TaggedType<T>) {
        std::visit(
            [&](const auto& alternative) {
                out.push_back('{');
                append_string(out, read::TaggedTraits<T>::tag);
                out.push_back(':');
                append_string(out, read::TaggedTraits<T>::names[value.index()]);
                bool first = false;
                detail::append_fields(out, alternative, first);
                out.push_back('}');
            },
            value);
    } else {
        // A list of any of the above.
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out.push_back(',');
            first = false;
            append_direct(out, item);
        }
        out.push_back(']');
    }
}

template <class T>
nlohmann::json to_value(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_integral_v<T>) {
        return nlohmann::json(value);
    } else if constexpr (std::is_same_v<T, support::UtcTime>) {
        return nlohmann::json(support::format_rfc3339_utc(value));
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? to_value(*value) : nlohmann::json(nullptr);
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 32>>) {
        nlohmann::json items = nlohmann::json::array();
        for (std::uint8_t b : value) items.push_back(b);
        return items;
    } else if constexpr (EnumType<T>) {
        return nlohmann::json(std::string(read::enum_name(value)));
    } else if constexpr (RecordType<T>) {
        nlohmann::json object = nlohmann::json::object();
        detail::put_fields(object, value);
        return object;
    } else if constexpr (requires { typename T::Variant; }) {
        return to_value(value.value);
    } else if constexpr (TaggedType<T>) {
        nlohmann::json object = nlohmann::json::object();
        std::visit([&](const auto& alternative) { detail::put_fields(object, alternative); },
                   value);
        object[std::string(read::TaggedTraits<T>::tag)] =
            std::string(read::TaggedTraits<T>::names[value.index()]);
        return object;
    } else if constexpr (requires {
                             { value.to_json() } -> std::convertible_to<nlohmann::json>;
                         }) {
        return value.to_json();  // a contract record, which writes itself
    } else {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : value) items.push_back(to_value(item));
        return items;
    }
}

}  // namespace kesto::protocol::write
