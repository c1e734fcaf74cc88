#pragma once

// SHA-256 digests through OpenSSL.

#include <string>
#include <string_view>

namespace kesto::support {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kesto::support
