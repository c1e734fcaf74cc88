#include "kesto-support/utf8.h"

#include <cstdint>
#include <cstring>

namespace kesto::support {

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Most frames are ASCII: skip eight bytes at a time while no high bit is set.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

CodePoint decode_utf8_at(std::string_view s, std::size_t at) noexcept {
    constexpr CodePoint kMalformed{0xFFFD, 1};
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

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, length] = decode_utf8_at(s, begin);
        if (!is_unicode_white_space(c)) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the lead byte of the last code point (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        auto [c, length] = decode_utf8_at(s, start);
        if (start + length != end || !is_unicode_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view s) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < s.size(); ++count) at += decode_utf8_at(s, at).length;
    return count;
}

}  // namespace kesto::support
