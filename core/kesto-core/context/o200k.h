#pragma once

// The o200k byte-pair encoding, used only to count tokens. The vocabulary and the split pattern
// are compiled in (zstd-compressed) and set up once per process on first use; counting is safe
// from any thread afterwards.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kesto::core::o200k {

// The number of tokens of the UTF-8 text. Texts of special tokens count as ordinary text.
// Malformed UTF-8 is read with U+FFFD in place of each malformed sequence.
std::uint64_t count(std::string_view text);

// The split pieces of the text, in order (for tests).
std::vector<std::string_view> split(std::string_view text);

namespace detail {
// The byte lengths of the tokens one piece merges into: lowest rank first, leftmost on ties.
// `merge_quadratic` rescans all parts per merge; `merge_heap` keeps the candidate pairs in a heap.
std::vector<std::uint32_t> merge_quadratic(std::string_view piece);
std::vector<std::uint32_t> merge_heap(std::string_view piece);
}  // namespace detail

}  // namespace kesto::core::o200k
