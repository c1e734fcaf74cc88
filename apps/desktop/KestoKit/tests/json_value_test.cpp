#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Documents/JSONValue.h"

namespace kesto {
namespace {

using nlohmann::json;

JSONValue parsed(std::string_view text) {
    auto value = JSONValue::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JSONValue();
}

TEST(JSONValueTest, ReadingChoosesTheNumberCase) {
    struct Case {
        const char* text;
        JSONValue::Kind kind;
    };
    const Case cases[] = {
        {"9223372036854775807", JSONValue::Kind::signedNumber},
        {"18446744073709551615", JSONValue::Kind::unsignedNumber},
        {"-9223372036854775809", JSONValue::Kind::number},
        {"18446744073709551616", JSONValue::Kind::number},
        {"0.5", JSONValue::Kind::number},
        {"-3", JSONValue::Kind::signedNumber},
        {"null", JSONValue::Kind::null},
        {"\"x\"", JSONValue::Kind::string},
        {"[1]", JSONValue::Kind::array},
        {"{}", JSONValue::Kind::object},
        {"true", JSONValue::Kind::boolean},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text).kind(), c.kind) << c.text;
}

TEST(JSONValueTest, EqualityComparesNumbersByValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        JSONValue a;
        JSONValue b;
        bool equal;
    };
    const Case cases[] = {
        {JSONValue::number(1.0), JSONValue::integer(1), true},
        {JSONValue::integer(1), JSONValue::unsignedInteger(1), true},
        {JSONValue::number(1.0), JSONValue::unsignedInteger(1), true},
        {JSONValue::number(18446744073709551616.0),
         JSONValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), false},
        {JSONValue::number(9223372036854775808.0),
         JSONValue::integer(std::numeric_limits<std::int64_t>::max()), false},
        {JSONValue::integer(-1),
         JSONValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), false},
        {JSONValue::number(nan), JSONValue::number(nan), false},
        {JSONValue::number(0.0), JSONValue::number(-0.0), true},
        {parsed("[1,2]"), parsed("[2,1]"), false},
        {parsed(R"({"a":1,"b":[true]})"), parsed(R"({"b":[true],"a":1.0})"), true},
        {parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"), false},
        {JSONValue::string("1"), JSONValue::integer(1), false},
        {JSONValue(), JSONValue::boolean(false), false},
        // nlohmann's own == finds these equal.
        {JSONValue::unsignedInteger(9223372036854775808ull),
         JSONValue::integer(std::numeric_limits<std::int64_t>::min()), false},
        {JSONValue::unsignedInteger(9007199254740993ull), JSONValue::number(9007199254740992.0),
         false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << "case " << i << " reversed";
    }
}

TEST(JSONValueTest, IntegerAccessorsConvertOnlyExactValues) {
    EXPECT_FALSE(JSONValue::number(9223372036854775808.0).intValue());
    EXPECT_EQ(JSONValue::number(-9223372036854775808.0).intValue(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(JSONValue::number(-0.0).uint64Value(), 0u);
    EXPECT_FALSE(JSONValue::integer(-1).uint64Value());
    EXPECT_FALSE(JSONValue::number(2.5).intValue());
    EXPECT_EQ(JSONValue::number(3.0).int64Value(), 3);
    EXPECT_FALSE(JSONValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()).intValue());
    EXPECT_EQ(JSONValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()).uint64Value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(JSONValue::number(18446744073709551616.0).uint64Value());
    EXPECT_EQ(JSONValue::integer(5).doubleValue(), 5.0);
    EXPECT_FALSE(JSONValue::string("5").doubleValue());
}

TEST(JSONValueTest, MembersAndCasesAnswerAbsentWhenTheCaseDoesNotFit) {
    const auto value = parsed(R"({"a":"x","b":null})");
    EXPECT_EQ(value["a"]->stringValue(), "x");
    EXPECT_EQ(value["b"], JSONValue());
    EXPECT_FALSE(value["c"]);
    EXPECT_FALSE(JSONValue::array()["a"]);
    EXPECT_FALSE(value.boolValue());
    EXPECT_FALSE(value.arrayValue());
    EXPECT_TRUE(value.objectValue());
}

TEST(JSONValueTest, WritingSortsKeysAndRefusesNonFiniteNumbers) {
    EXPECT_EQ(parsed(R"({"b":1,"a":{"d":2,"c":3}})").dump().value(),
              R"({"a":{"c":3,"d":2},"b":1})");
    auto nested = JSONValue(json{{"x", {1, std::numeric_limits<double>::infinity()}}});
    EXPECT_FALSE(nested.dump());
}

TEST(JSONValueTest, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    EXPECT_TRUE(JSONValue::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_FALSE(JSONValue::parse(std::string(200, '[') + std::string(200, ']')));
    EXPECT_FALSE(JSONValue::parse(std::string(16 * 1024 * 1024, '[')));
}

}  // namespace
}  // namespace kesto
