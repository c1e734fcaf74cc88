#pragma once

// The one JSON text parser of the agent core. It yields either a `nlohmann::json` (objects keyed in
// byte order, a repeated key keeps its last value) or `JsonContent` (members in text order,
// repeated keys kept, every value knowing where it ends in the text), which the record readers need
// to report duplicate keys and positions. Syntax errors carry a line and a column; nesting deeper
// than `kJsonMaxDepth` containers is refused before the stack can suffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

namespace kesto::support {

// Arrays and objects open at once, the outermost included.
inline constexpr int kJsonMaxDepth = 127;

struct JsonReadError {
    std::string message;
    // 1-based line; 0 when the error was not found in text. The column is the byte offset within
    // the line (1-based; 0 only for an empty text).
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool has_position() const { return line != 0; }
    // The message, followed by " at line L column C" when the error has a position.
    std::string display() const;

    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// A JSON value whose object members keep their text order, repeats included.
struct JsonContent {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Member = std::pair<std::string, JsonContent>;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;  // only negative integers are Signed
    double float_value = 0;
    std::string string;
    std::vector<JsonContent> items;
    std::vector<Member> members;
    // Where the value ends in the text it was read from (its last byte); 0 when it has no text.
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
};

// Whitespace may surround the one value; anything else after it is "trailing characters".
Expected<nlohmann::json, JsonReadError> parse_json(std::string_view text);
Expected<JsonContent, JsonReadError> parse_json_content(std::string_view text);

// Between the two forms; consuming, so strings move. A repeated key keeps its last value.
nlohmann::json to_json(JsonContent&& content);
JsonContent to_content(nlohmann::json&& value);

}  // namespace kesto::support
