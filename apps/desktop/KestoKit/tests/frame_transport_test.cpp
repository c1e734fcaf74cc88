#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Agent/AgentStdinWriter.h"
#include "Agent/AgentStdoutReader.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    int takeRead() { return std::exchange(read, -1); }
    int takeWrite() { return std::exchange(write, -1); }
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

TEST(JSONLFrameBufferTest, DrainCutsLinesAndRefusesOverlongOnes) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<std::string> frames;  // ignored when oversized
        bool oversized;
        bool partialLeft;
    };
    const Case cases[] = {
        {"a\nb\nc\n", 10, {"a", "b", "c"}, false, false},
        {"a\n\n\nb", 10, {"a"}, false, true},
        {"\r\n", 10, {"\r"}, false, false},
        {"0123456789\n", 10, {"0123456789"}, false, false},
        {"0123456789A\n", 10, {}, true, false},
        {"01234567890", 10, {}, true, false},
        {"0123456789", 10, {}, false, true},
    };
    for (const auto& c : cases) {
        JSONLFrameBuffer buffer;
        buffer.append(c.bytes.data(), c.bytes.size());
        const auto frames = buffer.drain(c.limit, 256);
        EXPECT_EQ(!frames, c.oversized) << c.bytes;
        if (!frames) continue;
        EXPECT_EQ(*frames, c.frames) << c.bytes;
        EXPECT_EQ(buffer.hasUnconsumedBytes(), c.partialLeft) << c.bytes;
    }
}

TEST(JSONLFrameBufferTest, BatchesStopAtTheFrameLimitAndSeeTheNextOverlongLine) {
    JSONLFrameBuffer buffer;
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += "x\n";
    buffer.append(bytes.data(), bytes.size());
    EXPECT_EQ(buffer.drain(10, 256)->size(), 256u);
    EXPECT_EQ(buffer.drain(10, 256)->size(), 44u);

    JSONLFrameBuffer refused;
    std::string then = std::string(512, 'y') + "\n";
    for (int i = 0; i < 256; ++i) then.insert(0, "x\n");
    refused.append(then.data(), then.size());
    EXPECT_FALSE(refused.drain(10, 256));
}

TEST(JSONLFrameBufferTest, ConsumedPrefixIsRemovedOnlyPastBothThresholds) {
    struct Case {
        std::size_t consumed;
        std::size_t total;
        bool compacted;
    };
    for (const auto& c :
         {Case{70000, 100000, true}, Case{60000, 100000, false}, Case{70000, 150000, false}}) {
        JSONLFrameBuffer buffer;
        const std::string line =
            std::string(c.consumed - 1, 'a') + "\n" + std::string(c.total - c.consumed, 'b');
        buffer.append(line.data(), line.size());
        ASSERT_EQ(buffer.drain(1 << 20, 256)->size(), 1u);
        EXPECT_EQ(buffer.readOffset() == 0, c.compacted) << c.consumed << "/" << c.total;
    }
}

// Records what a reader hands over; acknowledges at once unless told to hold.
struct ReaderLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> batches;
    std::vector<AgentStdoutReaderError> errors;
    std::optional<bool> ended;
    bool holdAcknowledgements = false;

    std::unique_ptr<AgentStdoutReader> make(int fd, std::int64_t limit) {
        auto reader = AgentStdoutReader::create(
            fd, 1, limit,
            [this](std::vector<std::string> frames, std::uint64_t,
                   AgentStdoutReader::Acknowledge ack) {
                std::lock_guard guard(mutex);
                batches.push_back(frames.size());
                changed.notify_all();
                if (!holdAcknowledgements) ack();
            },
            [this](AgentStdoutReaderError error, std::uint64_t,
                   AgentStdoutReader::Acknowledge ack) {
                std::lock_guard guard(mutex);
                errors.push_back(error);
                ack();
            },
            [this](bool partial, std::uint64_t, AgentStdoutReader::Acknowledge ack) {
                std::lock_guard guard(mutex);
                ended = partial;
                changed.notify_all();
                ack();
            });
        return std::move(reader).value();
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, predicate);
    }
};

