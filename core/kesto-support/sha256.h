#pragma once

// SHA-256 digests through OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kesto::support {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental digest for files and streams. Finishing yields the digest of everything passed to
// update() since construction or the previous finish, and starts a new digest.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    std::array<std::uint8_t, 32> finish_bytes();
    std::string finish_hex();

  private:
    evp_md_ctx_st* context_;
};

}  // namespace kesto::support
