#include "kesto-agent/diagnostics_pump.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-agent/tests/support/pipe.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/rpc.h"
#include "kesto-protocol/semantic_results.h"
#include "kesto-support/deadline.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::agent {
namespace {

using namespace std::chrono_literals;
using contract::KAPEditorDiagnosticsEvent;
using protocol::LifecycleState;
using protocol::RpcMessage;
using TimePoint = support::Clock::TimePoint;
using support::testing::ManualClock;
using test_support::LineReader;
using test_support::Pipe;

KAPEditorDiagnosticsEvent event(std::string workspace, std::uint64_t sequence,
                                std::size_t message_bytes = 0) {
    KAPEditorDiagnosticsEvent e;
    e.workspaceId = std::move(workspace);
    e.projectRoot = "/w";
    e.sessionGeneration = 1;
    e.sequence = sequence;
    e.checkState = contract::KAPEditorCheckState::recent;
    if (message_bytes > 0) e.message = std::string(message_bytes, 'm');
    return e;
}

std::string frame_of(const RpcMessage& message) {
    return RpcMessage::encode(message).value();
}

std::string frame_of(const KAPEditorDiagnosticsEvent& e) {
    return frame_of(protocol::workspace_diagnostics_notification(e));
}

// Waits for `done` with a deadline, looking again every millisecond.
template <class F>
bool eventually(F done) {
    const auto deadline = support::Deadline::after(10s);
    while (!done()) {
        if (deadline.expired()) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fakes

// Hands out what was published since the last collection, in publishing order.
class FakeSource final : public lsp::EditorDiagnosticsSource {
  public:
    // Runs at the start of every collection with its number (1 for the first); set before start.
    std::function<void(int)> on_call;

    void publish(KAPEditorDiagnosticsEvent e) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(e));
    }

    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool await_calls(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_ >= count; });
    }

    std::vector<KAPEditorDiagnosticsEvent> take_editor_diagnostic_events() override {
        int call = 0;
        {
            std::lock_guard lock(mutex_);
            call = ++calls_;
        }
        changed_.notify_all();
        if (on_call) on_call(call);
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, {});
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int calls_ = 0;
    std::vector<KAPEditorDiagnosticsEvent> pending_;
};

// Moves the manual clock to the pump's next wake, once the pump sleeps (so everything it was doing
// before is done). The time since the start, or nothing when the pump did not go to sleep.
std::optional<std::chrono::milliseconds> run_to_next_tick(ManualClock& clock) {
    const auto reached = clock.advance_to_next_wake();
    if (!reached) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*reached - ManualClock::kStart);
}

// True once the pump sleeps until a time still to come.
bool await_idle(const ManualClock& clock) {
    return clock.wait_for_future_sleeper().has_value();
}

// ---------------------------------------------------------------------------------------------
// A real transport writing into a pipe, and the lines that come out of it.

struct Wire {
    Pipe pipe;
    std::optional<LineReader> lines;
    std::optional<OutboundTransport> transport;
    std::optional<StdoutWriterTask> writer;

    Wire() {
        lines.emplace(pipe.read_end);
        auto [producer, writer_handle] = OutboundTransport::create();
        transport.emplace(std::move(producer));
        writer.emplace(StdoutWriterTask::start(std::move(writer_handle),
                                               std::make_unique<DescriptorSink>(pipe.write_end)));
    }
    ~Wire() {
        writer.reset();
        transport.reset();
        pipe.close_write();
        lines.reset();
    }

    // A frame sent by the test itself, after which nothing else can be in flight unseen.
    std::string send_marker() {
        RpcMessage marker = protocol::rpc::notification("test/marker", nlohmann::json::object());
        EXPECT_TRUE(transport->send(marker, false));
        return frame_of(marker);
    }
};

std::shared_ptr<server::ServerState> state_in(LifecycleState lifecycle) {
    auto state = std::make_shared<server::ServerState>(test_support::server_services());
    state->lifecycle.state = lifecycle;
    return state;
}

void set_lifecycle(server::ServerState& state, LifecycleState lifecycle) {
    std::unique_lock guard(state.lock);
    state.lifecycle.state = lifecycle;
}

// ---------------------------------------------------------------------------------------------

