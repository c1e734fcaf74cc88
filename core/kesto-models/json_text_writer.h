#pragma once

// Compact JSON text written straight into a string, for the request bodies: no value tree is
// built. Text is escaped as nlohmann::json::dump(-1, ' ', false, replace) escapes it (bytes that
// are not UTF-8 become U+FFFD), so members written in the byte order of their keys give the same
// text as the dump of the equivalent value.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::models {

class JsonTextWriter {
  public:
    explicit JsonTextWriter(std::string& out) noexcept : out_(out) {}

    JsonTextWriter& begin_object() { return open('{'); }
    JsonTextWriter& end_object() { return close('}'); }
    JsonTextWriter& begin_array() { return open('['); }
    JsonTextWriter& end_array() { return close(']'); }
    // The key of the open object's next member; its value follows.
    JsonTextWriter& key(std::string_view name);
    JsonTextWriter& string(std::string_view text);
    JsonTextWriter& number(std::uint64_t value);
    JsonTextWriter& boolean(bool value);
    JsonTextWriter& null();
    // An existing value, serialised in place.
    JsonTextWriter& value(const nlohmann::json& value);
    // Values already written as JSON text and separated by commas: elements of the open array.
    JsonTextWriter& elements(std::string_view text);

  private:
    JsonTextWriter& open(char bracket);
    JsonTextWriter& close(char bracket);
    // The comma before a value or key that is not the first of its container.
    void separate();

    std::string& out_;
    bool first_ = true;
    bool after_key_ = false;
};

// {"text": text, "type": type}: the typed text part of every wire format.
void write_text_part(JsonTextWriter& w, std::string_view type, std::string_view text);

}  // namespace kesto::models
