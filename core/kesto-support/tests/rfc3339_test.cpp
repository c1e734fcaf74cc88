#include "kesto-support/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kesto::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
    return UtcTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
           nanoseconds{ns};
}

UtcTime from_ns(std::int64_t ns) {
    return UtcTime{nanoseconds{ns}};
}

constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

struct FormatCase {
    UtcTime time;
    const char* text;
};

TEST(Rfc3339Test, FormatWritesTheFewestExactFractionDigits) {
    const FormatCase cases[] = {
        {from_ns(0), "1970-01-01T00:00:00Z"},
        {from_ns(1), "1970-01-01T00:00:00.000000001Z"},
        {from_ns(1'000), "1970-01-01T00:00:00.000001Z"},
        {from_ns(1'000'000), "1970-01-01T00:00:00.001Z"},
        {from_ns(500'000'000), "1970-01-01T00:00:00.500Z"},
        {from_ns(120'000), "1970-01-01T00:00:00.000120Z"},
        {from_ns(123'456'789), "1970-01-01T00:00:00.123456789Z"},
        {from_ns(-1), "1969-12-31T23:59:59.999999999Z"},
        {from_ns(-1'000'000'000), "1969-12-31T23:59:59Z"},
        {utc(2024, 2, 29, 23, 59, 59, 990'000'000), "2024-02-29T23:59:59.990Z"},
        {utc(1900, 3, 1, 7, 8, 9), "1900-03-01T07:08:09Z"},
        {from_ns(kMinNs), "1677-09-21T00:12:43.145224192Z"},
        {from_ns(kMaxNs), "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
        std::string offset_form = c.text;
        offset_form.replace(offset_form.size() - 1, 1, "+00:00");
        EXPECT_EQ(format_rfc3339_offset(c.time), offset_form);
    }
}

struct ValidCase {
    const char* text;
    UtcTime time;
};

TEST(Rfc3339Test, ParsesStrictAndLiberalSpellings) {
    const UtcTime noon = utc(2024, 3, 1, 12, 34, 56);
    const ValidCase cases[] = {
        {"2024-03-01T12:34:56Z", noon},
        {"2024-03-01t12:34:56z", noon},
        {"2024-03-01 12:34:56 UTC", noon},
        {"2024-03-01T12:34:56uTc", noon},
        {"2024-03-01T12:34:56+00:00", noon},
        {"2024-03-01T12:34:56-00:00", noon},
        {"2024-03-01T14:34:56+02:00", noon},
        {"2024-03-01T14:34:56+0200", noon},
        {"2024-03-01T14:34:56+02", noon},
        {"2024-03-01T07:04:56-05:30", noon},
        {" 2024 - 03 -01T 12 :34\t: 56 Z \n", noon},
        {"2024-03-01  12:34:56Z", noon},
        {"2024-03-01T12:34:56\xC2\xA0Z\xE3\x80\x80", noon},  // no-break space, ideographic space
        {"2025-03-01 08:00:00Z", utc(2025, 3, 1, 8)},
        {"2025-03-01T10:00:00+02:00", utc(2025, 3, 1, 8)},
        // Fraction digits past the ninth are dropped, not rounded; then the offset applies.
        {"2024-03-01T12:34:56.123456789987+02:00", utc(2024, 3, 1, 10, 34, 56, 123'456'789)},
        {"2024-03-01T12:34:56.5Z", utc(2024, 3, 1, 12, 34, 56, 500'000'000)},
        {"2024-03-01T12:34:56.000000001Z", utc(2024, 3, 1, 12, 34, 56, 1)},
        // Leap seconds read as the last second of the minute.
        {"1990-12-31T23:59:60Z", utc(1990, 12, 31, 23, 59, 59)},
        {"1990-12-31T23:59:60.25Z", utc(1990, 12, 31, 23, 59, 59, 250'000'000)},
        // Offsets that carry the instant across a day, month or year.
        {"2024-02-29T22:30:00-05:00", utc(2024, 3, 1, 3, 30)},
        {"2024-03-01T01:30:00+05:00", utc(2024, 2, 29, 20, 30)},
        {"2024-12-31T23:00:00-01:00", utc(2025, 1, 1)},
        {"2024-03-01T12:34:56+23:59", utc(2024, 2, 29, 12, 35, 56)},
        {"2000-02-29T00:00:00Z", utc(2000, 2, 29)},
        {"1969-12-31T23:59:59.999999999Z", from_ns(-1)},
        {"1677-09-21T00:12:43.145224192Z", from_ns(kMinNs)},
        {"2262-04-11T23:47:16.854775807Z", from_ns(kMaxNs)},
        {"2262-04-12T00:47:16.854775807+01:00", from_ns(kMaxNs)},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.time) << c.text << " read as " << format_rfc3339_utc(*parsed);
    }
}

struct InvalidCase {
    const char* text;
    const char* error;
};

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kNotEnough = "input is not enough for unique date and time";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

TEST(Rfc3339Test, RefusesWithTheMatchingText) {
    const InvalidCase cases[] = {
        {"2024-13-01T00:00:00Z", kOutOfRange},
        {"2024-00-01T00:00:00Z", kOutOfRange},
        {"2024-01-32T00:00:00Z", kOutOfRange},
        {"2024-01-00T00:00:00Z", kOutOfRange},
        {"2024-03-01T25:00:00Z", kOutOfRange},
        {"2024-03-01T24:00:00Z", kOutOfRange},
        {"2024-03-01T12:60:00Z", kOutOfRange},
        {"2024-03-01T12:00:61Z", kOutOfRange},
        {"2024-03-01T12:00:00+24:00", kOutOfRange},
        {"2024-03-01T12:00:00-25", kOutOfRange},
        {"2024-03-01T12:00:00+12:60", kOutOfRange},
        {"2024-13-01", kOutOfRange},  // a field is judged as soon as it is read
        // Outside what UtcTime holds, by one nanosecond, or through the offset.
        {"1677-09-21T00:12:43.145224191Z", kOutOfRange},
        {"2262-04-11T23:47:16.854775808Z", kOutOfRange},
        {"2262-04-11T23:47:16.854775807-00:01", kOutOfRange},
        {"0000-01-01T00:00:00Z", kOutOfRange},
        {"9999-12-31T23:59:59Z", kOutOfRange},

        {"2024-02-30T00:00:00Z", kImpossible},
        {"2023-02-29T12:00:00Z", kImpossible},
        {"1900-02-29T12:00:00Z", kImpossible},
        {"2024-04-31T12:00:00+02:00", kImpossible},

        {"2024-03-01T12:34:56", kNotEnough},
        {"2024-03-01T12:34:56.789", kNotEnough},
        {"2024-03-01 12:34:56  ", kNotEnough},

        {"yesterday", kInvalid},
        {"2024/03/01T12:34:56Z", kInvalid},
        {"2024-3-01T12:34:56Z", kInvalid},
        {"+2024-03-01T12:34:56Z", kInvalid},
        {"2024-03-01X12:34:56Z", kInvalid},
        {"2024-03-01 T12:34:56Z", kInvalid},
        {"2024-03-01T12.34.56Z", kInvalid},
        {"2024-03-01T12:34:56.Z", kInvalid},
        {"2024-03-01T12:34:56 .5Z", kInvalid},
        {"2024-03-01T12:34:56 GMT", kInvalid},
        {"2024-03-01T12:34:56UTX", kInvalid},
        {"2024-03-01T12:34:56+2:00", kInvalid},
        {"2024-03-01T12:34:56+02:0x", kInvalid},
        // Full-width digits.
        {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-03-01T12:34:56Z", kInvalid},

        // The text ends before the date and time are complete.
        {"", kTooShort},
        {"   ", kTooShort},
        {"2024", kTooShort},
        {"2024-01-0", kTooShort},
        {"2024-03-01", kTooShort},
        {"2024-03-01 ", kTooShort},
        {"2024-03-01T", kTooShort},
        {"2024-03-01T12:34", kTooShort},
        {"2024-03-01T12:34:5", kTooShort},
        {"2024-03-01T12:34:56.", kTooShort},
        {"2024-03-01T12:34:56U", kTooShort},
        {"2024-03-01T12:34:56ut", kTooShort},
        {"2024-03-01T12:34:56+", kTooShort},
        {"2024-03-01T12:34:56+0", kTooShort},
        {"2024-03-01T12:34:56+02:", kTooShort},
        {"2024-03-01T12:34:56+020", kTooShort},

        {"2024-03-01T12:34:56Zx", kTrailing},
        {"2024-03-01T12:34:56Z Z", kTrailing},
        {"2024-03-01T12:34:56+02:00:00", kTrailing},
        {"2024-03-01T12:34:56+020000", kTrailing},
        {"2024-03-01T12:34:56UTC+1", kTrailing},
        {"2024-03-01T12:34:56+02x", kTrailing},
        // Trailing text is noticed before the day is checked against its month.
        {"2024-02-30T00:00:00Z!", kTrailing},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        if (parsed.has_value()) {
            ADD_FAILURE() << "'" << c.text << "' read as " << format_rfc3339_utc(*parsed);
            continue;
        }
        EXPECT_EQ(parsed.error(), c.error) << "'" << c.text << "'";
    }
}

TEST(Rfc3339Test, FormattedTextReadsBackAsTheSameInstant) {
    std::vector<UtcTime> samples = {
        from_ns(0),
        from_ns(1),
        from_ns(1'000),
        from_ns(1'000'000),
        from_ns(-1),
        from_ns(-999'999'999),
        from_ns(kMinNs),
        from_ns(kMaxNs),
        utc(1969, 7, 20, 20, 17, 40),
        utc(1900, 1, 1),
        utc(1700, 2, 28, 23, 59, 59, 999'000'000),
        utc(2000, 2, 29, 12),
        utc(2038, 1, 19, 3, 14, 8),
    };
    // Random instants of every precision across the whole range.
    std::mt19937_64 random(20240301);
    for (int i = 0; i < 3000; ++i) {
        std::int64_t ns = static_cast<std::int64_t>(random());
        if (i % 3 == 1) ns -= ns % 1'000'000;
        if (i % 3 == 2) ns -= ns % 1'000;
        samples.push_back(from_ns(ns));
    }
    for (const UtcTime time : samples) {
        for (const std::string& text : {format_rfc3339_utc(time), format_rfc3339_offset(time)}) {
            const auto parsed = parse_rfc3339(text);
            ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
            EXPECT_EQ(*parsed, time) << text;
        }
    }
}

TEST(Rfc3339Test, NumericOffsetsAreAppliedOnEveryDate) {
    // The local time at +05:30 and -09:45 written out, then read back to the same instant.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> range(kMinNs / 2, kMaxNs / 2);
    for (int i = 0; i < 2000; ++i) {
        const UtcTime time = from_ns(range(random));
        for (const auto& [shift, zone] :
             {std::pair{minutes{330}, "+05:30"}, std::pair{-minutes{585}, "-09:45"}}) {
            std::string text = format_rfc3339_utc(time + shift);
            text.replace(text.size() - 1, 1, zone);
            const auto parsed = parse_rfc3339(text);
            ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
            EXPECT_EQ(*parsed, time) << text;
        }
    }
}

}  // namespace
}  // namespace kesto::support
