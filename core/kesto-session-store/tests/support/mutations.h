#pragma once

// Bounded fuzzing for the readers: texts made from a valid one by a few random byte edits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::store::testing {

// `count` texts, each `base` with one to four bytes replaced, removed or inserted (JSON syntax,
// digits, letters, white space and bytes that are not UTF-8). The same seed gives the same texts.
std::vector<std::string> mutations_of(std::string_view base, std::size_t count, std::uint64_t seed);

}  // namespace kesto::store::testing
