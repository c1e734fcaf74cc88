#pragma once

// One table-driven reader for every record that the agent core reads: request parameters, stored
// records and contract values. A record is described once (name, fields in declaration order, each
// with its key and presence, and whether unknown keys are refused) and read from its object form or
// its positional array form.
//
// This header holds what a record's header and its readers need: the description of a record
// (RecordTraits, EnumTraits, TaggedTraits) and the entry points. The reader's templates are in
// record_reading.h, which only the .cpp file that defines a record's reading includes; so a record
// type's header declares its reading and its .cpp file defines it once:
//
//   // session.h
//   template <> struct RecordTraits<SessionListParams> {
//       static constexpr std::string_view name = "SessionListParams";
//       static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
//       static constexpr auto fields = std::tuple{
//           // required (optional when the member is a std::optional)
//           field("workspaceId", &SessionListParams::workspace_id),
//           // an absent key keeps the member's initialiser
//           defaulted("limit", &SessionListParams::limit),
//       };
//   };
//   extern template struct Reading<SessionListParams>;
//
//   // session.cpp
//   #include "kesto-protocol/record_reading.h"
//   template struct read::Reading<SessionListParams>;
//
// Enumerations are read by name through one function compiled once, so they need no such pair.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol::read {

using support::JsonContent;
using support::JsonReadError;

template <class T>
using ReadResult = support::Expected<T, JsonReadError>;

// The reader families name a null value differently in their texts ("null" or "unit value").
struct Dialect {
    std::string_view null_text = "null";
    // When set, a described string also escapes the code points it names (as \u{…}); the
    // control characters are escaped whatever it says.
    bool (*escapes)(char32_t) = nullptr;
};
inline constexpr Dialect kNullDialect{"null"};
inline constexpr Dialect kUnitValueDialect{"unit value"};

enum class UnknownKeys : std::uint8_t { Reject, Skip };
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
// How the record writers (record_writing.h) treat a field: by default an absent std::optional
// leaves its key out and every other value is written.
enum class Omission : std::uint8_t { Default, NullWhenAbsent, OmitWhenEmpty };

template <class T>
struct RecordTraits;  // name, unknown_keys, fields
template <class E>
struct EnumTraits;  // names, in declaration order; the enum's values are 0, 1, 2, ... in that order
template <class V>
struct TaggedTraits;  // name, tag, names: one per alternative of the std::variant V, in order

template <class T>
concept RecordType = requires {
    RecordTraits<T>::fields;
};
template <class E>
concept EnumType = std::is_enum_v<E> && requires {
    EnumTraits<E>::names;
};
template <class V>
concept TaggedType = requires {
    TaggedTraits<V>::tag;
};

template <class E>
constexpr std::string_view enum_name(E value) {
    return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------
// Fields

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
    std::string_view integer_name{};  // "usize" where the field is named so
    Omission omission = Omission::Default;

    constexpr Field named(std::string_view integer) const {
        Field f = *this;
        f.integer_name = integer;
        return f;
    }
    // Written as null when absent, never left out.
    constexpr Field null_when_absent() const {
        Field f = *this;
        f.omission = Omission::NullWhenAbsent;
        return f;
    }
    // Left out when the list (or text) is empty.
    constexpr Field omit_when_empty() const {
        Field f = *this;
        f.omission = Omission::OmitWhenEmpty;
        return f;
    }

    constexpr M& access(T& record) const { return record.*member; }
    constexpr const M& get(const T& record) const { return record.*member; }
};

// A field of the record held in `outer`, read as if it were a field of T itself.
template <class T, class O, class Inner>
struct FlattenedField {
    std::string_view key;
    Presence presence;
    std::string_view integer_name;
    O T::*outer;
    Inner inner;

    constexpr auto& access(T& record) const { return inner.access(record.*outer); }
    constexpr const auto& get(const T& record) const { return inner.get(record.*outer); }
};

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// Required, or optional when the member is a std::optional (absent and null both give no value).
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// Absent keeps the member's default initialiser; present is read like any value (null included).
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, Presence::Defaulted};
}

// The fields of the record in `member`, each standing in T's object (and array) form where this
// stands, with its own key and presence: a record shared by several records without nesting it on
// the wire. Join with std::tuple_cat.
template <class T, class O>
constexpr auto flatten(O T::*member) {
    return std::apply(
        [member](const auto&... f) {
            return std::tuple{FlattenedField<T, O, std::remove_cvref_t<decltype(f)>>{
                f.key, f.presence, f.integer_name, member, f}...};
        },
        RecordTraits<O>::fields);
}

// ---------------------------------------------------------------------------------------------
// Entry points

// The reading of one record type from a parsed value, and from JSON text. Their members are
// defined in record_reading.h and instantiated once, in the .cpp file of the record, with
// `template struct read::Reading<T>;` (and TextReading<T> for the few records read from text).
template <class T>
struct Reading {
    static ReadResult<T> from_json_value(nlohmann::json&& value, Dialect dialect);
};
template <class T>
struct TextReading {
    static ReadResult<T> from_json_text(std::string_view text, Dialect dialect);
};

// The index of the enumeration value that `value` names among `names` (a name, or an object whose
// single key is the name and whose value is null).
ReadResult<std::size_t> enum_index_from_json_value(nlohmann::json&& value,
                                                   const std::string_view* names, std::size_t count,
                                                   Dialect dialect);
ReadResult<std::size_t> enum_index_from_json_text(std::string_view text,
                                                  const std::string_view* names, std::size_t count,
                                                  Dialect dialect);

template <class T>
ReadResult<T> from_json_value(nlohmann::json&& value, Dialect dialect = kNullDialect) {
    if constexpr (EnumType<T>) {
        const auto& names = EnumTraits<T>::names;
        auto index =
            enum_index_from_json_value(std::move(value), names.data(), names.size(), dialect);
        if (!index) return support::unexpected(std::move(index).error());
        return static_cast<T>(*index);
    } else {
        return Reading<T>::from_json_value(std::move(value), dialect);
    }
}

template <class T>
ReadResult<T> from_json_value(nlohmann::json& value, Dialect dialect = kNullDialect) {
    return from_json_value<T>(std::move(value), dialect);
}

template <class T>
ReadResult<T> from_json_text(std::string_view text, Dialect dialect = kNullDialect) {
    if constexpr (EnumType<T>) {
        const auto& names = EnumTraits<T>::names;
        auto index = enum_index_from_json_text(text, names.data(), names.size(), dialect);
        if (!index) return support::unexpected(std::move(index).error());
        return static_cast<T>(*index);
    } else {
        return TextReading<T>::from_json_text(text, dialect);
    }
}

}  // namespace kesto::protocol::read