TEST(DiagnosticsPump, PendingEventsGoOutInOrder) {
    Wire wire;
    auto state = state_in(LifecycleState::Ready);
    auto source = std::make_shared<FakeSource>();
    const std::vector<KAPEditorDiagnosticsEvent> first = {event("ws-a", 1), event("ws-b", 1),
                                                          event("ws-a", 2)};
    for (const auto& e : first) source->publish(e);

    auto clock = std::make_shared<ManualClock>();
    auto pump = DiagnosticsPump::start(state, source, *wire.transport,
                                       {.period = kDiagnosticsPumpPeriod, .clock = clock});
    std::vector<std::string> expected;
    for (const auto& e : first) expected.push_back(frame_of(e));
    EXPECT_EQ(wire.lines->await(3), expected);

    // Published while the pump runs: goes out after them, and nothing goes out twice.
    for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(run_to_next_tick(*clock));
    const auto later = event("ws-b", 2);
    source->publish(later);
    ASSERT_TRUE(run_to_next_tick(*clock));
    ASSERT_TRUE(await_idle(*clock));
    expected.push_back(frame_of(later));
    EXPECT_EQ(wire.lines->await(4), expected);
    expected.push_back(wire.send_marker());
    EXPECT_EQ(wire.lines->await(5), expected);
}

TEST(DiagnosticsPump, CollectsOnlyWhileTheLifecycleIsReady) {
    Wire wire;
    auto clock = std::make_shared<ManualClock>();
    auto state = state_in(LifecycleState::New);
    auto source = std::make_shared<FakeSource>();
    const auto early = event("ws-a", 1);
    source->publish(early);
    auto pump = DiagnosticsPump::start(state, source, *wire.transport,
                                       {.period = kDiagnosticsPumpPeriod, .clock = clock});

    for (LifecycleState before : {LifecycleState::New, LifecycleState::InitializeAccepted}) {
        set_lifecycle(*state, before);
        for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(run_to_next_tick(*clock));
        ASSERT_TRUE(await_idle(*clock));
        EXPECT_EQ(source->calls(), 0);
    }

    // Published before the handshake ended, delivered by the first collection after it.
    set_lifecycle(*state, LifecycleState::Ready);
    ASSERT_TRUE(run_to_next_tick(*clock));
    ASSERT_TRUE(await_idle(*clock));
    EXPECT_EQ(source->calls(), 1);

    set_lifecycle(*state, LifecycleState::ShuttingDown);
    source->publish(event("ws-a", 2));
    for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(run_to_next_tick(*clock));
    ASSERT_TRUE(await_idle(*clock));
    EXPECT_EQ(source->calls(), 1);

    const std::string marker = wire.send_marker();
    EXPECT_EQ(wire.lines->await(2), (std::vector<std::string>{frame_of(early), marker}));
    EXPECT_FALSE(pump.is_finished());
}

TEST(DiagnosticsPump, SlowCollectionIsFollowedAtOnceAndMissedTicksAreSkipped) {
    Wire wire;
    auto clock = std::make_shared<ManualClock>();
    auto source = std::make_shared<FakeSource>();
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> collected_at;
    source->on_call = [&](int call) {
        {
            std::lock_guard lock(mutex);
            collected_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                clock->now() - ManualClock::kStart));
        }
        if (call == 1) clock->advance(350ms);  // the first collection takes 350 ms
    };
    auto pump = DiagnosticsPump::start(state_in(LifecycleState::Ready), source, *wire.transport,
                                       {.period = kDiagnosticsPumpPeriod, .clock = clock});

    ASSERT_EQ(run_to_next_tick(*clock), 400ms);
    ASSERT_EQ(run_to_next_tick(*clock), 500ms);
    ASSERT_TRUE(await_idle(*clock));
    std::lock_guard lock(mutex);
    EXPECT_EQ(collected_at, (std::vector<std::chrono::milliseconds>{0ms, 350ms, 400ms, 500ms}));
}

TEST(DiagnosticsPump, NextTickIsTheFirstOfTheGridAfterNow) {
    struct Case {
        std::chrono::milliseconds due;
        std::chrono::milliseconds now;
        std::chrono::milliseconds next;
    };
    const Case cases[] = {
        {0ms, 0ms, 100ms},     {0ms, 99ms, 100ms},    {0ms, 100ms, 200ms},
        {100ms, 350ms, 400ms}, {100ms, 399ms, 400ms}, {300ms, 250ms, 400ms},
    };
    const TimePoint origin = ManualClock::kStart;
    for (const auto& c : cases) {
        EXPECT_EQ(next_pump_tick(origin + c.due, origin + c.now, 100ms) - origin, c.next)
            << "due " << c.due.count() << " now " << c.now.count();
    }
}

