#include "kesto-protocol/record_writing.h"

#include <cstdint>
#include <cstring>

#include "kesto-support/utf8.h"

namespace kesto::protocol::write {

namespace {

constexpr nlohmann::json::error_handler_t kReplace = nlohmann::json::error_handler_t::replace;

// Whether any of the eight bytes is a control byte, a quote or a backslash.
constexpr bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    if (!support::is_valid_utf8(text)) {
        // The writers never fail: invalid bytes are written as U+FFFD.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, kReplace);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // Runs that need no escape are copied whole; eight bytes are checked at a time.
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (!needs_escape(word)) {
                i += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(data[i++]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(data + run, i - 1 - run);
        run = i;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
        }
    }
    out.append(data + run, size - run);
    out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
    // Containers and strings are written here (object keys come in byte order from the map);
    // numbers and the rest by the library, so the text is the dump's.
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, key);
                out.push_back(':');
                append_json(out, member);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        default:
            // A number, a boolean or null: a few bytes, so the copy out of dump() costs little.
            out += value.dump(-1, ' ', false, kReplace);
    }
}

}  // namespace kesto::protocol::write
