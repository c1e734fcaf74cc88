#include "kesto-core/tools/runtime_lists.h"

#include <limits>

namespace kesto::core {

namespace read {

namespace {

void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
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
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void write_position(const protocol::Position& p, std::string& out) {
    out += "{\"line\":";
    out += std::to_string(p.line);
    out += ",\"character\":";
    out += std::to_string(p.character);
    out += "}";
}

}  // namespace

void serialize_search_match(const protocol::WorkspaceContentSearchMatch& match, std::string& out) {
    out += "{\"path\":";
    write_string(match.path, out);
    out += ",\"range\":{\"start\":";
    write_position(match.range.start, out);
    out += ",\"end\":";
    write_position(match.range.end, out);
    out += "},\"lineText\":";
    write_string(match.line_text, out);
    out += ",\"lineTextTruncated\":";
    out += match.line_text_truncated ? "true" : "false";
    out += "}";
}

}  // namespace read

namespace runtime {

void trim_search_matches_to_budget(std::vector<protocol::WorkspaceContentSearchMatch>& matches,
                                   std::uint64_t& total, bool& exceeded) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::string buffer;
    std::size_t kept = 0;
    for (const auto& match : matches) {
        if (exceeded) break;
        buffer.clear();
        read::serialize_search_match(match, buffer);
        std::uint64_t size = buffer.size();
        total = size >= kMax - total ? kMax : total + size + 1;
        if (total > kSearchOutputBudget) {
            exceeded = true;
            break;
        }
        ++kept;
    }
    if (exceeded) matches.resize(kept);
}

}  // namespace runtime
}  // namespace kesto::core
