#include "kesto-language-service/frame_limit_reader.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

namespace kesto::lsp {
namespace {

// A source that hands out the given chunks, one per read, then the end of the stream.
class Chunks {
  public:
    explicit Chunks(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
    FrameLimitReader::Source source() {
        return [this](std::span<char> buffer) -> support::Expected<std::size_t, IoError> {
            ++reads_;
            if (chunks_.empty()) return std::size_t{0};
            std::string& next = chunks_.front();
            const std::size_t n = std::min(next.size(), buffer.size());
            std::copy_n(next.data(), n, buffer.data());
            next.erase(0, n);
            if (next.empty()) chunks_.pop_front();
            return n;
        };
    }
    int reads() const { return reads_; }

  private:
    std::deque<std::string> chunks_;
    int reads_ = 0;
};

std::string frame(const std::string& header_lines, const std::string& body) {
    return header_lines + "\r\n" + body;
}

// Reads everything the source has; true when the guard let all of it through.
bool passes(const std::string& bytes) {
    Chunks chunks({bytes});
    FrameLimitReader reader(chunks.source());
    std::string buffer;
    for (;;) {
        auto got = reader.read(buffer, 8192);
        if (!got) {
            EXPECT_EQ(got.error().kind, IoKind::InvalidData);
            EXPECT_EQ(got.error().message,
                      "language-server frame exceeded limits or was malformed");
            return false;
        }
        if (*got == 0) break;
    }
    EXPECT_EQ(buffer, bytes);
    return true;
}

struct GuardCase {
    const char* name;
    std::string bytes;
    bool accepted;
};

TEST(FrameLimitReader, ChecksEachHeaderBlock) {
    const std::string max_body(8388608, 'x');
    // Pads a block to exactly `size` bytes with an ignored header line.
    const auto padded = [](std::size_t size) {
        const std::string fixed = "Content-Length: 0\r\nX-Pad: \r\n\r\n";
        std::string block =
            "Content-Length: 0\r\nX-Pad: " + std::string(size - fixed.size(), 'p') + "\r\n\r\n";
        return block;
    };
    const GuardCase cases[] = {
        {"zero length then next frame",
         frame("Content-Length: 0\r\n", "") + frame("Content-Length: 2\r\n", "{}"), true},
        {"lower case name", frame("content-length: 2\r\n", "{}"), true},
        {"mixed case name", frame("CoNtEnT-LeNgTh: 2\r\n", "{}"), true},
        {"no space after colon", frame("Content-Length:2\r\n", "{}"), false},
        {"two spaces after colon", frame("Content-Length:  2\r\n", "{}"), false},
        {"space after digits", frame("Content-Length: 2 \r\n", "{}"), false},
        {"leading plus", frame("Content-Length: +2\r\n", "{}"), true},
        {"only a plus", frame("Content-Length: +\r\n", ""), false},
        {"only a minus", frame("Content-Length: -\r\n", ""), false},
        {"negative", frame("Content-Length: -2\r\n", "{}"), false},
        {"leading zeros", frame("Content-Length: 0002\r\n", "{}"), true},
        {"largest body", frame("Content-Length: 8388608\r\n", max_body), true},
        {"one byte too large", frame("Content-Length: 8388609\r\n", ""), false},
        {"overflowing 64 bits", frame("Content-Length: 99999999999999999999\r\n", ""), false},
        {"content type before", frame("Content-Type: x\r\nContent-Length: 2\r\n", "{}"), true},
        {"content type after", frame("Content-Length: 2\r\nContent-Type: x\r\n", "{}"), true},
        {"two equal lengths", frame("Content-Length: 2\r\nContent-Length: 2\r\n", "{}"), false},
        {"no length", frame("Content-Type: x\r\n", ""), false},
        {"lone empty block", "\r\n\r\n", false},
        {"header block of 4096 bytes", padded(4096), true},
        {"header block of 4097 bytes", padded(4097), false},
        {"header not UTF-8", frame("X-Bad: \xff\r\nContent-Length: 0\r\n", ""), false},
        {"stray bytes between frames", frame("Content-Length: 2\r\n", "{}") + "garbage\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passes(c.bytes), c.accepted);
    }
}

TEST(FrameLimitReader, RefusedReadWithholdsEveryByteAndStaysFailed) {
    // One read holds the end of a good frame and the start of a bad header.
    Chunks chunks({"Content-Length: 4\r\n\r\n{}", "{}Content-Length:  1\r\n\r\n"});
    FrameLimitReader reader(chunks.source());
    std::string buffer;
    ASSERT_TRUE(reader.read(buffer, 8192));
    ASSERT_EQ(buffer, "Content-Length: 4\r\n\r\n{}");
    EXPECT_FALSE(reader.read(buffer, 8192));
    EXPECT_EQ(buffer, "Content-Length: 4\r\n\r\n{}");
    const int reads = chunks.reads();
    EXPECT_FALSE(reader.read(buffer, 8192));
    EXPECT_EQ(chunks.reads(), reads);
    EXPECT_TRUE(reader.failed());
}

TEST(FrameLimitReader, FramesSplitAcrossReadsPass) {
    const std::string bytes =
        frame("Content-Length: 5\r\n", "hello") + frame("Content-Length: 2\r\n", "{}");
    std::deque<std::string> single_bytes;
    for (const char c : bytes) single_bytes.emplace_back(1, c);
    Chunks chunks(std::move(single_bytes));
    FrameLimitReader reader(chunks.source());
    std::string buffer;
    while (true) {
        auto got = reader.read(buffer, 8192);
        ASSERT_TRUE(got);
        if (*got == 0) break;
    }
    EXPECT_EQ(buffer, bytes);
}

TEST(FrameLimitReader, SourceErrorsPassThroughWithoutFailing) {
    bool fail = true;
    FrameLimitReader reader([&](std::span<char>) -> support::Expected<std::size_t, IoError> {
        if (fail) return support::unexpected(IoError{IoKind::Other, "boom"});
        return std::size_t{0};
    });
    std::string buffer;
    auto got = reader.read(buffer, 16);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "boom");
    fail = false;
    EXPECT_TRUE(reader.read(buffer, 16));
    EXPECT_FALSE(reader.failed());
}

}  // namespace
}  // namespace kesto::lsp
