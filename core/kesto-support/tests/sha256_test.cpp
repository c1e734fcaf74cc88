#include "kesto-support/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::support {
namespace {

struct Vector {
    std::string input;
    const char* digest;
};

TEST(Sha256Test, KnownVectors) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input;
        Sha256 hash;
        hash.update(v.input);
        EXPECT_EQ(hash.finish_hex(), v.digest) << v.input;
    }
}

TEST(Sha256Test, IncrementalFeedingMatchesTheWhole) {
    // One million 'a' in chunks of 1000.
    Sha256 hash;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) hash.update(chunk);
    EXPECT_EQ(hash.finish_hex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // Bytes with embedded zeros, fed one at a time.
    const std::string binary("a\0b\0\xff", 5);
    Sha256 bytewise;
    for (char c : binary) bytewise.update(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.finish_hex(), sha256_hex(binary));
    EXPECT_NE(sha256_hex(binary), sha256_hex("a"));
}

TEST(Sha256Test, FinishBytesMatchesHexAndStartsANewDigest) {
    Sha256 hash;
    hash.update("abc");
    const auto bytes = hash.finish_bytes();
    EXPECT_EQ(bytes[0], 0xba);
    EXPECT_EQ(bytes[31], 0xad);

    // After finishing, the object hashes afresh.
    EXPECT_EQ(hash.finish_hex(), sha256_hex(""));
    hash.update("ab");
    Sha256 moved = std::move(hash);
    moved.update("c");
    EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace kesto::support
