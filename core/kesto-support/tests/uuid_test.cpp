#include "kesto-support/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace kesto::support {
namespace {

// Canonical 8-4-4-4-12 form, version 4, RFC 4122 variant, lower-case hex digits.
void expect_v4(const std::string& id) {
    ASSERT_EQ(id.size(), 36U) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << id;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'a' && c <= 'f';
        EXPECT_TRUE(digit || letter) << id << " at " << i;
    }
    EXPECT_EQ(id[14], '4') << id;
    const char variant = id[19];
    EXPECT_TRUE(variant == '8' || variant == '9' || variant == 'a' || variant == 'b') << id;
}

TEST(UuidTest, FormatVersionAndVariant) {
    for (int i = 0; i < 200; ++i) {
        expect_v4(uuid_v4());
    }
}

TEST(UuidTest, DrawsAreUnique) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(seen.insert(uuid_v4()).second);
    }
}

}  // namespace
}  // namespace kesto::support
