#include "kesto-protocol/semantic.h"

#include <cstdint>

namespace kesto::protocol {
namespace {

constexpr std::string_view kContentHashPrefix = "sha256:";
constexpr std::size_t kContentHashDigits = 64;

constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes. A malformed sequence counts as one
// byte standing for U+FFFD, which is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) noexcept {
    constexpr std::pair<char32_t, std::size_t> kMalformed{0xFFFD, 1};
    auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = (lead >> 5) == 0x6    ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > s.size()) return kMalformed;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(s[at + i]);
        if ((next & 0xC0) != 0x80) return kMalformed;
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// The number of characters of `s` once white space is trimmed from both ends.
std::size_t trimmed_character_count(std::string_view s) noexcept {
    std::size_t count = 0;
    std::size_t pending_white = 0;  // white space seen since the last other character
    for (std::size_t at = 0; at < s.size();) {
        auto [c, length] = decode_at(s, at);
        at += length;
        if (is_white_space(c)) {
            if (count != 0) ++pending_white;
            continue;
        }
        count += pending_white + 1;
        pending_white = 0;
    }
    return count;
}

bool is_lower_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 1 to 4,096 bytes, relative, no NUL and no backslash, every segment non-empty and neither "."
// nor "..". Stricter than the shared workspace-path rule, which it includes.
bool is_bounded_workspace_relative_path(std::string_view path) noexcept {
    if (!validate_workspace_relative_path(path).is_valid()) return false;
    if (path.size() > kMaxSemanticPathBytes || path.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_content_hash(const nlohmann::json& value) noexcept {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != kContentHashPrefix.size() + kContentHashDigits ||
        !std::string_view(text).starts_with(kContentHashPrefix)) {
        return false;
    }
    for (std::size_t i = kContentHashPrefix.size(); i < text.size(); ++i) {
        if (!is_lower_hex(text[i])) return false;
    }
    return true;
}

// An integer literal of zero or more; a number with a fraction or an exponent is not one.
bool is_buffer_revision(const nlohmann::json& value) noexcept {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool is_expected_revision(const Revision& revision) noexcept {
    if (revision.kind == "contentHash") return is_content_hash(revision.value);
    if (revision.kind == "bufferRevision") return is_buffer_revision(revision.value);
    return false;
}

// Refuses what would name something outside the workspace. The empty path is left to the
// request's length rule, which answers it with the request's own message.
ValidationMessage validate_query_path(std::string_view path) noexcept {
    if (path.empty()) return ValidationMessage::valid();
    return validate_workspace_relative_path(path);
}

}  // namespace

ValidationMessage WorkspaceSemanticStatusParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    return validate_query_path(path);
}

ValidationMessage WorkspaceSemanticServerConfigureParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage WorkspaceSemanticQueryParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    return validate_query_path(path);
}

ValidationMessage WorkspaceSemanticDocumentParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (!is_bounded_workspace_relative_path(path)) {
        return ValidationMessage::invalid(kSemanticPathMessage);
    }
    if (!is_expected_revision(expected_revision)) {
        return ValidationMessage::invalid(kSemanticRevisionMessage);
    }
    return ValidationMessage::valid();
}

ValidationMessage WorkspaceSemanticHoverParams::validate() const noexcept {
    return document.validate();
}

ValidationMessage WorkspaceSemanticSymbolsParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (!is_bounded_workspace_relative_path(anchor_path)) {
        return ValidationMessage::invalid(kSemanticPathMessage);
    }
    std::size_t characters = trimmed_character_count(query);
    if (characters == 0 || characters > kMaxSymbolQueryCharacters || limit == 0 ||
        limit > kMaxSymbolLimit) {
        return ValidationMessage::invalid(kSymbolQueryMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol
