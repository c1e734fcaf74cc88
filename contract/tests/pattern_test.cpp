#include "kesto-contract/pattern.h"

#include <gtest/gtest.h>

namespace kesto::contract::runtime {
namespace {

// Tables written by hand the way the generator writes them.
constexpr ScalarRange kA[] = {{U'a', U'a'}};
constexpr ScalarRange kB[] = {{U'b', U'b'}};
constexpr ScalarRange kSpace[] = {{U' ', U' '}, {0x3000, 0x3000}};

// "a{2,3}b", unanchored: a match may start anywhere.
constexpr PatternItem kCountedItems[] = {{kA, 1, false, 2, 3}, {kB, 1, false, 1, 1}};
constexpr Pattern kCounted = {kCountedItems, 2, false, false};

// "^a+b\z"
constexpr PatternItem kWholeItems[] = {{kA, 1, false, 1, kUnbounded}, {kB, 1, false, 1, 1}};
constexpr Pattern kWhole = {kWholeItems, 2, true, true};

// "^ab": a prefix test.
constexpr PatternItem kPrefixItems[] = {{kA, 1, false, 1, 1}, {kB, 1, false, 1, 1}};
constexpr Pattern kPrefix = {kPrefixItems, 2, true, false};

// "[^ \x{3000}]": contains a character outside the set.
constexpr PatternItem kNotSpaceItems[] = {{kSpace, 2, true, 1, 1}};
constexpr Pattern kNotSpace = {kNotSpaceItems, 1, false, false};

// "^a*\z"
constexpr PatternItem kStarItems[] = {{kA, 1, false, 0, kUnbounded}};
constexpr Pattern kStar = {kStarItems, 1, true, true};

TEST(Pattern, SearchesAnywhereUnlessAnchored) {
    struct Case {
        const Pattern& pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {kCounted, "aab", true},
        {kCounted, "xxaaab", true},
        {kCounted, "aaaab", true},  // the match starts at the second "a"
        {kCounted, "ab", false},
        {kCounted, "aaxb", false},
        {kWhole, "aaab", true},
        {kWhole, "b", false},
        {kWhole, "aab\n", false},  // \z allows nothing after the end
        {kWhole, "xab", false},
        {kPrefix, "abc", true},
        {kPrefix, "xab", false},
        {kNotSpace, "   ", false},
        {kNotSpace, " \xE3\x80\x80 ", false},  // U+3000 is in the set
        {kNotSpace, "  x ", true},
        {kNotSpace, "", false},
        {kStar, "", true},
        {kStar, "aaaa", true},
        {kStar, "aaba", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_search(c.pattern, c.text), c.matches) << c.text;
}

TEST(Pattern, ReadsScalarsNotBytes) {
    // A four-byte character is one scalar, so it is one "not a space".
    EXPECT_TRUE(pattern_search(kNotSpace, "\xF0\x9F\x98\x80"));
    // An invalid byte reads as U+FFFD, which is not "a".
    EXPECT_FALSE(pattern_search(kWhole,
                                "a\xFF"
                                "b"));
}

}  // namespace
}  // namespace kesto::contract::runtime
