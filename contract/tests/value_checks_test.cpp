#include "kesto-contract/value_checks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kesto::contract::runtime {
namespace {

using nlohmann::json;

constexpr std::uint64_t kChecksMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kTwoTo64 = 18446744073709551616.0;

TEST(DateTime, FollowsTheCalendarZonesAndLeapSeconds) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", true},
        {"2023-02-29T12:00:00Z", false},
        {"1900-02-29T00:00:00Z", false},  // divisible by 100, not by 400
        {"2000-02-29T00:00:00Z", true},
        {"2024-04-31T00:00:00Z", false},
        {"2024-00-10T00:00:00Z", false},
        {"2024-13-10T00:00:00Z", false},
        {"2024-01-00T00:00:00Z", false},
        {"0000-01-01T00:00:00Z", true},
        {"2024-01-01t00:00:00z", true},
        {"2024-01-01T00:00:00.123+05:30", true},
        {"2024-01-01T00:00:00.1Z", true},
        {"2024-01-01T00:00:00", false},
        {"2024-01-01T00:00:00.Z", false},
        {"2024-01-01T00:00:00.123", false},
        {"2024-01-01T00:00:00+0100", false},
        {"2024-01-01T00:00:00+01:00:00", false},
        {"2024-01-01T00:00:00+24:00", false},
        {"2024-01-01T00:00:00+23:59", true},
        {"2024-01-01T00:00:00-00:60", false},
        {"2024-01-01T24:00:00Z", false},
        {"2024-01-01T23:60:00Z", false},
        {"2024-01-01 00:00:00Z", false},
        {"2024-01-01T00:00:00Z ", false},
        {"2024-01-01T00:00:00ZZ", false},
        {"2024-1-01T00:00:00Z", false},
        {"２０２４-01-01T00:00:00Z", false},
        // Second 60 only where the time in UTC is 23:59.
        {"2016-12-31T23:59:60Z", true},
        {"2016-12-31T12:00:60Z", false},
        {"2017-01-01T00:59:60+01:00", true},
        {"2016-12-31T23:59:60+01:00", false},
        {"2016-12-31T18:59:60-05:00", true},
        {"2017-01-01T00:29:60+00:30", true},
        {"2016-12-31T23:59:61Z", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_date_time(c.text), c.accepted) << c.text;
}

TEST(Integer, AcceptsIntegralFiniteNumbersOfEveryCase) {
    EXPECT_TRUE(is_integer(json(std::uint64_t{7})));
    EXPECT_TRUE(is_integer(json(std::int64_t{-7})));
    EXPECT_TRUE(is_integer(json(7.0)));
    EXPECT_TRUE(is_integer(json(-0.0)));
    EXPECT_TRUE(is_integer(json(kChecksMaxU64)));
    EXPECT_TRUE(is_integer(json(1e300)));

    EXPECT_FALSE(is_integer(json(7.5)));
    EXPECT_FALSE(is_integer(json(-0.5)));
    EXPECT_FALSE(is_integer(json("7")));
    EXPECT_FALSE(is_integer(json(true)));
    EXPECT_FALSE(is_integer(json(nullptr)));
    EXPECT_FALSE(is_integer(json(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(is_integer(json(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(is_number(json(7.5)));
    EXPECT_FALSE(is_number(json(std::numeric_limits<double>::infinity())));
}

TEST(Integer, Uint64ValueIsWhatACountReads) {
    EXPECT_EQ(uint64_value(json(3.0)), 3U);
    EXPECT_EQ(uint64_value(json(-0.0)), 0U);
    EXPECT_EQ(uint64_value(json(std::int64_t{0})), 0U);
    EXPECT_EQ(uint64_value(json(kChecksMaxU64)), kChecksMaxU64);
    // The largest double below 2^64 still reads.
    EXPECT_EQ(uint64_value(json(std::nextafter(kTwoTo64, 0.0))), 18446744073709549568U);

    EXPECT_FALSE(uint64_value(json(3.5)));
    EXPECT_FALSE(uint64_value(json(-0.5)));
    EXPECT_FALSE(uint64_value(json(kTwoTo64)));
    EXPECT_FALSE(uint64_value(json(std::int64_t{-1})));
    EXPECT_FALSE(uint64_value(json(-1.0)));
    EXPECT_FALSE(uint64_value(json("3")));
    EXPECT_FALSE(uint64_value(json(true)));
    EXPECT_FALSE(uint64_value(json(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ScalarCount, CountsScalarsNotBytesOrGraphemes) {
    EXPECT_EQ(scalar_count(""), 0U);
    EXPECT_EQ(scalar_count("a"), 1U);
    EXPECT_EQ(scalar_count("\xC3\xA9"), 1U);          // é
    EXPECT_EQ(scalar_count("\xE4\xB8\xAD"), 1U);      // 中
    EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1U);  // outside the Basic Multilingual Plane
    EXPECT_EQ(scalar_count("e\xCC\x81"), 2U);         // e and a combining accent
    // Bytes that start no valid sequence count one each.
    EXPECT_EQ(scalar_count("\xFF"), 1U);
    EXPECT_EQ(scalar_count("\xE2\x82"), 2U);
    EXPECT_EQ(scalar_count("\xED\xA0\x80"), 3U);  // an encoded surrogate is no scalar
}

TEST(ScalarCount, BoundsHoldForWideCharacters) {
    std::string wide;
    for (int i = 0; i < 4096; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(scalar_count_within(wide, 1, 4096));
    EXPECT_FALSE(scalar_count_within(wide + "a", 1, 4096));
    EXPECT_FALSE(scalar_count_within(wide, 4097, 5000));
    EXPECT_TRUE(scalar_count_within(std::string(4096, 'x'), 4096, 4096));
    EXPECT_FALSE(scalar_count_within(std::string(4097, 'x'), 0, 4096));
    EXPECT_FALSE(scalar_count_within("", 1, 10));
    EXPECT_TRUE(scalar_count_within("", 0, 0));
}

}  // namespace
}  // namespace kesto::contract::runtime
