#include "kesto-protocol/record_writing.h"

#include "kesto-support/utf8.h"

namespace kesto::protocol::write {

namespace {
constexpr nlohmann::json::error_handler_t kReplace = nlohmann::json::error_handler_t::replace;
}

void append_string(std::string& out, std::string_view text) {
    if (!support::is_valid_utf8(text)) {
        // The writers never fail: invalid bytes are written as U+FFFD.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, kReplace);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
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
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
    out += value.dump(-1, ' ', false, kReplace);
}

}  // namespace kesto::protocol::write
