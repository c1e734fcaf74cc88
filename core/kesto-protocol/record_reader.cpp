#include "kesto-protocol/record_reading.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kesto-support/utf8.h"

namespace kesto::protocol::read {

std::string expected_names(const std::string_view* names, std::size_t count) {
    std::string out;
    if (count == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if (count == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            out += "`";
            out += names[i];
            out += "`";
        }
    }
    return out;
}

support::Expected<std::size_t, std::string> match_name(std::string_view name,
                                                       const std::string_view* names,
                                                       std::size_t count, bool variant) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    std::string text =
        std::string(variant ? "unknown variant `" : "unknown field `") + std::string(name) + "`, ";
    if (count == 0) {
        text += variant ? "there are no variants" : "there are no fields";
    } else {
        text += "expected " + expected_names(names, count);
    }
    return support::unexpected(std::move(text));
}

std::string describe_float(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string digits(buffer, end);
    // A whole number keeps a decimal point so that it reads as a float; an exponent is written
    // without leading zeros (1.5e-7).
    auto e = digits.find('e');
    if (e == std::string::npos) {
        if (digits.find('.') == std::string::npos) digits += ".0";
    } else {
        std::size_t first = e + 2;
        std::size_t nonzero = digits.find_first_not_of('0', first);
        if (nonzero != std::string::npos && nonzero > first) digits.erase(first, nonzero - first);
    }
    return "floating point `" + digits + "`";
}

std::string quote_string(std::string_view text, bool (*escapes)(char32_t)) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
            out += buffer;
            continue;
        }
        if (escapes != nullptr && c >= 0x80) {
            support::CodePoint cp = support::decode_utf8_at(text, i);
            if (escapes(cp.value)) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp.value));
                out += buffer;
            } else {
                out.append(text.substr(i, cp.length));
            }
            i += cp.length - 1;
            continue;
        }
        // C1 controls (U+0080 to U+009F) are written as escapes too; other text stands as it is.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", d);
                out += buffer;
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    out += "\"";
    return out;
}

namespace {

template <class N>
std::string describe_node(const N& value, const Dialect& dialect) {
    switch (node::kind(value)) {
        case node::Kind::Null:
            return std::string(dialect.null_text);
        case node::Kind::Bool:
            return node::boolean(value) ? "boolean `true`" : "boolean `false`";
        case node::Kind::Unsigned:
            return "integer `" + std::to_string(node::unsigned_value(value)) + "`";
        case node::Kind::Signed:
            return "integer `" + std::to_string(node::signed_value(value)) + "`";
        case node::Kind::Float:
            return describe_float(node::float_value(value));
        case node::Kind::String:
            return "string " + quote_string(node::string(value), dialect.escapes);
        case node::Kind::Array:
            return "sequence";
        case node::Kind::Object:
            return "map";
    }
    return "map";
}

}  // namespace

std::string describe(const nlohmann::json& value, const Dialect& dialect) {
    return describe_node(value, dialect);
}
std::string describe(const JsonContent& value, const Dialect& dialect) {
    return describe_node(value, dialect);
}

namespace {

template <class N>
ReadResult<std::size_t> enum_index(N& n, const Context& ctx, const std::string_view* names,
                                   std::size_t count) {
    using node::Kind;
    auto by_name = [&](std::string_view name, const N& at) -> ReadResult<std::size_t> {
        auto index = match_name(name, names, count);
        if (!index) return support::unexpected(fault(ctx, at, std::move(index).error()));
        return *index;
    };
    Kind k = node::kind(n);
    if (k == Kind::String) return by_name(node::string(n), n);
    if (k == Kind::Object) {
        // Read from text, the single-key form is parsed as it stands: the name and its value are
        // checked before a missing or second member is noticed.
        std::size_t members = node::member_count(n);
        if (members == 0 && ctx.path == Path::Text)
            return support::unexpected(fault(ctx, n, "expected value"));
        if (members != 1 && ctx.path != Path::Text) {
            return support::unexpected(invalid_value(ctx, n, "map with a single key"));
        }
        ReadResult<std::size_t> result = std::size_t{0};
        node::for_each_member(n, [&](std::string_view key, auto& value) {
            result = by_name(key, n);
            if (!result) return false;
            Kind vk = node::kind(value);
            // Buffered content may carry a unit as an empty map.
            bool unit = vk == Kind::Null || (ctx.path == Path::Buffered && vk == Kind::Object &&
                                             node::member_count(value) == 0);
            if (!unit) result = support::unexpected(invalid_type(ctx, value, "unit"));
            return false;
        });
        if (result && members > 1) return support::unexpected(fault(ctx, n, "expected value"));
        return result;
    }
    if (ctx.path == Path::Text) return support::unexpected(fault(ctx, n, "expected value"));
    return support::unexpected(invalid_type(ctx, n, "string or map"));
}

}  // namespace

ReadResult<std::size_t> read_enum_index(nlohmann::json& n, const Context& ctx,
                                        const std::string_view* names, std::size_t count) {
    return enum_index(n, ctx, names, count);
}

ReadResult<std::size_t> read_enum_index(JsonContent& n, const Context& ctx,
                                        const std::string_view* names, std::size_t count) {
    return enum_index(n, ctx, names, count);
}

ReadResult<std::size_t> enum_index_from_json_value(nlohmann::json&& value,
                                                   const std::string_view* names, std::size_t count,
                                                   Dialect dialect) {
    Context ctx{Path::Value, dialect, {}};
    return enum_index(value, ctx, names, count);
}

ReadResult<std::size_t> enum_index_from_json_text(std::string_view text,
                                                  const std::string_view* names, std::size_t count,
                                                  Dialect dialect) {
    auto content = support::parse_json_content(text);
    if (!content) return support::unexpected(std::move(content).error());
    Context ctx{Path::Text, dialect, {}};
    return enum_index(*content, ctx, names, count);
}

}  // namespace kesto::protocol::read
