#include "kesto-core/tools/image_input.h"

#include <array>

#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::core {

namespace support_text {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            if (c == '=') {
                if (!last || i < 4 - padding) return std::nullopt;
                group <<= 6;
                continue;
            }
            const int value = base64_value(c);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        const std::size_t kept = last ? 3 - padding : 3;
        // The bits after the last encoded byte must be zero.
        if (last && padding == 1 && (group & 0xFF) != 0) return std::nullopt;
        if (last && padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        for (std::size_t i = 0; i < kept; ++i) {
            out.push_back(static_cast<char>((group >> (16 - 8 * i)) & 0xFF));
        }
    }
    return out;
}

std::optional<PixelSize> png_size(std::string_view bytes) {
    // Signature, then the first chunk: length 13, type "IHDR", width, height.
    if (bytes.size() < 24 || big_endian(bytes, 8, 4) != 13 || bytes.substr(12, 4) != "IHDR") {
        return std::nullopt;
    }
    const PixelSize size{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

std::optional<PixelSize> jpeg_size(std::string_view bytes) {
    std::size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan before a frame
        const std::uint32_t length = big_endian(bytes, at + 2, 2);
        if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7) return std::nullopt;
            const PixelSize size{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
            if (size.width == 0 || size.height == 0) return std::nullopt;
            return size;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

}  // namespace support_text

namespace runtime {

support::Expected<DecodedImage, std::string> verify_image_input(const protocol::ImageInput& image) {
    const auto fail = [](std::string_view message) {
        return support::unexpected(std::string(message));
    };
    if (const auto metadata = image.validate_metadata(); !metadata.is_valid()) {
        return fail(metadata.text());
    }
    auto bytes = support_text::decode_base64(image.data_base64);
    if (!bytes) return fail("image dataBase64 is malformed");
    if (bytes->size() != image.byte_size) return fail("image byteSize does not match decoded data");
    auto digest = support::sha256_hex(*bytes);
    if (digest != image.sha256) return fail("image sha256 does not match decoded data");
    std::optional<support_text::PixelSize> size;
    if (image.media_type == "image/png") {
        if (!bytes->starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) {
            return fail("image mediaType does not match its file signature");
        }
        size = support_text::png_size(*bytes);
    } else if (image.media_type == "image/jpeg") {
        if (!bytes->starts_with("\xFF\xD8\xFF")) {
            return fail("image mediaType does not match its file signature");
        }
        size = support_text::jpeg_size(*bytes);
    } else {
        return fail("image mediaType does not match its file signature");
    }
    if (!size) return fail("image dimensions cannot be decoded");
    if (size->width != image.width || size->height != image.height) {
        return fail("image dimensions do not match decoded data");
    }
    return DecodedImage{image.attachment_id, image.media_type, std::move(*bytes),
                        std::move(digest),   size->width,      size->height};
}

}  // namespace runtime

namespace run_policy {

std::optional<std::string> first_matching_clause(
    std::string_view text, const std::function<bool(std::string_view)>& predicate) {
    const auto is_delimiter = [](char32_t c) {
        return c == '\n' || c == '!' || c == ',' || c == '.' || c == ';' || c == '?' ||
               c == 0xFF01 || c == 0xFF0C || c == 0xFF1B || c == 0xFF1F || c == 0x3002;
    };
    std::size_t start = 0;
    std::size_t at = 0;
    while (true) {
        const bool end = at >= text.size();
        support::CodePoint point{0, 0};
        if (!end) point = support::decode_utf8_at(text, at);
        if (end || is_delimiter(point.value)) {
            const auto clause = support::trim_unicode_white_space(text.substr(start, at - start));
            if (predicate(clause)) return std::string(clause);
            if (end) return std::nullopt;
            start = at + point.length;
        }
        at += point.length;
    }
}

}  // namespace run_policy

namespace subagent_progress {

void display_text(std::string_view text, std::size_t max_characters, std::string& out) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < max_characters; ++count) {
        const auto point = support::decode_utf8_at(text, at);
        const char32_t c = point.value;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || support::is_unicode_white_space(c)) {
            out.push_back(' ');
        } else {
            out.append(text.substr(at, point.length));
        }
        at += point.length;
    }
}

}  // namespace subagent_progress

namespace context {

void lowercase_hex(std::string_view bytes, std::string& out) {
    constexpr std::string_view digits = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
}

}  // namespace context

}  // namespace kesto::core
