#pragma once

// The owned text of a credential. Its bytes, and the whole storage it ever had, are overwritten
// with zeros before they are released, so a key does not linger in freed memory.

#include <string>
#include <string_view>

namespace kesto::models {

class SecretString {
  public:
    SecretString() = default;
    // Takes the text; what the moved-from string keeps in place is wiped too.
    explicit SecretString(std::string&& text);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // For forming an authentication header; never for logs or records.
    std::string_view expose() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

    // Appends to the secret (reserving first avoids leaving copies in freed storage).
    void reserve(std::size_t size);
    void append(std::string_view text);

  private:
    void wipe() noexcept;

    std::string text_;
};

// Zeros a string's bytes and its whole capacity, then empties it.
void wipe_string(std::string& text) noexcept;

}  // namespace kesto::models
