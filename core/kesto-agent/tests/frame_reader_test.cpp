#include "kesto-agent/frame_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace kesto::agent {
namespace {

// A pipe whose write end the test feeds; closing it is the end of input.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        close_write();
    }
    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::write(write_end, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

// Reads every outcome until the end of input, as text: the frame, or "!" and the error.
std::vector<std::string> read_all(FrameReader& reader, std::size_t limit) {
    std::vector<std::string> out;
    for (;;) {
        auto outcome = reader.read_frame(limit);
        if (!outcome) {
            out.push_back("!" + outcome.error().display());
            continue;
        }
        if (std::holds_alternative<FrameReader::EndOfInput>(*outcome)) return out;
        out.push_back(std::get<std::string>(*outcome));
    }
}

TEST(FrameReader, SplitsAtLineFeedsUnderTheLimit) {
    Pipe pipe;
    pipe.write("abc\n\n0123456789\n01234567890\ntail\r\nlast");
    pipe.close_write();
    FrameReader reader(pipe.read_end);
    EXPECT_EQ(read_all(reader, 10),
              (std::vector<std::string>{"abc", "", "0123456789", "!frame exceeded the negotiated limit", "tail\r",
                                        "!input ended before the frame delimiter"}));
}

TEST(FrameReader, SkipsAnOverLongFrameAcrossManyReadsWithoutKeepingIt) {
    Pipe pipe;
    std::string huge(5 * FrameReader::kReadBufferSize + 17, 'x');
    std::thread writer([&] {
        pipe.write("ok\n" + huge + "\nafter\n" + huge);
        pipe.close_write();
    });
    FrameReader reader(pipe.read_end);
    auto frames = read_all(reader, 1024);
    writer.join();
    EXPECT_EQ(frames, (std::vector<std::string>{"ok", "!frame exceeded the negotiated limit", "after",
                                                "!frame exceeded the negotiated limit"}));
}

TEST(FrameReader, AFrameSpanningReadsIsJoined) {
    Pipe pipe;
    std::string long_frame(3 * FrameReader::kReadBufferSize, 'y');
    std::thread writer([&] {
        pipe.write(long_frame + "\n");
        pipe.close_write();
    });
    FrameReader reader(pipe.read_end);
    auto frames = read_all(reader, long_frame.size());
    writer.join();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], long_frame);
}

TEST(FrameReader, InterruptEndsAWaitForInput) {
    Pipe pipe;
    int interrupt = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(interrupt, 0);
    FrameReader reader(pipe.read_end, interrupt);
    std::thread waker([&] {
        std::uint64_t one = 1;
        EXPECT_EQ(::write(interrupt, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    auto outcome = reader.read_frame(1024);
    waker.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<FrameReader::Interrupted>(*outcome));
    ::close(interrupt);
}

}  // namespace
}  // namespace kesto::agent
