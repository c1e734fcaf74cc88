#pragma once

// The templates of the record reader (record_reader.h). A record's reading is read along one of
// three paths, which differ only in a few texts:
//
//   Text      JSON text: members in text order, repeated keys refused, errors carry a position.
//   Value     a parsed nlohmann::json: keys in byte order, repeats already reduced, no position.
//   Buffered  the members of a record tagged by a key, kept in order once the tag has been taken
//   out.
//
// Only the .cpp files that define the reading of records include this header (and the reader's own
// tests and benchmark); everything else calls the entry points that record_reader.h declares.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-support/expected.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::protocol::read {

enum class Path : std::uint8_t { Text, Value, Buffered };

struct Context {
    Path path = Path::Value;
    Dialect dialect{};
    std::string_view integer_name{};  // overrides "u64" and the like for one field ("usize")
};

// ---------------------------------------------------------------------------------------------
// Texts

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count);
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
    return expected_names(names.data(), N);
}

// How a found value is named in a fault: null, boolean `true`, integer `5`, floating point `2.5`,
// string "abc", sequence, map.
std::string describe(const nlohmann::json& value, const Dialect& dialect);
std::string describe(const JsonContent& value, const Dialect& dialect);
std::string describe_float(double value);
std::string quote_string(std::string_view text, bool (*escapes)(char32_t) = nullptr);

// ---------------------------------------------------------------------------------------------
// Nodes: the two representations the readers walk, behind one set of operations.

namespace node {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

inline Kind kind(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean:
            return Kind::Bool;
        case T::number_unsigned:
            return Kind::Unsigned;
        case T::number_integer:
            return v.get<std::int64_t>() < 0 ? Kind::Signed : Kind::Unsigned;
        case T::number_float:
            return Kind::Float;
        case T::string:
            return Kind::String;
        case T::array:
            return Kind::Array;
        case T::object:
            return Kind::Object;
        default:
            return Kind::Null;
    }
}
inline Kind kind(const JsonContent& v) {
    return static_cast<Kind>(v.kind);
}

inline bool boolean(const nlohmann::json& v) {
    return v.get<bool>();
}
inline bool boolean(const JsonContent& v) {
    return v.boolean;
}
inline std::uint64_t unsigned_value(const nlohmann::json& v) {
    return v.get<std::uint64_t>();
}
inline std::uint64_t unsigned_value(const JsonContent& v) {
    return v.unsigned_value;
}
inline std::int64_t signed_value(const nlohmann::json& v) {
    return v.get<std::int64_t>();
}
inline std::int64_t signed_value(const JsonContent& v) {
    return v.signed_value;
}
inline double float_value(const nlohmann::json& v) {
    return v.get<double>();
}
inline double float_value(const JsonContent& v) {
    return v.float_value;
}
inline std::string& string(nlohmann::json& v) {
    return v.get_ref<std::string&>();
}
inline std::string& string(JsonContent& v) {
    return v.string;
}
inline const std::string& string(const nlohmann::json& v) {
    return v.get_ref<const std::string&>();
}
inline const std::string& string(const JsonContent& v) {
    return v.string;
}
inline std::vector<nlohmann::json>& items(nlohmann::json& v) {
    return v.get_ref<nlohmann::json::array_t&>();
}
inline std::vector<JsonContent>& items(JsonContent& v) {
    return v.items;
}

template <class F>
void for_each_member(nlohmann::json& v, F&& f) {
    for (auto& [key, item] : v.get_ref<nlohmann::json::object_t&>()) {
        if (!f(std::string_view(key), item)) return;
    }
}
template <class F>
void for_each_member(JsonContent& v, F&& f) {
    for (auto& [key, item] : v.members) {
        if (!f(std::string_view(key), item)) return;
    }
}
inline std::size_t member_count(const nlohmann::json& v) {
    return v.size();
}
inline std::size_t member_count(const JsonContent& v) {
    return v.members.size();
}

