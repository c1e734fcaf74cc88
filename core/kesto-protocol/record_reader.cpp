#include "kesto-protocol/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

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

support::Expected<std::size_t, std::string> match_name(std::string_view name, const std::string_view* names,
                                                       std::size_t count, bool variant) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return i;
    }
    std::string text = std::string(variant ? "unknown variant `" : "unknown field `") + std::string(name) + "`, ";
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
    // A whole number keeps a decimal point so that it reads as a float.
    if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
    return "floating point `" + digits + "`";
}

std::string quote_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
            out += buffer;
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
        case node::Kind::Null: return std::string(dialect.null_text);
        case node::Kind::Bool: return node::boolean(value) ? "boolean `true`" : "boolean `false`";
        case node::Kind::Unsigned: return "integer `" + std::to_string(node::unsigned_value(value)) + "`";
        case node::Kind::Signed: return "integer `" + std::to_string(node::signed_value(value)) + "`";
        case node::Kind::Float: return describe_float(node::float_value(value));
        case node::Kind::String: return "string " + quote_string(node::string(value));
        case node::Kind::Array: return "sequence";
        case node::Kind::Object: return "map";
    }
    return "map";
}

}  // namespace

std::string describe(const nlohmann::json& value, const Dialect& dialect) { return describe_node(value, dialect); }
std::string describe(const JsonContent& value, const Dialect& dialect) { return describe_node(value, dialect); }

}  // namespace kesto::protocol::read
