// Cutting texts to a limit without splitting a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kesto::lsp {

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
inline std::string cut_bytes(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

inline std::optional<std::string> cut_bytes(const std::optional<std::string>& text,
                                            std::size_t limit) {
    if (!text) return std::nullopt;
    return cut_bytes(*text, limit);
}

// The first `limit` Unicode scalar values of a UTF-8 text.
inline std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace kesto::lsp
