#include "kesto-contract/records.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kesto::contract::runtime {
namespace {

using nlohmann::json;

TEST(JsonEqual, NumbersCompareByValueAcrossCases) {
    EXPECT_TRUE(json_equal(json(std::uint64_t{7}), json(7.0)));
    EXPECT_TRUE(json_equal(json(std::int64_t{7}), json(std::uint64_t{7})));
    EXPECT_TRUE(json_equal(json(-0.0), json(std::uint64_t{0})));
    EXPECT_FALSE(json_equal(json(7.5), json(std::uint64_t{7})));
    // Not equal merely because a conversion would wrap or round.
    EXPECT_FALSE(
        json_equal(json(std::int64_t{-1}), json(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_FALSE(json_equal(json(std::uint64_t{9007199254740993}), json(9007199254740992.0)));
    EXPECT_FALSE(
        json_equal(json(18446744073709551616.0), json(std::numeric_limits<std::uint64_t>::max())));
}

TEST(JsonEqual, ContainersAndKinds) {
    EXPECT_TRUE(json_equal(json{{"a", {1, 2.0}}}, json{{"a", {1.0, 2}}}));
    EXPECT_FALSE(json_equal(json::array({1, 2}), json::array({2, 1})));
    EXPECT_FALSE(json_equal(json{{"a", 1}}, json{{"a", 1}, {"b", 1}}));
    EXPECT_FALSE(json_equal(json("1"), json(1)));
    EXPECT_FALSE(json_equal(json(true), json(1)));
    EXPECT_TRUE(json_equal(json(nullptr), json(nullptr)));
    EXPECT_TRUE(json_equal(std::optional<json>(), std::optional<json>()));
    EXPECT_FALSE(json_equal(std::optional<json>(json(nullptr)), std::optional<json>()));
}

}  // namespace
}  // namespace kesto::contract::runtime
