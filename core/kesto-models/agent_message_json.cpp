#include "kesto-models/agent_message_json.h"

#include <cmath>

#include "kesto-support/utf8.h"

namespace kesto::models::json_form {

namespace {

// Appends the character that starts at `at`, U+FFFD for a malformed byte; returns where the next
// one starts.
std::size_t append_character(std::string& out, std::string_view text, std::size_t at) {
    auto point = support::decode_utf8_at(text, at);
    if (point.value == 0xFFFD && point.length == 1) {
        out += "\xEF\xBF\xBD";
    } else {
        out.append(text.substr(at, point.length));
    }
    return at + point.length;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i = append_character(out, text, i);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string well_formed_utf8(std::string_view text) {
    if (support::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) i = append_character(out, text, i);
    return out;
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    out += digits;
    // A whole number keeps a decimal point so that it reads back as a float.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case T::number_unsigned:
            append(out, value.get<std::uint64_t>());
            return;
        case T::number_integer:
            append(out, value.get<std::int64_t>());
            return;
        case T::number_float:
            append_float(out, value.get<double>());
            return;
        case T::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_value(out, item);
            }
            out += '}';
            return;
        }
        default:
            // null; binary and discarded values never come out of the reader.
            out += "null";
            return;
    }
}

}  // namespace kesto::models::json_form
