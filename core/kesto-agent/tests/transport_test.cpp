#include "kesto-agent/transport.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/tests/support/pipe.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/deadline.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::RpcMessage;
namespace rpc = protocol::rpc;
using support::testing::ManualClock;
using test_support::Pipe;
using test_support::PipeReader;

constexpr std::string_view kQueueFull =
    "outbound queue is full of reliable protocol frames or bytes";
constexpr std::string_view kTooLarge = "outbound frame exceeded the negotiated protocol limit";
constexpr std::string_view kClosedWithProducers =
    "stdout writer closed while producers were still active";

// ---------------------------------------------------------------------------------------------
// Frames of an exact JSON length, each marked with a number so that order can be checked.

rpc::AgentEventParams agent_event(std::string type, std::uint64_t number, std::size_t pad) {
    rpc::AgentEventParams event;
    event.session_id = "session-1";
    event.run_id = "run-1";
    event.sequence = number;
    event.type = std::move(type);
    event.fields["delta"] = std::string(pad, 'x');
    return event;
}

RpcMessage transient_with_pad(std::uint64_t number, std::size_t pad) {
    return rpc::agent_event_notification("agent/event", agent_event("answerDelta", number, pad));
}

RpcMessage reliable_with_pad(std::uint64_t number, std::size_t pad) {
    return rpc::notification("workspace/diagnostics",
                             json{{"n", number}, {"pad", std::string(pad, 'x')}});
}

std::string encoded(const RpcMessage& message) {
    auto bytes = RpcMessage::encode(message);
    if (!bytes) throw std::runtime_error(bytes.error().display());
    return *bytes;
}

// A message whose compact JSON has exactly `json_length` bytes.
RpcMessage sized(bool transient, std::uint64_t number, std::size_t json_length) {
    auto make = transient ? transient_with_pad : reliable_with_pad;
    const std::size_t base = encoded(make(number, 0)).size();
    if (json_length < base) throw std::invalid_argument("frame too short for its envelope");
    RpcMessage message = make(number, json_length - base);
    if (encoded(message).size() != json_length) throw std::logic_error("size drifted");
    return message;
}

// The number a test frame carries.
std::uint64_t number_of(const OutboundFrame& frame) {
    const json value = json::parse(frame.bytes);
    const json& params = value.at("params");
    return params.contains("n") ? params.at("n").get<std::uint64_t>()
                                : params.at("sequence").get<std::uint64_t>();
}

// ---------------------------------------------------------------------------------------------
// Fakes

class LogCapture {
  public:
    TransportLogSink sink() {
        return [this](const TransportLogEvent& event) {
            EXPECT_EQ(event.level, "debug");
            EXPECT_EQ(event.target, "kesto_agent::transport");
            EXPECT_EQ(event.fields.at("category"), "transport");
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event.message), event.fields);
        };
    }

    std::vector<json> fields_of(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const auto& [text, fields] : events_) {
            if (text == message) found.push_back(fields);
        }
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

// Records each batch; optionally throws instead.
class TransportRecordingSink final : public OutputSink {
  public:
    explicit TransportRecordingSink(std::shared_ptr<std::vector<std::string>> writes,
                                    bool explode = false)
        : writes_(std::move(writes)), explode_(explode) {}

    support::Expected<void, WriteError> write_all(std::string_view bytes,
                                                  const support::CancellationToken&) override {
        if (explode_) throw std::runtime_error("sink exploded");
        writes_->emplace_back(bytes);
        return {};
    }

  private:
    std::shared_ptr<std::vector<std::string>> writes_;
    bool explode_;
};

// A transport with its writer handle held by the test, a manual clock and captured debug events.
struct Harness {
    explicit Harness(std::shared_ptr<const support::Clock> clock_in = nullptr)
        : clock(std::make_shared<ManualClock>()) {
        auto [producer, writer_handle] = OutboundTransport::create(
            TransportOptions{clock_in ? std::move(clock_in) : clock, log.sink()});
        transport.emplace(std::move(producer));
        writer = std::move(writer_handle);
    }