TEST(AgentStdoutReaderTest, HandsOverAcknowledgedBatchesAndReportsTheEnd) {
    struct Case {
        std::string bytes;
        std::vector<std::size_t> batches;
        bool partial;
        std::optional<AgentStdoutReaderError::Kind> error;
    };
    std::string many;
    for (int i = 0; i < 300; ++i) many += "{}\n";
    const Case cases[] = {
        {many, {256, 44}, false, std::nullopt},
        {"a\nb", {1}, true, std::nullopt},
        {"", {}, false, std::nullopt},
        // The frames of a failing drain are dropped.
        {"a\n" + std::string(40, 'z'), {}, true, AgentStdoutReaderError::Kind::oversizedFrame},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        ReaderLog log;
        auto reader = log.make(pipe.takeRead(), 32);
        // Everything is in the pipe before the loop starts, so the first read sees it all.
        pipe.put(c.bytes);
        ::close(pipe.takeWrite());
        reader->start();
        ASSERT_TRUE(log.waitFor([&] { return log.ended.has_value(); })) << c.bytes;
        std::lock_guard guard(log.mutex);
        EXPECT_EQ(log.batches, c.batches);
        EXPECT_EQ(*log.ended, c.partial);
        EXPECT_EQ(log.errors.size(), c.error ? 1u : 0u);
        if (c.error && !log.errors.empty()) {
            EXPECT_EQ(log.errors[0].kind, *c.error);
        }
    }
}

