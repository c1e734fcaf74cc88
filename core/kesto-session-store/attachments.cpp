#include "kesto-session-store/attachments.h"

#include <algorithm>

#include "kesto-protocol/identifier.h"
#include "kesto-support/ascii.h"

namespace kesto::store {

namespace {

bool is_lowercase_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), support::is_lower_hex_digit);
}

}  // namespace

support::Expected<void, SessionStoreError> validate_image_metadata(
    const models::AgentImage& image) {
    const bool valid =
        protocol::is_valid_durable_identifier(image.attachment_id) &&
        (image.media_type == "image/jpeg" || image.media_type == "image/png") && image.width >= 1 &&
        image.width <= kMaxImageSide && image.height >= 1 && image.height <= kMaxImageSide &&
        std::uint64_t{image.width} * image.height <= kMaxImagePixels && image.byte_size >= 1 &&
        image.byte_size <= kMaxImageBytes && is_lowercase_sha256_hex(image.sha256);
    if (!valid)
        return support::unexpected(
            SessionStoreError::corrupt("image attachment metadata is invalid"));
    return {};
}

}  // namespace kesto::store
