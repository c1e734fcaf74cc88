#include "kesto-protocol/review.h"

#include "kesto-protocol/record_reading.h"

#include "kesto-protocol/common.h"

namespace kesto::protocol {
namespace {

// A colon, a backslash, C0 controls, DEL or C1 controls. In UTF-8 a C1 control is 0xC2 followed by
// 0x80..0x9F, and 0xC2 is never a continuation byte, so the pair can be found byte by byte.
bool has_forbidden_character(std::string_view path) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '\\') return true;
        if (c == 0xC2 && i + 1 < path.size()) {
            auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// No part between slashes is empty, "." or "..".
bool has_plain_parts(std::string_view path) noexcept {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

bool ReviewLocation::validate() const noexcept {
    // The workspace-relative floor first; the rules after it are the finding's own, stricter ones.
    if (!validate_workspace_relative_path(path).is_valid()) return false;
    if (path.size() > kMaxReviewLocationPathBytes || path.front() == '~') return false;
    if (has_forbidden_character(path) || !has_plain_parts(path)) return false;
    if (!start_line) return !end_line;
    if (*start_line < 1) return false;
    return !end_line || *end_line >= *start_line;
}

}  // namespace kesto::protocol

// The reading of the records that review.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<ReviewLocation>;
template struct Reading<ReviewListParams>;
template struct Reading<ReviewRecordParams>;
template struct Reading<ReviewUpdateParams>;
}  // namespace kesto::protocol::read
