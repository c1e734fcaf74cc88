#include "kesto-agent/server/events.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/logging.h"
#include "kesto-agent/tests/support/child_log.h"
#include "kesto-agent/tests/support/pipe.h"
#include "kesto-agent/transport.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/deadline.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::agent::server {
namespace {

using nlohmann::json;
namespace rpc = protocol::rpc;
using test_support::Pipe;
using test_support::PipeReader;

rpc::SessionEventParams session_event(std::string type, std::uint64_t sequence,
                                      std::size_t pad = 0) {
    rpc::SessionEventParams event;
    event.schema_version = 14;
    event.workspace_id = "workspace-1";
    event.session_id = "session-1";
    event.generation = 1;
    event.sequence = sequence;
    event.event_id = "event-" + std::to_string(sequence);
    event.type = std::move(type);
    event.payload = {{"pad", std::string(pad, 'x')}};
    return event;
}

rpc::AgentEventParams agent_event(std::string type, std::uint64_t sequence, std::size_t pad = 0) {
    rpc::AgentEventParams event;
    event.session_id = "session-1";
    event.run_id = "run-1";
    event.sequence = sequence;
    event.type = std::move(type);
    event.fields["pad"] = std::string(pad, 'x');
    return event;
}

std::string line_of(const protocol::RpcMessage& message) {
    return protocol::RpcMessage::encode(message).value() + "\n";
}

// The agent core's output as the application would read it: a transport whose writer writes
// into a pipe.
class Output {
  public:
    Output() {
        auto [producer, writer] = OutboundTransport::create();
        producer_.emplace(std::move(producer));
        task_.emplace(StdoutWriterTask::start(std::move(writer),
                                              std::make_unique<DescriptorSink>(pipe_.write_end)));
    }

    OutboundTransport& producer() { return *producer_; }

    // Everything written once every producer handle but the test's has been released.
    std::string finish() {
        producer_.reset();
        auto drained = task_->drain();
        EXPECT_TRUE(drained) << (drained ? "" : drained.error());
        task_.reset();
        pipe_.close_write();
        return reader_.finish();
    }

  private:
    Pipe pipe_;
    PipeReader reader_{pipe_.read_end};
    std::optional<OutboundTransport> producer_;
    std::optional<StdoutWriterTask> task_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

TEST(EventSink, AChangesSessionEventsReachTheOutputBeforeTheResponseToItsRequest) {
    Output output;
    auto sink = std::make_shared<TransportEventSink>(output.producer());

    // A handler's answer step: the store's events of the change, in the store's order, then the
    // response, which the frame loop queues after the dispatch returns.
    std::vector<rpc::SessionEventParams> events = {session_event("sessionDeleted", 7),
                                                   session_event("sessionTombstoned", 8),
                                                   session_event("sessionCleared", 9)};
    std::string expected;
    for (const auto& event : events) {
        expected += line_of(rpc::session_event_notification("session/event", event));
    }
    publish_session_events(events, *sink);
    sink->emit_agent_event(agent_event("completed", 3));
    expected += line_of(rpc::agent_event_notification("agent/event", agent_event("completed", 3)));
    const auto response = rpc::success_response("delete-1", json{{"deleted", true}});
    expected += line_of(response);
    ASSERT_TRUE(output.producer().send(response, false));

    sink.reset();
    EXPECT_EQ(output.finish(), expected);
}

TEST(EventSink, EachCallersEventsKeepTheirOrderWhileOthersEmitAtTheSameTime) {
    constexpr int kCallers = 4;
    constexpr std::uint64_t kEach = 100;  // all reliable, and fewer than the queue holds
    Output output;
    auto sink = std::make_shared<TransportEventSink>(output.producer());
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&sink, caller] {
            for (std::uint64_t i = 1; i <= kEach; ++i) {
                auto event = session_event("caller" + std::to_string(caller), i);
                sink->emit_session_event(std::move(event));
            }
        });
    }
    for (auto& caller : callers) caller.join();
    sink.reset();

    std::vector<std::uint64_t> last(kCallers, 0);
    std::size_t count = 0;
    for (const std::string& line : lines_of(output.finish())) {
        const json message = json::parse(line);
        ASSERT_EQ(message["method"], "session/event");
        const std::string type = message["params"]["type"];
        const int caller = std::stoi(type.substr(6));
        const std::uint64_t sequence = message["params"]["sequence"];
        EXPECT_EQ(sequence, last[caller] + 1) << line;
        last[caller] = sequence;
        ++count;
    }
    EXPECT_EQ(count, kCallers * kEach);
}

