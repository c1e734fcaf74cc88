#include "kesto-support/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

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

EVP_MD_CTX* new_context() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) throw std::bad_alloc();
    check(EVP_DigestInit_ex(context, sha256_method(), nullptr), "init");
    return context;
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

std::string sha256_hex(std::string_view bytes) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_method(), nullptr),
          "digest");
    return to_hex(digest, size);
}

Sha256::Sha256() : context_(new_context()) {}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(context_, other.context_);
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (context_ == nullptr) context_ = new_context();  // reused after being moved from
    check(EVP_DigestUpdate(context_, bytes.data(), bytes.size()), "update");
}

std::array<std::uint8_t, 32> Sha256::finish_bytes() {
    if (context_ == nullptr) context_ = new_context();
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(context_, digest.data(), &size), "final");
    check(EVP_DigestInit_ex(context_, sha256_method(), nullptr), "init");
    return digest;
}

std::string Sha256::finish_hex() {
    const auto digest = finish_bytes();
    return to_hex(digest.data(), digest.size());
}

}  // namespace kesto::support
