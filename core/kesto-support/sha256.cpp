#include "kesto-support/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace kesto::support {
namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* sha256_method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return method;
}

// SHA-256 cannot fail once its context exists; a failure means the crypto library is broken,
// and handing out a wrong digest would be worse than stopping.
void check(int ok, const char* what) {
    if (ok != 1) {
        std::fprintf(stderr, "kesto: SHA-256 %s failed\n", what);
        std::abort();
    }
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int size = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, sha256_method(), nullptr),
          "digest");
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(sha256(bytes));
}

std::string sha256_hex(const Sha256Digest& digest) {
    return to_hex(digest.data(), digest.size());
}

}  // namespace kesto::support
