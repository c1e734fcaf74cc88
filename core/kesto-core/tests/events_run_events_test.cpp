#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/events/run_events.h"
#include "kesto-support/deadline.h"

namespace kesto::core {
namespace {

using nlohmann::json;

// Keeps every run event it is handed, in arrival order.
class RecordingSink final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    void emit_session_event(StoredEvent) override {}

    std::vector<RunEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
};

// Holds the first event until released, so later senders must queue behind it.
class GateSink final : public EventSink {
  public:
    void emit_agent_event(RunEvent event) override {
        std::unique_lock lock(mutex_);
        events_.push_back(std::move(event));
        entered_.notify_all();
        open_.wait(lock, [&] { return released_; });
    }
    void emit_session_event(StoredEvent) override {}

    void wait_for_first() {
        std::unique_lock lock(mutex_);
        entered_.wait(lock, [&] { return !events_.empty(); });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        open_.notify_all();
    }
    std::vector<RunEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable entered_;
    std::condition_variable open_;
    bool released_ = false;
    std::vector<RunEvent> events_;
};

TEST(RunEvents, ConcurrentEmittersAreNumberedWithoutGapsInDeliveryOrder) {
    auto sink = std::make_shared<RecordingSink>();
    auto context = RunEventContext::create("s-1", "r-1", sink);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] { events::send_run_event(*context, "status", {{"n", i}}); });
    }
    for (auto& thread : threads) thread.join();

    const auto events = sink->events();
    ASSERT_EQ(events.size(), 10u);
    std::vector<bool> seen(10, false);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, i + 1);
        EXPECT_EQ(events[i].session_id, "s-1");
        EXPECT_EQ(events[i].run_id, "r-1");
        EXPECT_EQ(events[i].type, "status");
        const int n = events[i].fields.at("n").get<int>();
        EXPECT_FALSE(seen[n]);
        seen[n] = true;
    }
    // A second run numbers on its own.
    auto other = RunEventContext::create("s-1", "r-2", sink);
    events::emit_answer_candidate_reset(*other, 3);
    EXPECT_EQ(sink->events().back().sequence, 1u);
    EXPECT_EQ(json(sink->events().back().fields), (json{{"modelTurn", 3}}));
}

TEST(RunEvents, AnEmissionCancelledWhileWaitingTakesNoNumber) {
    auto sink = std::make_shared<GateSink>();
    auto context = RunEventContext::create("s", "r", sink);
    std::thread first([&] { events::send_run_event(*context, "a", {}); });
    sink->wait_for_first();

    support::CancellationToken token;
    std::atomic<bool> cancelled_done = false;
    std::thread cancelled([&] {
        events::send_run_event(*context, "dropped", {}, token);
        cancelled_done = true;
    });
    std::thread third([&] { events::send_run_event(*context, "c", {}); });
    token.cancel();
    cancelled.join();
    EXPECT_TRUE(cancelled_done);
    sink->release();
    first.join();
    third.join();

    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "a");
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[1].type, "c");
    EXPECT_EQ(events[1].sequence, 2u);
}

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(RunEvents, TruncationCountsScalarValues) {
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"", 5, ""},
        {repeat("a", 240), 240, repeat("a", 240)},
        {repeat("a", 241), 240, repeat("a", 239) + ellipsis},
        {repeat("\xF0\x9F\x98\x80", 300), 240, repeat("\xF0\x9F\x98\x80", 239) + ellipsis},
        {repeat("\xC3\xA9", 3), 3, repeat("\xC3\xA9", 3)},
        {"abcd", 1, ellipsis},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events::truncate_text(c.text, c.limit), c.expected)
            << c.text.size() << " bytes, limit " << c.limit;
    }
}

TEST(RunEvents, LiveStepPayloads) {
    auto sink = std::make_shared<RecordingSink>();
    auto context = RunEventContext::create("s", "r", sink);

    ToolActivity activity;
    activity.action = contract::KAPLiveToolAction::search;
    activity.query = "needle";
    activity.omittedTargetCount = 0;
    activity.failedCount = 1;
    activity.truncated = false;
    events::emit_live_step(*context, "step-1", repeat("t", 241), std::nullopt,
                           LiveStepState::Started, 2, std::nullopt, activity);
    events::emit_live_step(*context, "step-2", "Read", repeat("d", 1201), LiveStepState::Completed,
                           2, 15, std::nullopt);
    const std::string long_delta = repeat("x", 5000);
    events::update_live_step(*context, "step-3", "Answer", std::nullopt, long_delta,
                             LiveStepKind::Model, true, true, LiveStepState::Info, 4, std::nullopt);
    events::emit_plan_updated(*context, {}, 7);
    events::emit_plan_updated(*context,
                              {{"Read", models::RunPlanItemStatus::InProgress}, {"Fix", {}}}, 8);

    const auto events = sink->events();
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].type, "liveStep");
        ASSERT_EQ(events[i].fields.size(), 1u);
    }
    const json first = events[0].fields.at("step");
    EXPECT_EQ(first.at("kind"), "tool");
    EXPECT_EQ(first.at("state"), "started");
    EXPECT_EQ(first.at("modelTurn"), 2);
    EXPECT_EQ(first.at("title"), repeat("t", 239) + "\xE2\x80\xA6");
    EXPECT_TRUE(first.at("timestamp").is_string());
    for (const char* absent :
         {"detail", "contentDelta", "contentReset", "contentTruncated", "reasoningDelta",
          "reasoningReset", "reasoningTruncated", "contentPromoted", "elapsedMs"}) {
        EXPECT_FALSE(first.contains(absent)) << absent;
    }
    EXPECT_EQ(first.at("activity"), (json{{"action", "search"},
                                          {"targets", json::array()},
                                          {"query", "needle"},
                                          {"failedCount", 1}}));

    const json second = events[1].fields.at("step");
    EXPECT_EQ(second.at("detail"), repeat("d", 1199) + "\xE2\x80\xA6");
    EXPECT_EQ(second.at("elapsedMs"), 15);
    EXPECT_FALSE(second.contains("activity"));

    const json third = events[2].fields.at("step");
    EXPECT_EQ(third.at("kind"), "model");
    EXPECT_EQ(third.at("contentDelta"), long_delta);
    EXPECT_EQ(third.at("contentTruncated"), true);
    EXPECT_EQ(third.at("contentPromoted"), true);
    EXPECT_FALSE(third.contains("contentReset"));

    EXPECT_EQ(events[3].type, "planUpdated");
    EXPECT_EQ(json(events[3].fields), (json{{"modelTurn", 7}, {"plan", json::array()}}));
    EXPECT_EQ(json(events[4].fields), (json{{"modelTurn", 8},
                                            {"plan",
                                             {{{"step", "Read"}, {"status", "inProgress"}},
                                              {{"step", "Fix"}, {"status", "pending"}}}}}));
    // Notification form: the payload sits beside the fixed members.
    const json wire = events[4].to_json_value();
    EXPECT_EQ(wire.at("type"), "planUpdated");
    EXPECT_EQ(wire.at("sequence"), 5);
    EXPECT_EQ(wire.at("modelTurn"), 8);
}

}  // namespace
}  // namespace kesto::core