TEST(DiagnosticsPump, AFailedTransportEndsThePumpAtTheFirstNonEmptyCollection) {
    Wire wire;
    auto clock = std::make_shared<ManualClock>();
    auto source = std::make_shared<FakeSource>();
    auto pump = DiagnosticsPump::start(state_in(LifecycleState::Ready), source, *wire.transport,
                                       {.period = kDiagnosticsPumpPeriod, .clock = clock});
    ASSERT_TRUE(run_to_next_tick(*clock));

    wire.transport->fail("transport is gone");
    for (int tick = 0; tick < 2; ++tick) ASSERT_TRUE(run_to_next_tick(*clock));
    ASSERT_TRUE(await_idle(*clock));
    EXPECT_FALSE(pump.is_finished());

    source->publish(event("ws-a", 1));
    const int calls = source->calls();
    ASSERT_TRUE(run_to_next_tick(*clock));
    EXPECT_TRUE(eventually([&] { return pump.is_finished(); }));
    EXPECT_EQ(source->calls(), calls + 1);
    EXPECT_EQ(source.use_count(), 1);
}

TEST(DiagnosticsPump, EndsByItselfDroppingTheRestAndReleasingItsHandles) {
    struct Case {
        const char* name;
        std::vector<KAPEditorDiagnosticsEvent> published;
        std::function<void(FakeSource&, OutboundTransport&)> arrange;
        std::size_t delivered;  // how many of `published` go out
        int calls;
    };
    const std::vector<Case> cases = {
        {"a send error drops the rest of the collection",
         {event("ws-a", 1), event("ws-a", 2, 2000), event("ws-a", 3)},
         [](FakeSource&, OutboundTransport& transport) {
             ASSERT_TRUE(transport.set_frame_limit(1024));
         },
         1,
         1},
        {"a collection that throws",
         {event("ws-a", 1)},
         [](FakeSource& source, OutboundTransport&) {
             source.on_call = [](int call) {
                 if (call == 2) throw std::runtime_error("collection failed");
             };
         },
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        auto state = state_in(LifecycleState::Ready);
        auto source = std::make_shared<FakeSource>();
        for (const auto& e : c.published) source->publish(e);
        c.arrange(*source, *wire.transport);

        auto clock = std::make_shared<ManualClock>();
        auto pump = DiagnosticsPump::start(state, source, *wire.transport,
                                           {.period = kDiagnosticsPumpPeriod, .clock = clock});
        for (int tick = 1; tick < c.calls; ++tick) ASSERT_TRUE(run_to_next_tick(*clock));
        ASSERT_TRUE(eventually([&] { return pump.is_finished(); }));
        EXPECT_EQ(source->calls(), c.calls);
        EXPECT_EQ(state.use_count(), 1);
        EXPECT_EQ(source.use_count(), 1);
        EXPECT_EQ(wire.transport->stats().producer_count, 1u);

        // The transport itself still works; only the delivered events came before the marker.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.delivered; ++i) expected.push_back(frame_of(c.published[i]));
        expected.push_back(wire.send_marker());
        EXPECT_EQ(wire.lines->await(expected.size()), expected);
    }
}

TEST(DiagnosticsPump, AbortStopsAWaitingPumpPromptlyAndReleasesItsHandles) {
    Wire wire;
    auto state = state_in(LifecycleState::Ready);
    auto source = std::make_shared<FakeSource>();
    auto clock = std::make_shared<ManualClock>();
    auto pump = DiagnosticsPump::start(state, source, *wire.transport,
                                       {.period = kDiagnosticsPumpPeriod, .clock = clock});
    // The first collection comes at once, not after a period.
    ASSERT_TRUE(source->await_calls(1));
    ASSERT_TRUE(await_idle(*clock));
    EXPECT_EQ(wire.transport->stats().producer_count, 2u);

    const auto begun = std::chrono::steady_clock::now();
    pump.abort();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_TRUE(pump.is_finished());
    EXPECT_EQ(wire.transport->stats().producer_count, 1u);
    EXPECT_EQ(state.use_count(), 1);
    EXPECT_EQ(source->calls(), 1);
    pump.abort();  // again: nothing happens
}

}  // namespace
}  // namespace kesto::agent