    OutboundTransport& producer() { return *transport; }

    support::Expected<void, std::string> send(bool transient, std::uint64_t number,
                                              std::size_t json_length) {
        return producer().send(sized(transient, number, json_length), transient);
    }

    // Everything queued, front first.
    std::vector<OutboundFrame> take_all() {
        std::vector<OutboundFrame> frames;
        for (;;) {
            auto next = writer.next_frame();
            if (!next || !*next) return frames;
            frames.push_back(std::move(**next));
        }
    }

    std::vector<std::uint64_t> numbers_queued() {
        std::vector<std::uint64_t> numbers;
        for (const auto& frame : take_all()) numbers.push_back(number_of(frame));
        return numbers;
    }

    std::shared_ptr<ManualClock> clock;
    LogCapture log;
    std::optional<OutboundTransport> transport;
    OutboundWriter writer;
};

constexpr std::size_t kSmall = 200;

// ---------------------------------------------------------------------------------------------
// Admission

TEST(OutboundTransport, FrameOfExactlyTheLimitIsAcceptedAndOneByteMoreIsRefusedWithoutEviction) {
    for (const bool transient : {false, true}) {
        SCOPED_TRACE(transient ? "transient" : "reliable");
        Harness h;
        ASSERT_TRUE(h.producer().set_frame_limit(1000));
        ASSERT_TRUE(h.send(false, 1, 300));
        ASSERT_TRUE(h.send(transient, 2, 1000));
        const TransportStats before = h.producer().stats();

        auto refused = h.send(transient, 3, 1001);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kTooLarge);
        const TransportStats after = h.producer().stats();
        EXPECT_EQ(after.pending_frames, before.pending_frames);
        EXPECT_EQ(after.queued_bytes, before.queued_bytes);
        EXPECT_FALSE(after.failure_reason);
        EXPECT_TRUE(h.log.fields_of("outbound queue applied backpressure").empty());
        EXPECT_EQ(h.numbers_queued(), (std::vector<std::uint64_t>{1, 2}));
    }
}

TEST(OutboundTransport, TransientFramesMayHold992EntriesAndTheOldestGoesFirst) {
    Harness h;
    for (std::uint64_t i = 0; i < 992; ++i) ASSERT_TRUE(h.send(true, i, kSmall));
    EXPECT_EQ(h.producer().stats().transient_frames, 992u);
    EXPECT_TRUE(h.log.fields_of("outbound queue applied backpressure").empty());

    ASSERT_TRUE(h.send(true, 992, kSmall));
    const auto events = h.log.fields_of("outbound queue applied backpressure");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"category", "transport"},
                               {"transient", true},
                               {"payload_bytes", kSmall},
                               {"evicted_frames", 1},
                               {"admitted", true},
                               {"pending_frames", 992},
                               {"pending_bytes", 992 * (kSmall + 1)}}));

    const TransportStats stats = h.producer().stats();
    EXPECT_EQ(stats.transient_frames, 992u);
    EXPECT_EQ(stats.transient_bytes, 992 * (kSmall + 1));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 992; ++i) expected.push_back(i);
    EXPECT_EQ(h.numbers_queued(), expected);
}

TEST(OutboundTransport, FullQueueEvictsTheOldestTransientFrameNotTheOldestFrame) {
    Harness h;
    std::vector<std::uint64_t> expected;
    // 16 reliable, 992 transient, 16 reliable: 1,024 frames.
    for (std::uint64_t i = 0; i < 1024; ++i) {
        const bool transient = i >= 16 && i < 1008;
        ASSERT_TRUE(h.send(transient, i, kSmall));
        if (i != 16) expected.push_back(i);
    }
    ASSERT_EQ(h.producer().stats().pending_frames, 1024u);

    ASSERT_TRUE(h.send(false, 5000, kSmall));
    expected.push_back(5000);
    EXPECT_EQ(h.producer().stats().pending_frames, 1024u);
    EXPECT_EQ(h.numbers_queued(), expected);
}

