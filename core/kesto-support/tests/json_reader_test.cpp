#include "kesto-support/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::support {
namespace {

struct SyntaxCase {
    std::string text;
    std::string display;
};

class JsonSyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxErrors, ReportTextAndPosition) {
    const auto& c = GetParam();
    auto value = parse_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().display(), c.display) << c.text;
    // The ordered form reports exactly the same syntax errors.
    auto content = parse_json_content(c.text);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().display(), c.display);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e999", "number out of range at line 1 column 5"},
        SyntaxCase{
            "\"a\tb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\u0041\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        SyntaxCase{"\"\\u12x4\"", "unexpected end of hex escape at line 1 column 6"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\n{}", "trailing characters at line 2 column 1"},
        SyntaxCase{"[\n1,\n  x]", "expected value at line 3 column 3"}));

TEST(JsonReader, WhitespaceAroundTheValueIsAccepted) {
    auto value = parse_json(" \t\r\n{\"a\": [1, 2]} \r\n");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST(JsonReader, NumbersKeepTheirThreeForms) {
    auto value = parse_json(
        "[0, 18446744073709551615, -1, -9223372036854775808, 18446744073709551616, "
        "-9223372036854775809, 2.0, 1e3, -0, 2.5e-400]");
    ASSERT_TRUE(value) << value.error().display();
    const auto& a = *value;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[4].is_number_float());  // beyond both integer ranges
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_TRUE(a[8].is_number_float());  // negative zero is no integer
    EXPECT_EQ(a[9].get<double>(), 0.0);   // underflow is zero, not an error
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
    auto value = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀"])");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ((*value)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*value)[1], "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ((*value)[2], (*value)[1]);
}

TEST(JsonReader, NestingLimitIsEnforcedWithoutRecursionTrouble) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth)));
    auto too_deep = parse_json(nested(kJsonMaxDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded at line 1 column 128");
    auto far_too_deep = parse_json_content(std::string(200, '{'));
    ASSERT_FALSE(far_too_deep);
    EXPECT_EQ(far_too_deep.error().message, "key must be a string");
    auto deep_arrays = parse_json_content(std::string(100000, '['));
    ASSERT_FALSE(deep_arrays);
    EXPECT_EQ(deep_arrays.error().message, "recursion limit exceeded");
}

TEST(JsonReader, RepeatedKeysKeepTheLastValueButContentKeepsThemAll) {
    auto value = parse_json(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"a":2,"b":3})");

    auto content = parse_json_content(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(content);
    ASSERT_EQ(content->members.size(), 3u);
    EXPECT_EQ(content->members[0].first, "b");
    EXPECT_EQ(content->members[1].first, "a");
    EXPECT_EQ(content->members[2].second.unsigned_value, 3u);
    EXPECT_EQ(to_json(std::move(*content)).dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, ContentKnowsWhereEachValueEnds) {
    auto content = parse_json_content("{\"a\": [1,\n  \"xy\"],\n \"b\": true}");
    ASSERT_TRUE(content);
    const auto& array = content->members[0].second;
    EXPECT_EQ(array.line, 2u);
    EXPECT_EQ(array.column, 7u);  // the closing bracket
    EXPECT_EQ(array.items[1].line, 2u);
    EXPECT_EQ(array.items[1].column, 6u);  // the closing quote
    EXPECT_EQ(content->members[1].second.line, 3u);
    EXPECT_EQ(content->members[1].second.column, 10u);
    EXPECT_EQ(content->line, 3u);
    EXPECT_EQ(content->column, 11u);
}

TEST(JsonReader, ConversionToContentAndBackKeepsNumberKinds) {
    auto value = nlohmann::json::parse(R"({"u":1,"i":-1,"f":1.5,"s":"x","a":[null,true],"o":{}})");
    JsonContent content = to_content(nlohmann::json(value));
    EXPECT_EQ(content.members[0].first, "a");  // byte order of the source map
    EXPECT_EQ(to_json(std::move(content)), value);
}

}  // namespace
}  // namespace kesto::support