inline nlohmann::json take_json(nlohmann::json& v) {
    return std::move(v);
}
inline nlohmann::json take_json(JsonContent& v) {
    return support::to_json(std::move(v));
}

}  // namespace node

// ---------------------------------------------------------------------------------------------
// Errors

// A fault about `at`: along the text path it carries where `at` ends.
template <class N>
JsonReadError fault(const Context& ctx, const N& at, std::string message) {
    JsonReadError e{std::move(message)};
    if constexpr (std::is_same_v<N, JsonContent>) {
        if (ctx.path == Path::Text) {
            e.line = at.line;
            e.column = at.column;
        }
    }
    return e;
}

template <class N>
JsonReadError invalid_type(const Context& ctx, const N& at, std::string_view expected) {
    return fault(
        ctx, at,
        "invalid type: " + describe(at, ctx.dialect) + ", expected " + std::string(expected));
}

template <class N>
JsonReadError invalid_value(const Context& ctx, const N& at, std::string_view expected) {
    return fault(
        ctx, at,
        "invalid value: " + describe(at, ctx.dialect) + ", expected " + std::string(expected));
}

// Elements beyond the last field of a positional record (or digest).
template <class N>
JsonReadError surplus_elements(const Context& ctx, const N& at, std::size_t length,
                               std::size_t read) {
    switch (ctx.path) {
        case Path::Text:
            return fault(ctx, at, "trailing characters");
        case Path::Value:
            return fault(
                ctx, at,
                "invalid length " + std::to_string(length) + ", expected fewer elements in array");
        case Path::Buffered:
            break;
    }
    return fault(ctx, at,
                 "invalid length " + std::to_string(length) + ", expected " + std::to_string(read) +
                     (read == 1 ? " element in sequence" : " elements in sequence"));
}

// ---------------------------------------------------------------------------------------------
// Value readers

template <class T, class = void>
struct Reader;

template <class T, class N>
ReadResult<T> read_node(N& node, const Context& ctx) {
    return Reader<T>::read(node, ctx);
}

template <>
struct Reader<std::string> {
    template <class N>
    static ReadResult<std::string> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::String)
            return support::unexpected(invalid_type(ctx, n, "a string"));
        return std::move(node::string(n));
    }
};

template <>
struct Reader<bool> {
    template <class N>
    static ReadResult<bool> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::Bool)
            return support::unexpected(invalid_type(ctx, n, "a boolean"));
        return node::boolean(n);
    }
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

template <class I>
struct Reader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    template <class N>
    static ReadResult<I> read(N& n, const Context& ctx) {
        std::string_view name = ctx.integer_name.empty() ? integer_name<I>() : ctx.integer_name;
        switch (node::kind(n)) {
            case node::Kind::Unsigned: {
                std::uint64_t u = node::unsigned_value(n);
                if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                    return support::unexpected(invalid_value(ctx, n, name));
                }
                return static_cast<I>(u);
            }
            case node::Kind::Signed: {
                std::int64_t i = node::signed_value(n);
                if constexpr (std::is_signed_v<I>) {
                    if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                        return static_cast<I>(i);
                }
                return support::unexpected(invalid_value(ctx, n, name));
            }
            default:
                return support::unexpected(invalid_type(ctx, n, name));
        }
    }
};

template <>
struct Reader<support::UtcTime> {
    static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
    template <class N>
    static ReadResult<support::UtcTime> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::String)
            return support::unexpected(invalid_type(ctx, n, kExpected));
        auto parsed = support::parse_rfc3339(node::string(n));
        if (!parsed) return support::unexpected(fault(ctx, n, std::move(parsed).error()));
        return *parsed;
    }
};

// Any JSON value, kept as it stands.
template <>
struct Reader<nlohmann::json> {
    template <class N>
    static ReadResult<nlohmann::json> read(N& n, const Context&) {
        return node::take_json(n);
    }
};