TEST(OutboundTransport, QueueOfReliableFramesDropsTransientAndFailsOnReliable) {
    Harness h;
    for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(h.send(false, i, kSmall));

    EXPECT_TRUE(h.send(true, 9000, kSmall));  // dropped, yet a success
    const auto events = h.log.fields_of("outbound queue applied backpressure");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("admitted"), false);
    EXPECT_EQ(events[0].at("evicted_frames"), 0);
    EXPECT_EQ(h.producer().stats().pending_frames, 1024u);
    EXPECT_FALSE(h.producer().stats().failure_reason);

    auto refused = h.send(false, 9001, kSmall);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kQueueFull);
    EXPECT_EQ(h.log.fields_of("outbound queue applied backpressure").size(), 1u);
    EXPECT_EQ(h.producer().wait_for_failure(support::Deadline::after(10s)),
              support::WaitStatus::Ready);
    for (const bool transient : {false, true}) {
        auto later = h.send(transient, 9002, kSmall);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), kQueueFull);
    }
    auto next = h.writer.next_frame();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), kQueueFull);
}

// Byte limits with a frame limit of 1,000: 2,002 bytes in all, 1,001 of transient frames. Each
// step gives the JSON length; the line feed makes L one more.
struct ByteStep {
    bool transient;
    std::size_t json_length;
    bool fails = false;  // the step fails the transport
};

struct ByteCase {
    const char* name;
    std::vector<ByteStep> steps;
    std::vector<std::uint64_t> remaining;  // indices of the steps still queued, front first
    std::uint64_t evicted;                 // sum of evicted_frames over the debug events
};

TEST(OutboundTransport, ByteLimitsHoldAtTheirExactBoundaries) {
    const std::vector<ByteCase> cases = {
        {"transient bytes fill N + 1 exactly", {{true, 399}, {true, 600}}, {0, 1}, 0},
        {"one transient byte over N + 1 evicts the oldest transient",
         {{true, 399}, {true, 600}, {true, 399}},
         {1, 2},
         1},
        {"a transient frame of N bytes needs every other transient frame gone",
         {{true, 249}, {false, 249}, {true, 249}, {true, 249}, {true, 1000}},
         {1, 4},
         3},
        {"reliable frames fill 2N + 2 exactly", {{false, 1000}, {false, 1000}}, {0, 1}, 0},
        {"a transient frame over 2N + 2 is dropped when none can be evicted",
         {{false, 1000}, {false, 1000}, {true, 249}},
         {0, 1},
         0},
        {"a reliable frame over 2N + 2 evicts a transient frame",
         {{false, 1000}, {true, 1000}, {false, 299}},
         {0, 2},
         1},
        {"a reliable frame over 2N + 2 fails the transport when none can be evicted",
         {{false, 1000}, {false, 999}, {false, 249, true}},
         {},
         0},
    };
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.producer().set_frame_limit(1000));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const ByteStep& step = c.steps[i];
            auto sent = h.send(step.transient, i, step.json_length);
            if (step.fails) {
                ASSERT_FALSE(sent);
                EXPECT_EQ(sent.error(), kQueueFull);
            } else {
                ASSERT_TRUE(sent) << sent.error();
            }
        }
        std::uint64_t evicted = 0;
        for (const json& event : h.log.fields_of("outbound queue applied backpressure")) {
            evicted += event.at("evicted_frames").get<std::uint64_t>();
        }
        EXPECT_EQ(evicted, c.evicted);
        const TransportStats stats = h.producer().stats();
        EXPECT_LE(stats.queued_bytes, 2002u);
        EXPECT_LE(stats.transient_bytes, 1001u);
        if (c.remaining.empty()) {
            EXPECT_EQ(stats.failure_reason, std::string(kQueueFull));
        } else {
            EXPECT_EQ(h.numbers_queued(), c.remaining);
        }
    }
}

