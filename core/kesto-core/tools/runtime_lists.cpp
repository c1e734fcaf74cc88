#include "kesto-core/tools/runtime_lists.h"

#include <limits>

#include "kesto-protocol/record_writing.h"

namespace kesto::core {

namespace read {

void serialize_search_match(const protocol::WorkspaceContentSearchMatch& match, std::string& out) {
    out += "{\"path\":";
    protocol::write::append_string(out, match.path);
    out += ",\"range\":";
    protocol::write::append_direct(out, match.range);
    out += ",\"lineText\":";
    protocol::write::append_string(out, match.line_text);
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
