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
    // Runs that need no escape are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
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
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
    // Serialised straight into `out`, as dump() does into its own string.
    nlohmann::detail::serializer<nlohmann::json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
    serializer.dump(value, false, false, 0);
}

}  // namespace kesto::protocol::write