TEST(EventSink, AgentEventsTakeTheAgentEventPathAndSessionEventsAreReliable) {
    auto [producer, writer] = OutboundTransport::create();
    TransportEventSink sink(producer);
    sink.emit_agent_event(agent_event("liveStep", 1));
    sink.emit_agent_event(agent_event("answerDelta", 2));
    sink.emit_agent_event(agent_event("answerCandidateDelta", 3));
    sink.emit_agent_event(agent_event("completed", 4));
    sink.emit_agent_event(agent_event("failed", 5));
    sink.emit_agent_event(agent_event("LiveStep", 6));
    sink.emit_session_event(session_event("liveStep", 7));

    std::vector<std::pair<std::string, bool>> frames;
    for (;;) {
        auto next = writer.next_frame();
        ASSERT_TRUE(next);
        if (!*next) break;
        const json message = json::parse((*next)->bytes);
        frames.emplace_back(message["method"].get<std::string>() + " " +
                                message["params"]["type"].get<std::string>(),
                            (*next)->transient);
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"agent/event liveStep", true},
        {"agent/event answerDelta", true},
        {"agent/event answerCandidateDelta", true},
        {"agent/event completed", false},
        {"agent/event failed", false},
        {"agent/event LiveStep", false},
        {"session/event liveStep", false},
    };
    EXPECT_EQ(frames, expected);
}

// --- Refusals, logged (each in a child process of its own, which installs core logging) ------

class EventSinkRefusals : public ::testing::Test {
  public:
    test_support::ChildLog log;

  protected:
    std::vector<std::string> server_events() const { return log.events("kesto_agent::server"); }
};

std::string warning(std::string_view kind, std::string_view type, std::string_view error) {
    return "WARN kesto_agent::server: " + std::string(kind) +
           " event could not be queued category=protocol event_type=" + std::string(type) +
           " error=\"" + std::string(error) + "\"";
}

// Refused by the frame limit, then by a full queue, then by the failed transport. The exit
// status tells which expectations failed in the child.
int refusals_while_serving(const EventSinkRefusals& fixture) {
    auto log_output = fixture.log.install();
    // Time stands still, so a full queue is refused at once rather than by the congestion watchdog.
    auto created = OutboundTransport::create(
        TransportOptions{std::make_shared<support::testing::ManualClock>(), {}});
    OutboundTransport& producer = created.first;
    int failures = 0;
    if (!producer.set_frame_limit(1024)) failures |= 1;
    auto sink = std::make_shared<TransportEventSink>(producer);

    sink->emit_session_event(session_event("sessionRenamed", 1, 2000));
    sink->emit_agent_event(agent_event("completed", 1, 2000));
    sink->emit_session_event(session_event("sessionPinned", 2));
    sink->emit_agent_event(agent_event("liveStep", 2));
    if (producer.stats().pending_frames != 2) failures |= 2;

    // The queue holds 2n + 2 bytes at this limit; reliable frames fill it, then one more is
    // refused, which fails the transport.
    std::uint64_t sequence = 3;
    while (!producer.stats().failure_reason && sequence < 100) {
        sink->emit_session_event(session_event("sessionFilled", sequence++, 300));
    }
    if (!producer.stats().failure_reason) failures |= 4;
    sink->emit_agent_event(agent_event("failed", 3));
    log_output.clear();
    return failures;
}

int sends_after_the_writer_stopped(const EventSinkRefusals& fixture) {
    auto log_output = fixture.log.install();
    auto created = OutboundTransport::create();
    TransportEventSink sink(created.first);
    created.second.release();
    for (std::uint64_t i = 1; i <= 3; ++i) {
        sink.emit_session_event(session_event("sessionCreated", i));
        sink.emit_agent_event(agent_event("answerDelta", i));
    }
    log_output.clear();
    return 0;
}

TEST_F(EventSinkRefusals, ARefusedEventIsDroppedWithAWarningAndLaterEventsAreStillOffered) {
    EXPECT_EXIT(std::_Exit(refusals_while_serving(*this)), ::testing::ExitedWithCode(0), "");

    const std::string too_large = "outbound frame exceeded the negotiated protocol limit";
    const std::string full = "outbound queue is full of reliable protocol frames or bytes";
    const auto events = server_events();
    ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], warning("session", "sessionRenamed", too_large));
    EXPECT_EQ(events[1], warning("agent", "completed", too_large));
    EXPECT_EQ(events[2], warning("session", "sessionFilled", full));
    // Once failed, the transport gives its failure reason for every later frame.
    EXPECT_EQ(events[3], warning("agent", "failed", full));
}

TEST_F(EventSinkRefusals, AfterTheWriterHasStoppedEverySendFailsWithAWarningAndCallersGoOn) {
    EXPECT_EXIT(std::_Exit(sends_after_the_writer_stopped(*this)), ::testing::ExitedWithCode(0),
                "");

    const std::string closed = "stdout writer closed while producers were still active";
    const auto events = server_events();
    ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < events.size(); i += 2) {
        EXPECT_EQ(events[i], warning("session", "sessionCreated", closed));
        EXPECT_EQ(events[i + 1], warning("agent", "answerDelta", closed));
    }
}

}  // namespace
}  // namespace kesto::agent::server