TEST(OutboundTransport, FrameLimitSetsTheThreeByteLimitsAndRefusesValuesOutOfRange) {
    Harness h;
    TransportStats stats = h.producer().stats();
    EXPECT_EQ(stats.max_frame_bytes, 16'777'216u);
    EXPECT_EQ(stats.max_queued_bytes, 33'554'434u);
    EXPECT_EQ(stats.max_transient_bytes, 16'777'217u);

    // A frame queued under the old limits stays after they shrink.
    ASSERT_TRUE(h.send(false, 1, 1500));
    ASSERT_TRUE(h.producer().set_frame_limit(1000));
    stats = h.producer().stats();
    EXPECT_EQ(stats.max_frame_bytes, 1000u);
    EXPECT_EQ(stats.max_queued_bytes, 2002u);
    EXPECT_EQ(stats.max_transient_bytes, 1001u);
    EXPECT_EQ(stats.pending_frames, 1u);

    for (const std::uint64_t invalid : {std::uint64_t{0}, std::uint64_t{16'777'217}}) {
        auto refused = h.producer().set_frame_limit(invalid);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "negotiated outbound frame limit is invalid");
        EXPECT_EQ(h.producer().stats().max_frame_bytes, 1000u);
    }
    ASSERT_TRUE(h.producer().set_frame_limit(16'777'216));
    EXPECT_EQ(h.producer().stats().max_queued_bytes, 33'554'434u);
    EXPECT_EQ(h.numbers_queued(), (std::vector<std::uint64_t>{1}));
}

TEST(OutboundTransport, OnlyThreeAgentEventTypesAreTransient) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"liveStep", true},
        {"answerDelta", true},
        {"answerCandidateDelta", true},
        {"status", false},
        {"AnswerDelta", false},
        {"answerdelta", false},
        {"answerDelta ", false},
        {"", false},
    };
    for (const auto& [type, transient] : cases) {
        SCOPED_TRACE(type);
        Harness h;
        const rpc::AgentEventParams event = agent_event(type, 7, 10);
        ASSERT_TRUE(h.producer().send_agent_event(event));
        EXPECT_EQ(h.producer().stats().transient_frames, transient ? 1u : 0u);
        auto frames = h.take_all();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].transient, transient);
        EXPECT_EQ(frames[0].bytes,
                  encoded(rpc::agent_event_notification("agent/event", event)) + "\n");
    }
}

TEST(OutboundTransport, EncodingErrorIsReturnedAndNothingIsQueued) {
    Harness h;
    const RpcMessage broken = rpc::notification("workspace/diagnostics", json{{"text", "\xff"}});
    const auto expected = RpcMessage::encode(broken);
    ASSERT_FALSE(expected);
    auto sent = h.producer().send(broken, false);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), expected.error().display());
    EXPECT_EQ(h.producer().stats().pending_frames, 0u);
    EXPECT_FALSE(h.producer().stats().failure_reason);
}

// ---------------------------------------------------------------------------------------------
// Congestion

