#include "kesto-protocol/identifier.h"

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

struct IdentifierCase {
    std::string name;
    std::string text;
    bool durable;
    bool run;
    bool message;
};

std::ostream& operator<<(std::ostream& out, const IdentifierCase& c) {
    return out << c.name;
}

class IdentifierGrammar : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(IdentifierGrammar, ClassifiesText) {
    const IdentifierCase& c = GetParam();
    EXPECT_EQ(is_valid_durable_identifier(c.text), c.durable);
    EXPECT_EQ(is_valid_run_identifier(c.text), c.run);
    EXPECT_EQ(is_valid_message_identifier(c.text), c.message);
}

const std::string kHex20 = "0123456789abcdef0a1b";

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierGrammar,
    ::testing::Values(
        IdentifierCase{"Empty", "", false, false, false},
        IdentifierCase{"Dot", ".", false, false, false},
        IdentifierCase{"DotDot", "..", false, false, false},
        IdentifierCase{"ThreeDots", "...", true, true, true},
        IdentifierCase{"LeadingDot", ".a", true, true, true},
        IdentifierCase{"TrailingDot", "a.", true, true, true},
        IdentifierCase{"DoubledDotInside", "a..b", true, true, true},
        IdentifierCase{"AllCharacterClasses", "Az09._-", true, true, true},
        IdentifierCase{"Letters100", std::string(100, 'a'), true, true, true},
        IdentifierCase{"Letters101", std::string(101, 'a'), true, false, true},
        IdentifierCase{"Letters128", std::string(128, 'a'), true, false, true},
        IdentifierCase{"Letters129", std::string(129, 'a'), false, false, false},
        IdentifierCase{"GeneratedMessageForm", "m:" + kHex20, false, false, true},
        IdentifierCase{"GeneratedFormUppercaseHex", "m:0123456789abcdef0A1b", false, false, false},
        IdentifierCase{"GeneratedFormNonHexLetter", "m:0123456789abcdef0g1b", false, false, false},
        IdentifierCase{"GeneratedForm19Digits", "m:" + kHex20.substr(1), false, false, false},
        IdentifierCase{"GeneratedForm21Digits", "m:" + kHex20 + "0", false, false, false},
        IdentifierCase{"PrefixOnly", "m:", false, false, false},
        IdentifierCase{"UppercasePrefix", "M:" + kHex20, false, false, false},
        IdentifierCase{"Space", "a b", false, false, false},
        IdentifierCase{"Slash", "a/b", false, false, false},
        IdentifierCase{"Backslash", "a\\b", false, false, false},
        IdentifierCase{"ColonOutsideGeneratedForm", "a:b", false, false, false},
        IdentifierCase{"NulByte", std::string("a\0b", 3), false, false, false},
        IdentifierCase{"TrailingNulByte", std::string("ab\0", 3), false, false, false},
        IdentifierCase{"NonAsciiLetter", "caf\xC3\xA9", false, false, false}),
    [](const ::testing::TestParamInfo<IdentifierCase>& info) { return info.param.name; });

TEST(ValidateSessionIdentifiers, AcceptsTwoDurableIdentifiers) {
    EXPECT_TRUE(session::validate_session_identifiers("ws-1", "session.2").is_valid());
}

TEST(ValidateSessionIdentifiers, GivesOneMessageWhicheverIdentifierIsWrong) {
    constexpr std::string_view kMessage =
        "workspaceId and sessionId must be valid durable identifiers";
    const ValidationMessage bad_session = session::validate_session_identifiers("ws-1", "");
    const ValidationMessage bad_workspace = session::validate_session_identifiers("..", "s-1");
    // A generated message identifier is no durable identifier.
    const ValidationMessage message_form_session =
        session::validate_session_identifiers("ws-1", "m:" + kHex20);

    for (const ValidationMessage& result : {bad_session, bad_workspace, message_form_session}) {
        EXPECT_FALSE(result.is_valid());
        EXPECT_EQ(result.text(), kMessage);
    }
}

}  // namespace
}  // namespace kesto::protocol
