#include "kesto-support/uuid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kesto-support/posix.h"

namespace kesto::support {
namespace {

// Canonical 8-4-4-4-12 form, version 4, RFC 4122 variant, lower-case hex digits.
void expect_uuid_v4_form(const std::string& id) {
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

TEST(UuidTest, VersionAndVariantBitsReplaceTheRandomOnes) {
    struct Case {
        const char* name;
        std::array<unsigned char, 16> random;
        const char* text;
    };
    const Case cases[] = {
        {"all zero", {}, "00000000-0000-4000-8000-000000000000"},
        {"all ones",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff},
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {"byte order",
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
          0x0f},
         "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        // A version-1 and a reserved-variant pattern: both bit fields are overwritten, not or-ed.
        {"foreign version and variant",
         {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x17, 0x28, 0xc9, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f,
          0x90},
         "a1b2c3d4-e5f6-4728-893a-4b5c6d7e8f90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uuid_v4_from(c.random), c.text);
    }
}

// Enough draws to empty and refill the per-thread buffer many times over.
TEST(UuidTest, DrawsHaveTheFormAndAreUnique) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        std::string id = uuid_v4();
        expect_uuid_v4_form(id);
        ASSERT_TRUE(seen.insert(std::move(id)).second);
    }
}

TEST(UuidTest, ThreadsNeverDrawTheSameBytes) {
    constexpr int kThreads = 4;
    constexpr int kDraws = 2000;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            auto& mine = drawn[static_cast<std::size_t>(t)];
            for (int i = 0; i < kDraws; ++i) mine.push_back(uuid_v4());
        });
    }
    for (auto& thread : threads) thread.join();
    std::unordered_set<std::string> seen;
    for (const auto& ids : drawn) {
        for (const auto& id : ids) ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

// The parent has a partly used buffer when it forks; the child must not draw what is left of it.
TEST(UuidTest, AForkedChildDrawsBytesOfItsOwn) {
    constexpr int kDraws = 40;  // past the buffer's refill on both sides
    (void)uuid_v4();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        read_end.reset();
        std::string ids;
        for (int i = 0; i < kDraws; ++i) ids += uuid_v4() + "\n";
        ::_exit(write_all(write_end.get(), ids) == 0 ? 0 : 1);
    }
    write_end.reset();
    std::set<std::string> parent;
    for (int i = 0; i < kDraws; ++i) parent.insert(uuid_v4());

    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << errno_text(errno);
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(output.size(), static_cast<std::size_t>(kDraws) * 37);
    for (std::size_t at = 0; at < output.size(); at += 37) {
        const std::string id = output.substr(at, 36);
        expect_uuid_v4_form(id);
        EXPECT_FALSE(parent.contains(id)) << "the child drew the parent's " << id;
    }
}

}  // namespace
}  // namespace kesto::support
