#include "kesto-support/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kesto::support {
namespace {

// Bytes one bit (0x20) away from a letter that are no letters, and bytes of UTF-8: none folds.
TEST(Ascii, OnlyLettersAToZFoldAndEveryOtherByteStands) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    for (const Case& c : {
             Case{"Content-Length", "content-length", true},
             Case{"RETRY-after", "retry-AFTER", true},
             Case{"", "", true},
             Case{"file", "files", false},
             Case{"[", "{", false},  // 0x5B and 0x7B
             Case{"@", "`", false},  // 0x40 and 0x60
             Case{"^", "~", false},
             Case{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},  // "Été" and "été"
             Case{"\xc3\xa9", "\xc3\xa9", true},
         }) {
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " | " << c.b;
        EXPECT_EQ(lower_ascii(c.a) == lower_ascii(c.b), c.equal) << c.a << " | " << c.b;
    }
    EXPECT_EQ(lower_ascii("MiXeD-[Z]@\xc3\x89"), "mixed-[z]@\xc3\x89");
    EXPECT_EQ(lower_ascii('Q'), 'q');
    EXPECT_EQ(lower_ascii('\xc1'), '\xc1');  // 'A' with the high bit set
}

TEST(Ascii, PrefixesMatchIgnoringCase) {
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool starts;
    };
    for (const Case& c : {
             Case{"Retry-After: 5", "retry-after:", true},
             Case{"retry-after:", "retry-after:", true},
             Case{"Retry-After", "retry-after:", false},  // shorter than the prefix
             Case{"URN:Uuid:1234", "urn:uuid:", true},
             Case{"urn-uuid:", "urn:uuid:", false},
             Case{"anything", "", true},
         }) {
        EXPECT_EQ(starts_with_ignoring_ascii_case(c.text, c.prefix), c.starts)
            << c.text << " | " << c.prefix;
    }
}

TEST(Ascii, HexDigitsAtTheEdgesOfTheirRanges) {
    struct Case {
        char c;
        int value;  // -1: no digit
        bool lower;
    };
    // The last three are '0', 'A' and 'a' with the high bit set.
    for (const Case& c : {
             Case{'/', -1, false},
             Case{'0', 0, true},
             Case{'9', 9, true},
             Case{':', -1, false},
             Case{'@', -1, false},
             Case{'A', 10, false},
             Case{'F', 15, false},
             Case{'G', -1, false},
             Case{'`', -1, false},
             Case{'a', 10, true},
             Case{'f', 15, true},
             Case{'g', -1, false},
             Case{'\0', -1, false},
             Case{'\xb0', -1, false},
             Case{'\xc1', -1, false},
             Case{'\xe1', -1, false},
         }) {
        const int byte = static_cast<unsigned char>(c.c);
        EXPECT_EQ(hex_value(c.c), c.value) << byte;
        EXPECT_EQ(is_hex_digit(c.c), c.value >= 0) << byte;
        EXPECT_EQ(is_lower_hex_digit(c.c), c.lower) << byte;
    }
}

TEST(Ascii, AsciiTextHasNoByteAbove0x7F) {
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii("plain\x7f"));
    EXPECT_FALSE(is_ascii("caf\xc3\xa9"));
    EXPECT_FALSE(is_ascii("\x80"));
}

}  // namespace
}  // namespace kesto::support
