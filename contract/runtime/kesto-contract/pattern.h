#pragma once

// Matching of the contract's regular expressions. The generator translates each pattern of the
// schema (a sequence of literals and character classes with counted repetition, optionally anchored
// with "^" and "\z") into a `Pattern` table at build time, so nothing is compiled while the program
// runs. Matching walks the text's Unicode scalar values once, following every way the pattern could
// still match at the same time, so it takes time linear in the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kesto::contract::runtime {

struct ScalarRange {
    char32_t first;
    char32_t last;
};

// One position of a pattern: a set of scalars (a literal is a set of one) repeated from `min` to
// `max` times.
struct PatternItem {
    const ScalarRange* ranges;
    std::size_t range_count;
    bool negated;
    std::uint32_t min;
    std::uint32_t max;  // kUnbounded for "+", "*" and "{n,}"
};

inline constexpr std::uint32_t kUnbounded = UINT32_MAX;

struct Pattern {
    const PatternItem* items;
    std::size_t item_count;
    bool anchored_start;  // "^": the match must begin at the start of the text
    bool anchored_end;    // "\z": the match must end at the very end of the text
};

// Whether the pattern matches anywhere in the text (searching, as the pattern's anchors allow).
bool pattern_search(const Pattern& pattern, std::string_view utf8);

}  // namespace kesto::contract::runtime