TEST(AgentStdoutReaderTest, LineSplitAcrossReadsArrivesOnceWhole) {
    Pipe pipe;
    ReaderLog log;
    std::vector<std::string> seen;
    auto reader = AgentStdoutReader::create(
                      pipe.takeRead(), 1, 100,
                      [&](std::vector<std::string> frames, std::uint64_t,
                          AgentStdoutReader::Acknowledge ack) {
                          std::lock_guard guard(log.mutex);
                          seen.insert(seen.end(), frames.begin(), frames.end());
                          log.changed.notify_all();
                          ack();
                      },
                      [](AgentStdoutReaderError, std::uint64_t,
                         AgentStdoutReader::Acknowledge ack) { ack(); },
                      [&](bool partial, std::uint64_t, AgentStdoutReader::Acknowledge ack) {
                          std::lock_guard guard(log.mutex);
                          log.ended = partial;
                          log.changed.notify_all();
                          ack();
                      })
                      .value();
    reader->start();
    pipe.put("{\"a\":");
    pipe.put("1}\n");
    ASSERT_TRUE(log.waitFor([&] { return !seen.empty(); }));
    ::close(pipe.takeWrite());
    ASSERT_TRUE(log.waitFor([&] { return log.ended.has_value(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"{\"a\":1}"});
    EXPECT_FALSE(*log.ended);
}

TEST(AgentStdoutReaderTest, CloseEndsALoopWhoseOwnerNeverAcknowledges) {
    Pipe pipe;
    ReaderLog log;
    log.holdAcknowledgements = true;
    auto reader = log.make(pipe.takeRead(), 100);
    reader->start();
    pipe.put("a\nb\n");
    ASSERT_TRUE(log.waitFor([&] { return !log.batches.empty(); }));
    pipe.put("c\n");
    const auto before = std::chrono::steady_clock::now();
    reader->close(2);  // another generation: no effect
    reader->updateMaximumMessageBytes(0, 1);
    reader->close(1);
    reader.reset();  // joins the loop
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(log.batches.size(), 1u);
    EXPECT_FALSE(log.ended.has_value());
}

// A pipe of 4096 bytes, already full, that nobody reads: admitted frames stay pending.
struct StalledPipe {
    Pipe pipe;
    StalledPipe() {
        ::fcntl(pipe.write, F_SETPIPE_SZ, 4096);
        const std::string filler(4096, 'f');
        EXPECT_EQ(::write(pipe.write, filler.data(), filler.size()), 4096);
    }
};

AgentStdinWriter::Result offer(AgentStdinWriter& writer, std::string frame,
                               AgentStdinFrameClass cls,
                               std::vector<AgentStdinWriter::Result>* completions = nullptr,
                               std::mutex* mutex = nullptr) {
    return writer.enqueue(std::move(frame), writer.generation(), cls,
                          [completions, mutex](AgentStdinWriter::Result r) {
                              if (!completions) return;
                              std::lock_guard guard(*mutex);
                              completions->push_back(r);
                          });
}

TEST(AgentStdinWriterTest, NormalFramesHaveTheirShareAndControlFramesTheRest) {
    StalledPipe stalled;
    auto writer = AgentStdinWriter::create(stalled.pipe.takeWrite(), 1, 16777216).value();
    const std::string frame(100, 'n');
    for (int i = 0; i < 224; ++i)
        ASSERT_TRUE(offer(*writer, frame + "\n", AgentStdinFrameClass::normal)) << i;
    auto refused = offer(*writer, frame + "\n", AgentStdinFrameClass::normal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AgentStdinWriterError::Kind::backpressured);
    for (int i = 224; i < 256; ++i)
        EXPECT_TRUE(offer(*writer, "c\n", AgentStdinFrameClass::control)) << i;
    EXPECT_FALSE(offer(*writer, "c\n", AgentStdinFrameClass::control));
    const auto stale = writer->enqueue("x\n", 7, AgentStdinFrameClass::control, {});
    EXPECT_EQ(stale.error().kind, AgentStdinWriterError::Kind::staleGeneration);
}

TEST(AgentStdinWriterTest, ByteBudgetsFollowTheMessageLimit) {
    StalledPipe stalled;
    auto writer = AgentStdinWriter::create(stalled.pipe.takeWrite(), 1, 100).value();
    const std::string big(101, 'b');
    EXPECT_FALSE(offer(*writer, std::string(102, 'b'), AgentStdinFrameClass::control));
    EXPECT_TRUE(offer(*writer, big, AgentStdinFrameClass::normal));
    EXPECT_FALSE(offer(*writer, "x", AgentStdinFrameClass::normal));
    EXPECT_TRUE(offer(*writer, big, AgentStdinFrameClass::control));
    EXPECT_FALSE(offer(*writer, big, AgentStdinFrameClass::control));
    // Lowering the limit keeps what is pending and refuses what comes.
    writer->updateMaximumMessageBytes(0, 1);
    writer->updateMaximumMessageBytes(10, 1);
    EXPECT_FALSE(offer(*writer, "x", AgentStdinFrameClass::control));
}

TEST(AgentStdinWriterTest, FinishWritesEverythingThenClosesAndCloseDropsTheRest) {
    for (const bool finish : {true, false}) {
        StalledPipe stalled;
        auto writer = AgentStdinWriter::create(stalled.pipe.takeWrite(), 1, 1000).value();
        std::mutex mutex;
        std::vector<AgentStdinWriter::Result> completions;
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(offer(*writer, "f" + std::to_string(i) + "\n", AgentStdinFrameClass::normal,
                              &completions, &mutex));
        if (finish) {
            writer->finish(1);
            EXPECT_EQ(offer(*writer, "late\n", AgentStdinFrameClass::control).error().kind,
                      AgentStdinWriterError::Kind::closed);
            // Drain the pipe so the queued frames can go.
            std::string all;
            char buffer[8192];
            for (;;) {
                const ssize_t n = ::read(stalled.pipe.read, buffer, sizeof buffer);
                if (n <= 0) break;
                all.append(buffer, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(all.substr(4096), "f0\nf1\nf2\nf3\nf4\n");
        } else {
            writer->close(1);
        }
        writer.reset();
        ASSERT_EQ(completions.size(), 5u);
        for (const auto& r : completions) {
            if (finish) {
                EXPECT_TRUE(r);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, AgentStdinWriterError::Kind::closed);
            }
        }
    }
}

TEST(AgentStdinWriterTest, VanishedReaderGivesPipeClosedToEveryLaterFrame) {
    Pipe pipe;
    ::close(pipe.takeRead());
    auto writer = AgentStdinWriter::create(pipe.takeWrite(), 1, 1000).value();
    std::mutex mutex;
    std::vector<AgentStdinWriter::Result> completions;
    ASSERT_TRUE(offer(*writer, "a\n", AgentStdinFrameClass::normal, &completions, &mutex));
    // The writer may already have met the closed pipe: then the frame is refused at once.
    const auto second = offer(*writer, "", AgentStdinFrameClass::normal, &completions, &mutex);
    if (!second) {
        EXPECT_EQ(second.error().kind, AgentStdinWriterError::Kind::pipeClosed);
    }
    const std::size_t completed = second ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard guard(mutex);
            if (completions.size() == completed) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    const auto refused = offer(*writer, "b\n", AgentStdinFrameClass::control);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AgentStdinWriterError::Kind::pipeClosed);
    writer.reset();
    ASSERT_EQ(completions.size(), completed);
    for (const auto& completion : completions)
        EXPECT_EQ(completion.error().kind, AgentStdinWriterError::Kind::pipeClosed);
}

}  // namespace
}  // namespace kesto
