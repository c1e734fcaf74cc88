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
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b\0\xff", 5),
         "32d7e6dcf636ecbcef35ba044fb804f1a30e8692081653ed1e55305e4955ff5a"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input;
    }
    const Sha256Digest raw = sha256("abc");
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

}  // namespace
}  // namespace kesto::support
