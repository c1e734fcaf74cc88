#pragma once

// Durable message identifiers of the core's own messages: "m:" and 20 lowercase hexadecimal
// digits, derived from a domain, a key and a number, so that a message prepared again gets the
// same identifier.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto::core::message_id {

// The first 10 bytes of SHA-256("kesto/core-message/v1" NUL domain NUL key NUL number as 8 bytes
// big-endian), in hexadecimal after "m:".
std::string derive(std::string_view domain, std::string_view key, std::uint64_t number);

}  // namespace kesto::core::message_id