template <class T>
struct Reader<std::optional<T>> {
    template <class N>
    static ReadResult<std::optional<T>> read(N& n, const Context& ctx) {
        if (node::kind(n) == node::Kind::Null) return std::optional<T>();
        auto inner = read_node<T>(n, ctx);
        if (!inner) return support::unexpected(std::move(inner).error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct Reader<std::vector<T>> {
    template <class N>
    static ReadResult<std::vector<T>> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::Array)
            return support::unexpected(invalid_type(ctx, n, "a sequence"));
        Context element_ctx = ctx;
        auto& items = node::items(n);
        std::vector<T> out;
        out.reserve(items.size());
        for (auto& item : items) {
            auto value = read_node<T>(item, element_ctx);
            if (!value) return support::unexpected(std::move(value).error());
            out.push_back(std::move(*value));
        }
        return out;
    }
};

// A digest of 32 bytes, written as an array of 32 integers.
template <>
struct Reader<std::array<std::uint8_t, 32>> {
    template <class N>
    static ReadResult<std::array<std::uint8_t, 32>> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::Array) {
            return support::unexpected(invalid_type(ctx, n, "an array of length 32"));
        }
        auto& items = node::items(n);
        std::array<std::uint8_t, 32> out{};
        Context byte_ctx = ctx;
        byte_ctx.integer_name = {};
        // Elements are read in order, so a bad byte is reported before a short array.
        for (std::size_t i = 0; i < 32 && i < items.size(); ++i) {
            auto b = read_node<std::uint8_t>(items[i], byte_ctx);
            if (!b) return support::unexpected(std::move(b).error());
            out[i] = *b;
        }
        if (items.size() < 32) {
            return support::unexpected(fault(ctx, n,
                                             "invalid length " + std::to_string(items.size()) +
                                                 ", expected an array of length 32"));
        }
        if (items.size() > 32)
            return support::unexpected(surplus_elements(ctx, n, items.size(), 32));
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Enumerations

// The enumeration's value for `name`, or the unknown-variant fault's text.
support::Expected<std::size_t, std::string> match_name(std::string_view name,
                                                       const std::string_view* names,
                                                       std::size_t count, bool variant = true);

// The index of the name that `n` holds (a name, or the single-key object form); compiled once.
ReadResult<std::size_t> read_enum_index(nlohmann::json& n, const Context& ctx,
                                        const std::string_view* names, std::size_t count);
ReadResult<std::size_t> read_enum_index(JsonContent& n, const Context& ctx,
                                        const std::string_view* names, std::size_t count);

template <EnumType E>
struct Reader<E> {
    template <class N>
    static ReadResult<E> read(N& n, const Context& ctx) {
        const auto& names = EnumTraits<E>::names;
        if constexpr (requires { EnumTraits<E>::index_in_buffered_content; }) {
            if (ctx.path == Path::Buffered && node::kind(n) == node::Kind::Unsigned) {
                const std::uint64_t index = node::unsigned_value(n);
                if (index >= names.size()) {
                    return support::unexpected(invalid_value(
                        ctx, n, "variant index 0 <= i < " + std::to_string(names.size())));
                }
                return static_cast<E>(index);
            }
        }
        auto index = read_enum_index(n, ctx, names.data(), names.size());
        if (!index) return support::unexpected(std::move(index).error());
        return static_cast<E>(*index);
    }
};

// ---------------------------------------------------------------------------------------------
// Records

template <class T>
struct RecordDescription {
    static constexpr std::size_t count =
        std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

    static constexpr std::array<std::string_view, count> keys = [] {
        std::array<std::string_view, count> out{};
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                ((out[i++] = f.key), ...);
            },
            RecordTraits<T>::fields);
        return out;
    }();

    static constexpr std::array<Presence, count> presence = [] {
        std::array<Presence, count> out{};
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                ((out[i++] = f.presence), ...);
            },
            RecordTraits<T>::fields);
        return out;
    }();

    static std::string struct_name() { return "struct " + std::string(RecordTraits<T>::name); }
};

