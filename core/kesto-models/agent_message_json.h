#pragma once

// The two written forms of the conversation records, driven by the same field tables
// (RecordTraits) that drive their reading:
//
//   compact text   keys in declared order, no white space; the bytes that digests and size limits
//                  are computed over, so every byte is fixed here.
//   JSON value     a nlohmann::json object (keys in byte order when written), as event payloads
//                  hold it.
//
// Both leave a field out when it is a std::optional without a value, or a defaulted field that
// holds its default (an empty image list); everything else is always written.

#include <charconv>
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

namespace kesto::models::json_form {

// A JSON string: " and \ escaped, \b \t \n \f \r, other controls as \u00xx (lowercase), every
// other character as its UTF-8 bytes. A malformed byte is written as U+FFFD so that the text always
// reads back.
void append_string(std::string& out, std::string_view text);

// A generic value: objects in their map's key order, integers in decimal, floats in the shortest
// form that reads back ("1.0" for a whole number, null when not finite).
void append_value(std::string& out, const nlohmann::json& value);

void append_float(std::string& out, double value);

// `text` with every malformed byte replaced by U+FFFD, as the compact text writes it; so both forms
// of a record hold the same texts.
std::string well_formed_utf8(std::string_view text);

template <class T>
void append(std::string& out, const T& value);
template <class T>
nlohmann::json value_of(const T& value);

namespace detail {

template <class M>
struct is_vector : std::false_type {};
template <class M>
struct is_vector<std::vector<M>> : std::true_type {};

template <class F, class M>
bool omitted(const F& field, const M& member) {
    if constexpr (protocol::read::is_optional<M>::value) {
        return !member.has_value();
    } else if constexpr (requires { member == M{}; }) {
        return field.presence == protocol::read::Presence::Defaulted && member == M{};
    } else {
        return false;
    }
}

template <class T>
void append_fields(std::string& out, const T& record, bool first) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& member = record.*(f.member);
                    if (omitted(f, member)) return;
                    if (!first) out += ',';
                    first = false;
                    append_string(out, f.key);
                    out += ':';
                    append(out, member);
                }(),
                ...);
        },
        protocol::read::RecordTraits<T>::fields);
}

template <class T>
void insert_fields(nlohmann::json& object, const T& record) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& member = record.*(f.member);
                    if (omitted(f, member)) return;
                    object[std::string(f.key)] = value_of(member);
                }(),
                ...);
        },
        protocol::read::RecordTraits<T>::fields);
}

}  // namespace detail

template <class T>
void append(std::string& out, const T& value) {
    using protocol::read::EnumType;
    using protocol::read::RecordType;
    using protocol::read::TaggedType;
    if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out.append(buffer, end);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        append_value(out, value);
    } else if constexpr (EnumType<T>) {
        append_string(out, protocol::read::enum_name(value));
    } else if constexpr (protocol::read::is_optional<T>::value) {
        if (value) {
            append(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            append(out, item);
        }
        out += ']';
    } else if constexpr (requires { typename T::Variant; }) {
        append(out, value.value);  // a record that wraps its tagged variant
    } else if constexpr (TaggedType<T>) {
        // The tag first, then the alternative's own fields.
        std::visit(
            [&](const auto& alternative) {
                out += '{';
                append_string(out, protocol::read::TaggedTraits<T>::tag);
                out += ':';
                append_string(out, protocol::read::TaggedTraits<T>::names[value.index()]);
                detail::append_fields(out, alternative, false);
                out += '}';
            },
            value);
    } else {
        static_assert(RecordType<T>, "no compact form for this type");
        out += '{';
        detail::append_fields(out, value, true);
        out += '}';
    }
}

template <class T>
nlohmann::json value_of(const T& value) {
    using protocol::read::EnumType;
    using protocol::read::TaggedType;
    if constexpr (std::is_same_v<T, std::string>) {
        return nlohmann::json(well_formed_utf8(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                         std::is_same_v<T, nlohmann::json>) {
        return nlohmann::json(value);
    } else if constexpr (EnumType<T>) {
        return nlohmann::json(std::string(protocol::read::enum_name(value)));
    } else if constexpr (protocol::read::is_optional<T>::value) {
        return value ? value_of(*value) : nlohmann::json(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : value) items.push_back(value_of(item));
        return items;
    } else if constexpr (requires { typename T::Variant; }) {
        return value_of(value.value);
    } else if constexpr (TaggedType<T>) {
        nlohmann::json object = nlohmann::json::object();
        object[std::string(protocol::read::TaggedTraits<T>::tag)] =
            std::string(protocol::read::TaggedTraits<T>::names[value.index()]);
        std::visit([&](const auto& alternative) { detail::insert_fields(object, alternative); },
                   value);
        return object;
    } else {
        nlohmann::json object = nlohmann::json::object();
        detail::insert_fields(object, value);
        return object;
    }
}

// The compact text of one record.
template <class T>
std::string compact(const T& value) {
    std::string out;
    out.reserve(128);
    append(out, value);
    return out;
}

}  // namespace kesto::models::json_form
