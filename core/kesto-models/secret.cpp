#include "kesto-models/secret.h"

#include <openssl/crypto.h>

namespace kesto::models {

void wipe_string(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    OPENSSL_cleanse(text.data(), text.capacity());
}

SecretString::SecretString(std::string&& text) : text_(std::move(text)) {
    wipe_string(text);
}

SecretString::SecretString(const SecretString& other) {
    text_.reserve(other.text_.size());
    text_.append(other.text_);
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe();
        text_.reserve(other.text_.size());
        text_.append(other.text_);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

SecretString::~SecretString() {
    wipe();
}

void SecretString::reserve(std::size_t size) {
    if (size <= text_.capacity()) return;
    std::string bigger;
    bigger.reserve(size);
    bigger.append(text_);
    wipe();
    text_ = std::move(bigger);
}

void SecretString::append(std::string_view text) {
    reserve(text_.size() + text.size());
    text_.append(text);
}

void SecretString::wipe() noexcept {
    wipe_string(text_);
}

}  // namespace kesto::models