template <class T, class N>
ReadResult<void> read_field(std::size_t index, T& record, N& value, const Context& ctx) {
    ReadResult<void> result;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (i++ != index) return;
                    using M = std::remove_cvref_t<decltype(f.access(record))>;
                    Context field_ctx = ctx;
                    field_ctx.integer_name = f.integer_name;
                    auto read = read_node<M>(value, field_ctx);
                    if (!read) {
                        JsonReadError e = std::move(read).error();
                        // Faults found in a tagged record's buffered content take the position of
                        // the value that holds it when that value lies in text.
                        if (!e.has_position()) e = fault(ctx, value, std::move(e.message));
                        result = support::unexpected(std::move(e));
                        return;
                    }
                    f.access(record) = std::move(*read);
                }(),
                ...);
        },
        RecordTraits<T>::fields);
    return result;
}

template <RecordType T>
struct Reader<T> {
    using D = RecordDescription<T>;

    template <class N>
    static ReadResult<T> read(N& n, const Context& ctx) {
        switch (node::kind(n)) {
            case node::Kind::Object:
                return read_object(n, ctx);
            case node::Kind::Array:
                return read_array(n, ctx);
            default:
                return support::unexpected(invalid_type(ctx, n, D::struct_name()));
        }
    }

    template <class N>
    static ReadResult<T> read_object(N& n, const Context& ctx) {
        T record{};
        std::array<bool, D::count> seen{};
        ReadResult<void> status;
        node::for_each_member(n, [&](std::string_view key, auto& value) {
            auto index = static_cast<std::size_t>(std::find(D::keys.begin(), D::keys.end(), key) -
                                                  D::keys.begin());
            if (index == D::count) {
                if (RecordTraits<T>::unknown_keys == UnknownKeys::Skip) return true;
                std::string text = "unknown field `" + std::string(key) + "`, ";
                text += D::count == 0 ? std::string("there are no fields")
                                      : "expected " + expected_names(D::keys.data(), D::count);
                status = support::unexpected(fault(ctx, value, std::move(text)));
                return false;
            }
            if (seen[index]) {
                status = support::unexpected(
                    fault(ctx, value, "duplicate field `" + std::string(key) + "`"));
                return false;
            }
            status = read_field(index, record, value, ctx);
            seen[index] = true;
            return status.has_value();
        });
        if (!status) return support::unexpected(std::move(status).error());
        for (std::size_t i = 0; i != D::count; ++i) {
            if (!seen[i] && D::presence[i] == Presence::Required) {
                return support::unexpected(
                    fault(ctx, n, "missing field `" + std::string(D::keys[i]) + "`"));
            }
        }
        return record;
    }

    template <class N>
    static ReadResult<T> read_array(N& n, const Context& ctx) {
        T record{};
        auto& items = node::items(n);
        for (std::size_t i = 0; i != D::count; ++i) {
            if (i >= items.size()) {
                if (D::presence[i] == Presence::Defaulted) continue;
                return support::unexpected(fault(ctx, n,
                                                 "invalid length " + std::to_string(i) +
                                                     ", expected " + D::struct_name() + " with " +
                                                     std::to_string(D::count) +
                                                     (D::count == 1 ? " element" : " elements")));
            }
            auto status = read_field(i, record, items[i], ctx);
            if (!status) return support::unexpected(std::move(status).error());
        }
        if (items.size() > D::count) {
            return support::unexpected(
                surplus_elements(ctx, items[D::count], items.size(), D::count));
        }
        return record;
    }
};

// ---------------------------------------------------------------------------------------------
// Records tagged by a key: a std::variant whose alternatives are records.

template <TaggedType V>
struct Reader<V> {
    static constexpr std::size_t count = std::variant_size_v<V>;