TEST(OutboundTransport, CongestionFailsAfterFourSecondsButNotWhenTheEpisodeEndsSooner) {
    Harness h;
    for (std::uint64_t i = 0; i < 992; ++i) ASSERT_TRUE(h.send(true, i, kSmall));
    EXPECT_FALSE(h.producer().stats().congestion_generation);

    // First episode: starts at the first frame that did not fit at once.
    ASSERT_TRUE(h.send(true, 992, kSmall));
    EXPECT_EQ(h.producer().stats().congestion_generation, 1u);
    ASSERT_TRUE(h.clock->wait_for_sleepers(1));
    h.clock->advance(3999ms);
    // A frame taken with every limit then having room ends the episode and its watchdog.
    auto taken = h.writer.next_frame();
    ASSERT_TRUE(taken && *taken);
    EXPECT_FALSE(h.producer().stats().congestion_generation);
    ASSERT_TRUE(h.clock->wait_for_no_sleepers());
    h.clock->advance(1h);
    EXPECT_FALSE(h.producer().stats().failure_reason);

    // Room for one more, then a second episode with the next generation.
    ASSERT_TRUE(h.send(true, 993, kSmall));
    EXPECT_FALSE(h.producer().stats().congestion_generation);
    ASSERT_TRUE(h.send(true, 994, kSmall));
    EXPECT_EQ(h.producer().stats().congestion_generation, 2u);
    ASSERT_TRUE(h.clock->wait_for_sleepers(1));
    // Further pressure within the episode starts no new watchdog.
    ASSERT_TRUE(h.send(true, 995, kSmall));
    EXPECT_EQ(h.producer().stats().congestion_generation, 2u);
    h.clock->advance(3999ms);
    EXPECT_FALSE(h.producer().stats().failure_reason);
    h.clock->advance(1ms);

    ASSERT_EQ(h.producer().wait_for_failure(support::Deadline::after(10s)),
              support::WaitStatus::Ready);
    const std::string reason = "outbound queue remained congested for 4000 ms";
    EXPECT_EQ(h.producer().stats().failure_reason, reason);
    EXPECT_FALSE(h.producer().stats().congestion_generation);
    auto sent = h.send(false, 996, kSmall);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), reason);
    auto next = h.writer.next_frame();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), reason);
}

TEST(OutboundTransport, EpisodeLastsUntilEveryLimitHasRoom) {
    Harness h;
    // 992 transient and 32 reliable frames: full on both counts.
    for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(h.send(i < 992, i, kSmall));
    ASSERT_TRUE(h.send(false, 2000, kSmall));  // evicts transient 0
    ASSERT_EQ(h.producer().stats().congestion_generation, 1u);

    // Taking a transient frame leaves room on every limit: the episode ends with that take.
    auto taken = h.writer.next_frame();
    ASSERT_TRUE(taken && *taken);
    EXPECT_FALSE(h.producer().stats().congestion_generation);
    ASSERT_TRUE(h.clock->wait_for_no_sleepers());

    // Full again; a reliable frame at the front leaves the transient count at its limit.
    Harness g;
    for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(g.send(i >= 32, i, kSmall));
    ASSERT_TRUE(g.send(true, 3000, kSmall));  // evicts transient 32
    ASSERT_EQ(g.producer().stats().congestion_generation, 1u);
    taken = g.writer.next_frame();  // reliable 0
    ASSERT_TRUE(taken && *taken);
    EXPECT_FALSE((*taken)->transient);
    EXPECT_EQ(g.producer().stats().congestion_generation, 1u);
    ASSERT_TRUE(g.clock->wait_for_sleepers(1));
    g.clock->advance(4000ms);
    EXPECT_EQ(g.producer().wait_for_failure(support::Deadline::after(10s)),
              support::WaitStatus::Ready);
}

// ---------------------------------------------------------------------------------------------
// Writer: batches and drain

struct BatchCase {
    const char* name;
    std::vector<std::pair<bool, std::size_t>> frames;  // (transient, JSON length)
    std::vector<std::size_t> batch_sizes;              // frames per write
    std::vector<bool> contains_reliable;
};

