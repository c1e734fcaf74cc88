#pragma once

#include <cstddef>
#include <string_view>

namespace kesto::support {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

struct CodePoint {
    char32_t value;
    std::size_t length;  // in bytes
};

// The code point that starts at byte `at` (< text.size()). A malformed sequence reads as one byte
// standing for U+FFFD.
CodePoint decode_utf8_at(std::string_view text, std::size_t at) noexcept;

// The characters with the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `text` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// True when nothing but Unicode white space (or nothing at all) is in `text`.
inline bool is_blank(std::string_view text) noexcept {
    return trim_unicode_white_space(text).empty();
}

// The number of code points (malformed bytes count one each).
std::size_t count_code_points(std::string_view text) noexcept;

}  // namespace kesto::support
