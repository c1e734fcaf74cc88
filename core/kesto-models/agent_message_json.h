#pragma once

// The compact JSON pieces under the names the models library first gave them; the record writers
// of kesto-protocol (record_writing.h) are the one implementation.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_writing.h"

namespace kesto::models::json_form {

// A JSON string with the escapes of the compact form; a malformed byte is written as U+FFFD.
inline void append_string(std::string& out, std::string_view text) {
    protocol::write::append_string(out, text);
}

// A generic value: object keys in byte order, floats in shortest form ("1.0" for whole numbers).
inline void append_value(std::string& out, const nlohmann::json& value) {
    protocol::write::append_json(out, value);
}

}  // namespace kesto::models::json_form
