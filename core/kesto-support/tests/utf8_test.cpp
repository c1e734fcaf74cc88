#include "kesto-support/utf8.h"

#include <gtest/gtest.h>

namespace kesto::support {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", true},
             {"plain ascii text that is longer than eight bytes", true},
             {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
             {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
             {"\xf4\x90\x80\x80", false},  // above U+10FFFF
             {"\xed\xa0\x80", false},      // a surrogate
             {"\xc0\xaf", false},          // overlong
             {"\xe0\x80\xaf", false},      // overlong
             {"abcdefgh\xff", false},
             {"abcdefgh\xc3", false},  // cut short
             {"\xe4\xb8", false},
             {"\x80", false},  // a lone continuation byte
             {"\xe4\x41\x80", false},
         }) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid)
            << ::testing::PrintToString(std::string(c.bytes));
    }
}

}  // namespace
}  // namespace kesto::support

namespace kesto::support {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceAndCountsCodePoints) {
    EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 a b\t\xe2\x80\xa8"), "a b");  // U+3000, U+2028
    EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x8b"),
              "\xe2\x80\x8b");  // U+200B is no white space
    EXPECT_TRUE(is_blank(" \n\xc2\xa0"));
    EXPECT_FALSE(is_blank(" \xff "));  // a malformed byte is content
    EXPECT_EQ(count_code_points("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), 4u);
    EXPECT_EQ(count_code_points("\xff\xfe"), 2u);
    EXPECT_EQ(decode_utf8_at("\xe4\xb8\xad", 0).value, U'\x4e2d');
}

}  // namespace
}  // namespace kesto::support
