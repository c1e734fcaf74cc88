#include "kesto-agent/frame_reader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-agent/tests/support/pipe.h"
#include "kesto-support/deadline.h"
#include "kesto-support/posix.h"

namespace kesto::agent {
namespace {

// A pipe whose write end the test feeds; closing it is the end of input.
struct FramePipe : test_support::Pipe {
    void write(std::string_view bytes) const { ASSERT_EQ(support::write_all(write_end, bytes), 0); }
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
    FramePipe pipe;
    pipe.write("abc\n\n0123456789\n01234567890\ntail\r\nlast");
    pipe.close_write();
    FrameReader reader(pipe.read_end);
    EXPECT_EQ(
        read_all(reader, 10),
        (std::vector<std::string>{"abc", "", "0123456789", "!frame exceeded the negotiated limit",
                                  "tail\r", "!input ended before the frame delimiter"}));
}

TEST(FrameReader, SkipsAnOverLongFrameAcrossManyReadsWithoutKeepingIt) {
    FramePipe pipe;
    std::string huge(5 * FrameReader::kReadBufferSize + 17, 'x');
    std::thread writer([&] {
        pipe.write("ok\n" + huge + "\nafter\n" + huge);
        pipe.close_write();
    });
    FrameReader reader(pipe.read_end);
    auto frames = read_all(reader, 1024);
    writer.join();
    EXPECT_EQ(frames, (std::vector<std::string>{"ok", "!frame exceeded the negotiated limit",
                                                "after", "!frame exceeded the negotiated limit"}));
}

TEST(FrameReader, AFrameSpanningReadsIsJoined) {
    FramePipe pipe;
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
    FramePipe pipe;
    auto interrupt = support::EventFd::create();
    ASSERT_TRUE(interrupt);
    FrameReader reader(pipe.read_end, interrupt->fd());
    std::thread waker([&] { interrupt->signal(); });
    auto outcome = reader.read_frame(1024);
    waker.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<FrameReader::Interrupted>(*outcome));
}

TEST(FrameReader, AReadErrorIsReportedOnceAndEndsTheInput) {
    struct Case {
        const char* name;
        support::UniqueFd input;
        int error_number;
    };
    Case cases[] = {
        {"a directory",
         support::UniqueFd(::open(std::filesystem::temp_directory_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
         EISDIR},
        {"a descriptor open for writing only",
         support::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.input);
        FrameReader reader(c.input.get());
        auto failed = reader.read_frame(1024);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, InboundFrameError::Kind::ReadFailed);
        EXPECT_EQ(failed.error().error_number, c.error_number);
        EXPECT_EQ(failed.error().display(), "input read failed");
        // The error would only repeat: from now on the input is over.
        for (int again = 0; again < 2; ++again) {
            auto next = reader.read_frame(1024);
            ASSERT_TRUE(next);
            EXPECT_TRUE(std::holds_alternative<FrameReader::EndOfInput>(*next));
        }
    }
}

TEST(FrameReader, NonBlockingInputThatRunsDryIsWaitedFor) {
    // Standard input may come non-blocking from whoever shares it: EAGAIN is not an error.
    FramePipe pipe;
    ASSERT_EQ(::fcntl(pipe.read_end, F_SETFL, ::fcntl(pipe.read_end, F_GETFL) | O_NONBLOCK), 0);
    pipe.write("abc");
    FrameReader reader(pipe.read_end);
    std::optional<support::Expected<FrameReader::Outcome, InboundFrameError>> outcome;
    std::thread read([&] { outcome = reader.read_frame(1024); });
    // Once the pipe is empty the reader has taken "abc" and its next read finds nothing.
    const auto deadline = support::Deadline::after(std::chrono::seconds(10));
    while (pipe.buffered() != 0 && !deadline.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pipe.write("def\n");
    read.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(std::get<std::string>(**outcome), "abcdef");
}

}  // namespace
}  // namespace kesto::agent
