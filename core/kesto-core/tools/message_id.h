#pragma once

// Durable message identifiers derived from a domain, a key and a number, so that the same
// message gets the same identifier whenever it is rebuilt.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto::core::message_id {

// "m:" and the first 20 lowercase hexadecimal digits of the SHA-256 of "kesto/core-message/v1",
// NUL, the domain, NUL, the key, NUL and the number as 8 bytes big-endian.
std::string derive(std::string_view domain, std::string_view key, std::uint64_t number);

}  // namespace kesto::core::message_id