TEST(StdoutWriter, BatchesTransientRunsUpTo64FramesAnd65536Bytes) {
    auto many = [](std::size_t count, std::size_t length) {
        return std::vector<std::pair<bool, std::size_t>>(count, {true, length});
    };
    const std::vector<BatchCase> cases = {
        {"100 small transient frames", many(100, 199), {64, 36}, {false, false}},
        {"a reliable frame ends its batch",
         {{true, kSmall}, {false, kSmall}, {true, kSmall}},
         {2, 1},
         {true, false}},
        {"a reliable frame first is written alone",
         {{false, kSmall}, {true, kSmall}},
         {1, 1},
         {true, false}},
        {"a transient frame above 65,536 bytes is written alone",
         {{true, 69'999}, {true, 199}},
         {1, 1},
         {false, false}},
        {"a frame that would pass 65,536 bytes starts the next batch",
         {{true, 30'000}, {true, 30'000}, {true, 10'000}},
         {2, 1},
         {false, false}},
        {"a batch may reach 65,536 bytes exactly",
         {{true, 32'767}, {true, 32'767}, {true, 199}},
         {2, 1},
         {false, false}},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(support::steady_clock());
        std::string expected;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const RpcMessage message = sized(c.frames[i].first, i, c.frames[i].second);
            expected += encoded(message) + "\n";
            ASSERT_TRUE(h.producer().send(message, c.frames[i].first));
        }
        auto writes = std::make_shared<std::vector<std::string>>();
        auto task = StdoutWriterTask::start(std::move(h.writer),
                                            std::make_unique<TransportRecordingSink>(writes));
        h.transport.reset();
        ASSERT_TRUE(task.drain());

        std::vector<std::size_t> sizes;
        std::string written;
        for (const std::string& batch : *writes) {
            sizes.push_back(static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\n')));
            if (sizes.back() > 1) {
                EXPECT_LE(batch.size(), kBatchMaxBytes);
            }
            written += batch;
        }
        EXPECT_EQ(sizes, c.batch_sizes);
        EXPECT_EQ(written, expected);
        std::vector<bool> reliable;
        for (const json& event : h.log.fields_of("writing outbound JSONL batch")) {
            reliable.push_back(event.at("contains_reliable").get<bool>());
        }
        EXPECT_EQ(reliable, c.contains_reliable);
    }
}

TEST(StdoutWriter, WritesEveryFrameInQueueOrderAndDrainsWhenTheLastProducerGoes) {
    Pipe pipe;
    const int flags = ::fcntl(pipe.write_end, F_GETFL);
    PipeReader reader(pipe.read_end);
    Harness h(support::steady_clock());
    auto task = StdoutWriterTask::start(std::move(h.writer),
                                        std::make_unique<DescriptorSink>(pipe.write_end));

    // A second producer; the writer must outlive the first one's release.
    std::optional<OutboundTransport> second(h.producer());
    EXPECT_EQ(h.producer().stats().producer_count, 2u);

    std::string expected;
    auto send = [&](OutboundTransport& producer, RpcMessage message, bool transient) {
        expected += encoded(message) + "\n";
        ASSERT_TRUE(producer.send(std::move(message), transient));
    };
    for (std::uint64_t i = 0; i < 300; ++i) {
        send(h.producer(), rpc::success_response("req-" + std::to_string(i), json{{"i", i}}),
             false);
        send(h.producer(), transient_with_pad(i, 2000), true);
        if (i % 50 == 0) {
            send(h.producer(),
                 rpc::error_response("req-x", -32602, "Invalid params", json{{"k", i}}), false);
        }
    }
    h.transport.reset();
    // Sent after the first producer has gone: still written.
    send(*second, reliable_with_pad(77, 70'000), false);
    send(*second, rpc::protocol_error_response("unknown", -32700, "Parse error", std::nullopt),
         false);
    second.reset();

    ASSERT_TRUE(task.drain());
    EXPECT_EQ(::fcntl(pipe.write_end, F_GETFL), flags);
    pipe.close_write();
    EXPECT_EQ(reader.finish(), expected);
}

// Fills a pipe nobody reads: the writer then waits in poll() with a frame half written.
void block_writer_on(Pipe& pipe, OutboundTransport& producer) {
    ASSERT_TRUE(producer.send(reliable_with_pad(1, 1 << 20), false));
    const int capacity = ::fcntl(pipe.write_end, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const auto deadline = support::Deadline::after(10s);
    while (pipe.buffered() < static_cast<std::size_t>(capacity) && !deadline.expired()) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pipe.buffered(), static_cast<std::size_t>(capacity));
}

TEST(StdoutWriter, UnreadPipeDrainTimesOutAndTheAbortReturnsPromptly) {
    Pipe pipe;
    Harness h;
    auto task = StdoutWriterTask::start(std::move(h.writer),
                                        std::make_unique<DescriptorSink>(pipe.write_end));
    block_writer_on(pipe, h.producer());
    // The writer waits on a description of its own: the shared one stays blocking.
    EXPECT_EQ(::fcntl(pipe.write_end, F_GETFL) & O_NONBLOCK, 0);
    h.transport.reset();

    auto drained = std::async(std::launch::async, [&] { return task.drain(); });
    ASSERT_TRUE(h.clock->wait_for_sleepers(1));
    h.clock->advance(kDrainTimeout);
    if (drained.wait_for(10s) != std::future_status::ready) {
        pipe.close_read();  // unblock the write so the test can end
        FAIL() << "the writer was not aborted";
    }
    auto result = drained.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stdout writer did not drain within 4000 ms");
    EXPECT_TRUE(task.is_finished());
}

TEST(StdoutWriter, FailureStopsAWriteThatIsBlocked) {
    Pipe pipe;
    Harness h;
    auto task = StdoutWriterTask::start(std::move(h.writer),
                                        std::make_unique<DescriptorSink>(pipe.write_end));
    block_writer_on(pipe, h.producer());

    h.producer().fail("outbound queue remained congested for 4000 ms");
    h.transport.reset();
    auto drained = std::async(std::launch::async, [&] { return task.drain(); });
    if (drained.wait_for(10s) != std::future_status::ready) {
        pipe.close_read();
        h.clock->advance(kDrainTimeout);
        FAIL() << "the blocked write was not abandoned";
    }
    auto result = drained.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "outbound queue remained congested for 4000 ms");
}

// A descriptor of each kind the writer may be given, with the end the test reads from.
struct SinkTarget {
    const char* name;
    support::UniqueFd write_end;
    support::UniqueFd read_end;  // empty for a file: read back by path
    DescriptorSink::Mode mode;
};

std::vector<SinkTarget> sink_targets(const std::filesystem::path& file) {
    std::vector<SinkTarget> targets;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        targets.push_back({"pipe", support::UniqueFd(fds[1]), support::UniqueFd(fds[0]),
                           DescriptorSink::Mode::PrivateNonBlocking});
    }
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        // Raw, so that what is read back is what was written.
        termios mode{};
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        targets.push_back({"terminal", support::UniqueFd(slave), support::UniqueFd(master),
                           DescriptorSink::Mode::PrivateNonBlocking});
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        targets.push_back({"socket", support::UniqueFd(fds[0]), support::UniqueFd(fds[1]),
                           DescriptorSink::Mode::Socket});
    }
    targets.push_back(
        {"file",
         support::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
         support::UniqueFd(), DescriptorSink::Mode::Polled});
    return targets;
}

TEST(DescriptorSink, NeverChangesTheSharedDescriptionOfWhatItWritesTo) {
    const auto file =
        std::filesystem::temp_directory_path() / ("kesto-sink-" + std::to_string(::getpid()));
    for (SinkTarget& target : sink_targets(file)) {
        SCOPED_TRACE(target.name);
        ASSERT_TRUE(target.write_end);
        const int flags = ::fcntl(target.write_end.get(), F_GETFL);
        const std::string bytes = std::string(3000, 'k') + "\n";
        std::string read_back;
        {
            DescriptorSink sink(target.write_end.get());
            EXPECT_EQ(sink.mode(), target.mode);
            ASSERT_TRUE(sink.write_all(bytes, support::CancellationToken::none()));
            EXPECT_EQ(::fcntl(target.write_end.get(), F_GETFL), flags);
        }
        EXPECT_EQ(::fcntl(target.write_end.get(), F_GETFL), flags);
        if (target.read_end) {
            char buffer[4096];
            while (read_back.size() < bytes.size()) {
                const ssize_t n = ::read(target.read_end.get(), buffer, sizeof buffer);
                ASSERT_GT(n, 0);
                read_back.append(buffer, static_cast<std::size_t>(n));
            }
        } else {
            std::ifstream in(file);
            read_back.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(read_back, bytes);
    }
    std::filesystem::remove(file);
}

TEST(DescriptorSink, ATerminalNobodyReadsHoldsTheWriterOnlyUntilTheStop) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const support::UniqueFd master_fd(master);
    const support::UniqueFd slave_fd(slave);
    const int flags = ::fcntl(slave, F_GETFL);
    Harness h;
    auto task =
        StdoutWriterTask::start(std::move(h.writer), std::make_unique<DescriptorSink>(slave));
    // Far more than the terminal holds: the writer ends up waiting for room.
    ASSERT_TRUE(h.producer().send(reliable_with_pad(1, 4 << 20), false));
    h.transport.reset();

    auto drained = std::async(std::launch::async, [&] { return task.drain(); });
    ASSERT_TRUE(h.clock->wait_for_sleepers(1));
    EXPECT_EQ(::fcntl(slave, F_GETFL), flags);
    h.clock->advance(kDrainTimeout);
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready) << "the writer was not aborted";
    auto result = drained.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stdout writer did not drain within 4000 ms");
    EXPECT_EQ(::fcntl(slave, F_GETFL), flags);
}

TEST(StdoutWriter, WriteErrorEndsTheWriterAndFailsRemainingProducers) {
    Pipe pipe;
    pipe.close_read();
    Harness h(support::steady_clock());
    ASSERT_TRUE(h.send(false, 1, kSmall));
    ASSERT_TRUE(h.send(true, 2, kSmall));
    auto task = StdoutWriterTask::start(std::move(h.writer),
                                        std::make_unique<DescriptorSink>(pipe.write_end));

    ASSERT_EQ(h.producer().wait_for_failure(support::Deadline::after(10s)),
              support::WaitStatus::Ready);
    auto sent = h.send(false, 3, kSmall);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), kClosedWithProducers);
    const TransportStats stats = h.producer().stats();
    EXPECT_TRUE(stats.writer_closed);
    EXPECT_EQ(stats.pending_frames, 0u);
    EXPECT_EQ(stats.queued_bytes, 0u);

    h.transport.reset();
    auto result = task.drain();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Broken pipe");
}

TEST(StdoutWriter, AbnormalEndBecomesTheDrainError) {
    Harness h(support::steady_clock());
    ASSERT_TRUE(h.send(false, 1, kSmall));
    auto writes = std::make_shared<std::vector<std::string>>();
    auto task = StdoutWriterTask::start(std::move(h.writer),
                                        std::make_unique<TransportRecordingSink>(writes, true));
    h.transport.reset();
    auto result = task.drain();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sink exploded");
}

TEST(StdoutWriter, ReleasingTheWriterDiscardsTheQueueAndFailsProducers) {
    Harness h;
    ASSERT_TRUE(h.send(false, 1, kSmall));
    ASSERT_TRUE(h.send(true, 2, kSmall));
    h.writer.release();
    const TransportStats stats = h.producer().stats();
    EXPECT_TRUE(stats.writer_closed);
    EXPECT_EQ(stats.pending_frames, 0u);
    EXPECT_EQ(stats.transient_bytes, 0u);
    EXPECT_EQ(stats.failure_reason, std::string(kClosedWithProducers));
    auto sent = h.send(false, 3, kSmall);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), kClosedWithProducers);
}

}  // namespace
}  // namespace kesto::agent
