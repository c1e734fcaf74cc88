#pragma once

// SHA-256 digests through OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesto::support {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `bytes` as its 32 raw bytes.
Sha256Digest sha256(std::string_view bytes);

// A digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace kesto::support
