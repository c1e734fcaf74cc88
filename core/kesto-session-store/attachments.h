#pragma once

// What the store admits of an image attachment's description, before it keeps the image's bytes
// or a message that refers to them.

#include "kesto-models/agent_message.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"

namespace kesto::store {

inline constexpr std::uint32_t kMaxImageSide = 8000;
inline constexpr std::uint64_t kMaxImagePixels = 32000000;
inline constexpr std::uint64_t kMaxImageBytes = 10485760;

// A durable attachment identifier, "image/jpeg" or "image/png", sides of 1 to 8000 pixels and at
// most 32,000,000 pixels in all, 1 to 10,485,760 bytes and a digest of 64 lowercase hexadecimal
// digits. Any failure is the same corrupt-log error: it does not say which field failed.
support::Expected<void, SessionStoreError> validate_image_metadata(const models::AgentImage& image);

}  // namespace kesto::store