    template <class N>
    static ReadResult<V> read(N& n, const Context& ctx) {
        const auto& names = TaggedTraits<V>::names;
        const std::string_view tag = TaggedTraits<V>::tag;
        auto tag_index = [&](auto& value) -> ReadResult<std::size_t> {
            if (node::kind(value) != node::Kind::String) {
                return support::unexpected(invalid_type(ctx, value, "variant identifier"));
            }
            auto index = match_name(node::string(value), names.data(), names.size());
            if (!index) return support::unexpected(fault(ctx, value, std::move(index).error()));
            return *index;
        };
        auto missing_tag = [&] {
            return support::unexpected(fault(ctx, n, "missing field `" + std::string(tag) + "`"));
        };

        JsonContent rest;
        std::optional<std::size_t> chosen;
        if (node::kind(n) == node::Kind::Object) {
            rest.kind = JsonContent::Kind::Object;
            ReadResult<void> status;
            node::for_each_member(n, [&](std::string_view key, auto& value) {
                if (key == tag) {
                    if (chosen) {
                        status = support::unexpected(
                            fault(ctx, value, "duplicate field `" + std::string(tag) + "`"));
                        return false;
                    }
                    auto index = tag_index(value);
                    if (!index) {
                        status = support::unexpected(std::move(index).error());
                        return false;
                    }
                    chosen = *index;
                    return true;
                }
                rest.members.emplace_back(std::string(key), to_buffered(value));
                return true;
            });
            if (!status) return support::unexpected(std::move(status).error());
            if (!chosen) return missing_tag();
        } else if (node::kind(n) == node::Kind::Array) {
            auto& items = node::items(n);
            if (items.empty()) return missing_tag();
            auto index = tag_index(items[0]);
            if (!index) return support::unexpected(std::move(index).error());
            chosen = *index;
            rest.kind = JsonContent::Kind::Array;
            for (std::size_t i = 1; i < items.size(); ++i)
                rest.items.push_back(to_buffered(items[i]));
        } else {
            return support::unexpected(invalid_type(
                ctx, n, "internally tagged enum " + std::string(TaggedTraits<V>::name)));
        }

        Context buffered = ctx;
        buffered.path = Path::Buffered;
        return read_alternative(*chosen, rest, buffered, std::make_index_sequence<count>());
    }

  private:
    static JsonContent to_buffered(nlohmann::json& value) {
        return support::to_content(std::move(value));
    }
    static JsonContent to_buffered(JsonContent& value) { return std::move(value); }

    template <std::size_t... I>
    static ReadResult<V> read_alternative(std::size_t index, JsonContent& rest, const Context& ctx,
                                          std::index_sequence<I...>) {
        ReadResult<V> result = support::unexpected(JsonReadError{});
        ((index == I ? (void)(result = read_one<I>(rest, ctx)) : (void)0), ...);
        return result;
    }

    template <std::size_t I>
    static ReadResult<V> read_one(JsonContent& rest, const Context& ctx) {
        using Alt = std::variant_alternative_t<I, V>;
        using D = RecordDescription<Alt>;
        // A variant read from its own members: the record readers, with the variant's name.
        ReadResult<Alt> alt = rest.kind == JsonContent::Kind::Object
                                  ? Reader<Alt>::read_object(rest, ctx)
                                  : read_variant_array<Alt>(rest, ctx);
        (void)sizeof(D);
        if (!alt) return support::unexpected(std::move(alt).error());
        return V(std::in_place_index<I>, std::move(*alt));
    }

    template <class Alt>
    static ReadResult<Alt> read_variant_array(JsonContent& rest, const Context& ctx) {
        return Reader<Alt>::read_array(rest, ctx);
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
ReadResult<T> Reading<T>::from_json_value(nlohmann::json&& value, Dialect dialect) {
    Context ctx{Path::Value, dialect, {}};
    return read_node<T>(value, ctx);
}

template <class T>
ReadResult<T> TextReading<T>::from_json_text(std::string_view text, Dialect dialect) {
    auto content = support::parse_json_content(text);
    if (!content) return support::unexpected(std::move(content).error());
    Context ctx{Path::Text, dialect, {}};
    return read_node<T>(*content, ctx);
}

template <class T>
ReadResult<T> from_buffered(JsonContent&& content, Dialect dialect = kNullDialect) {
    Context ctx{Path::Buffered, dialect, {}};
    return read_node<T>(content, ctx);
}

}  // namespace kesto::protocol::read
