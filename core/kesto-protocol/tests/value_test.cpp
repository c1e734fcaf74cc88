#include "kesto-protocol/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "kesto-protocol/enumerations.h"

namespace kesto::protocol {
namespace {

TEST(ValueHelpers, ObjectsKeepOneMemberPerKeyInByteOrder) {
    nlohmann::json object = nlohmann::json::object();
    value_map::insert_string(object, "workspaceId", "w");
    value_map::insert_string(object, "a", "first");
    value_map::insert_string(object, "a", "second");
    value_map::insert_optional_unsigned(object, "items", std::nullopt);
    value_map::insert_bool(object, "Z", true);
    EXPECT_EQ(object.dump(), R"({"Z":true,"a":"second","items":null,"workspaceId":"w"})");
}

TEST(ValueHelpers, DeepCopyDropsNonFiniteFloats) {
    nlohmann::json value = {1, -2, 1.5, std::numeric_limits<double>::infinity(),
                            {{"nan", std::numeric_limits<double>::quiet_NaN()}}};
    EXPECT_EQ(value::deep_copy(value).dump(), R"([1,-2,1.5,null,{"nan":null}])");
}

TEST(ValueHelpers, LookUpsOnAnyValue) {
    nlohmann::json object = {{"k", 1}};
    EXPECT_EQ(*value::object_get(object, "k"), 1);
    EXPECT_EQ(value::object_get(object, "x"), nullptr);
    EXPECT_EQ(value::object_get(nlohmann::json("text"), "k"), nullptr);
    EXPECT_TRUE(value::index(nlohmann::json("text"), "k").is_null());
}

TEST(ValueHelpers, ScalarReadersUseTheReaderTexts) {
    EXPECT_EQ(value::read_u32(nlohmann::json(4294967295u)).value(), 4294967295u);
    EXPECT_EQ(value::read_u32(nlohmann::json(4294967296u)).error().message,
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(value::read_u32(nlohmann::json(-1)).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(value::read_usize(nlohmann::json(2.0)).error().message, "invalid type: floating point `2.0`, expected usize");
    EXPECT_EQ(value::read_u64(nlohmann::json(-5)).error().message, "invalid value: integer `-5`, expected u64");
    EXPECT_EQ(value::read_bool(nlohmann::json("yes")).error().message, "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(value::read_timestamp(nlohmann::json(5)).error().message,
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
    EXPECT_FALSE(value::read_timestamp(nlohmann::json("yesterday")));
    EXPECT_TRUE(value::read_timestamp(nlohmann::json("2024-01-01T00:00:00Z")));
}

TEST(ValueHelpers, EnumerationFromASingleMemberObject) {
    EXPECT_EQ(value::read_enum_from_object<ReviewDisposition>(nlohmann::json::parse(R"({"fixed":null,"pending":null})"))
                  .error().message,
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value::read_enum_from_object<ReviewDisposition>(nlohmann::json::parse(R"({"fixed":null})")).value(),
              ReviewDisposition::Fixed);
    EXPECT_EQ(value::read_enum_from_object<ReviewDisposition>(nlohmann::json::parse(R"({"fixed":1})")).error().message,
              "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace kesto::protocol
