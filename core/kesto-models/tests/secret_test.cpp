#include "kesto-models/secret.h"

#include <gtest/gtest.h>

namespace kesto::models {
namespace {

TEST(SecretStringTest, WipesWhatItLeaves) {
    std::string source = "sk-short";  // kept in the string object itself
    const char* inline_bytes = source.data();
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.expose(), "sk-short");
    EXPECT_EQ(std::string_view(inline_bytes, 8), std::string_view("\0\0\0\0\0\0\0\0", 8));

    SecretString moved(std::move(secret));
    EXPECT_EQ(moved.expose(), "sk-short");
    EXPECT_TRUE(secret.empty());

    std::string wiped = "a long credential that lives on the heap";
    wipe_string(wiped);
    EXPECT_TRUE(wiped.empty());
    EXPECT_EQ(std::string_view(wiped.data(), 8), std::string_view("\0\0\0\0\0\0\0\0", 8));
}

}  // namespace
}  // namespace kesto::models
