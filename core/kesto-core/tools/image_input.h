#pragma once

// The check of a run's inline images against their own decoded data, and the small text helpers
// of the run machinery.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-protocol/run.h"
#include "kesto-support/expected.h"

namespace kesto::core {

struct DecodedImage {
    std::string attachment_id;
    std::string media_type;
    std::string bytes;
    std::string sha256;  // 64 lower-case hexadecimal digits of the bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

namespace runtime {

// The decoded image, or the fixed message of the first check that fails.
support::Expected<DecodedImage, std::string> verify_image_input(const protocol::ImageInput& image);

}  // namespace runtime

namespace support_text {

// Strict RFC 4648 Base64: the standard alphabet, a length that is a multiple of four, padding
// only at the end and zero bits after the last character; anything else is refused.
std::optional<std::string> decode_base64(std::string_view text);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// From the PNG header chunk, or the first JPEG start-of-frame segment.
std::optional<PixelSize> png_size(std::string_view bytes);
std::optional<PixelSize> jpeg_size(std::string_view bytes);

}  // namespace support_text

namespace run_policy {

// The first clause of `text` (split at line feeds and sentence and clause marks, ASCII and
// full-width, then trimmed of white space) for which `predicate` holds.
std::optional<std::string> first_matching_clause(
    std::string_view text, const std::function<bool(std::string_view)>& predicate);

}  // namespace run_policy

namespace subagent_progress {

// Appends at most `max_characters` characters of `text`, every control or white-space character
// as one space.
void display_text(std::string_view text, std::size_t max_characters, std::string& out);

}  // namespace subagent_progress

namespace context {

// Appends two lower-case hexadecimal digits per byte, high nibble first.
void lowercase_hex(std::string_view bytes, std::string& out);

}  // namespace context

}  // namespace kesto::core
