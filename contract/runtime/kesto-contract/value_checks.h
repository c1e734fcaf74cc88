#pragma once

// The value tests that the generated contract code builds on: how a JSON number counts as an
// integer or as an unsigned 64-bit count, how long a string is, and whether a string is an RFC 3339
// date-time. They are pure and never throw.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kesto::contract::runtime {

// Any of the three numeric cases as a double (integers converted to the nearest double); nothing
// for other kinds.
std::optional<double> number_value(const nlohmann::json& value);

// A numeric case whose double is finite.
bool is_number(const nlohmann::json& value);

// A numeric case whose double is finite and unchanged by rounding half away from zero: 7, 7.0,
// -0.0 and an unsigned 2^64 - 1 are integers; 7.5 is not.
bool is_integer(const nlohmann::json& value);

// What a count field reads: an unsigned number; a signed number of at least 0; a double that is
// integral, greater than -1 and less than 2^64 (so -0.0 gives 0). Nothing else.
std::optional<std::uint64_t> uint64_value(const nlohmann::json& value);

// Decodes the scalar value at `pos` and moves `pos` past it. A byte that starts no valid UTF-8
// sequence reads as U+FFFD and moves one byte. `pos` must be below the text's size.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);

// Unicode scalar values of UTF-8 text, counted as `next_scalar` steps through it.
std::size_t scalar_count(std::string_view utf8);

// Whether the scalar count lies in [min, max]; counts only when the byte length cannot decide.
bool scalar_count_within(std::string_view utf8, std::size_t min, std::size_t max);

// RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM";
// "T" and "Z" in either case; second 60 only when the time in UTC is 23:59.
bool is_date_time(std::string_view text);

}  // namespace kesto::contract::runtime
