#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-core/exploration/subagent_progress.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-support/testing/manual_clock.h"

namespace kesto::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::testing::ManualClock;

using ProgressRecordingSink = testing::RecordingEventSink;

// The "subagent" cards of the events sent, in order.
std::vector<json> cards_of(const ProgressRecordingSink& sink) {
    std::vector<json> out;
    for (const auto& event : sink.events()) out.push_back(event.fields.at("subagent"));
    return out;
}

struct Tracker {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ProgressRecordingSink> sink = std::make_shared<ProgressRecordingSink>();
    ChildProgress progress;

    explicit Tracker(json arguments = json{{"summary", "Trace the parser"}})
        : progress(
              RunEventContext::create("s", "r", sink), "child_1", arguments,
              ChildProgress::Clocks{
                  clock, [] { return support::UtcTime{} + std::chrono::hours(24 * 365 * 56); }}) {}
};

TEST(ChildProgress, CreationTakesTheTitleFromTheSummary) {
    const std::string long_summary(300, 'x');
    const struct {
        const char* name;
        json arguments;
        std::string title;
    } cases[] = {
        {"long", {{"summary", long_summary}}, std::string(240, 'x')},
        {"line feed and tab", {{"summary", "  find\nthe\tparser  "}}, "find the parser"},
        {"C1 control", {{"summary", "a\u0085b\u007fc"}}, "a b c"},
        {"wide characters count once", {{"summary", std::string(250, ' ') + "界"}}, "界"},
        {"missing", json::object(), "Subagent"},
        {"numeric", {{"summary", 7}}, "Subagent"},
        {"white space only", {{"summary", " \n\u3000 "}}, "Subagent"},
        {"not an object", json::array({"x"}), "Subagent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChildProgress::title(c.arguments), c.title);
    }

    Tracker fresh;
    const json card = fresh.progress.serialize();
    EXPECT_EQ(card.at("id"), "child_1");
    EXPECT_EQ(card.at("question"), "Trace the parser");
    EXPECT_EQ(card.at("state"), "queued");
    EXPECT_EQ(card.at("modelTurns"), 0);
    EXPECT_EQ(card.at("toolCalls"), 0);
    EXPECT_EQ(card.at("elapsedMs"), 0);
    EXPECT_TRUE(card.at("lastActivityAt").is_string());
    EXPECT_FALSE(card.contains("phase"));
    EXPECT_FALSE(card.contains("startedAt"));
    EXPECT_FALSE(card.contains("reason"));
    EXPECT_TRUE(fresh.sink->events().empty());
}

TEST(ChildProgress, UnforcedReportsAreThrottledToOnePerHalfSecond) {
    Tracker t;
    t.progress.start();  // forced: sent
    t.clock->advance(10ms);
    events::emit_subagent_progress(t.progress, false);  // throttled: 10 ms after the start report
    t.clock->advance(600ms);
    events::emit_subagent_progress(t.progress, false);  // sent, 610 ms
    t.clock->advance(100ms);
    events::emit_subagent_progress(t.progress, false);  // throttled
    t.clock->advance(100ms);
    events::emit_subagent_progress(t.progress, false);  // throttled
    t.clock->advance(400ms);
    events::emit_subagent_progress(t.progress, false);  // 600 ms after the last sent: sent
    t.clock->advance(10ms);
    events::emit_subagent_progress(t.progress, true);  // forced: sent and restarts the window
    t.clock->advance(490ms);
    events::emit_subagent_progress(t.progress, false);  // 490 ms after the forced one: throttled

    const auto cards = cards_of(*t.sink);
    ASSERT_EQ(cards.size(), 4u);
    // elapsedMs grows with the time since the child's start.
    EXPECT_EQ(cards[0].at("elapsedMs"), 0);
    EXPECT_EQ(cards[1].at("elapsedMs"), 610);
    EXPECT_EQ(cards[2].at("elapsedMs"), 1210);
    EXPECT_EQ(cards[3].at("elapsedMs"), 1220);
    EXPECT_EQ(cards[0].at("state"), "running");
    EXPECT_TRUE(cards[0].contains("startedAt"));

    // Sequences are the parent run's, gap-free.
    const auto events = t.sink->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, i + 1);
        EXPECT_EQ(events[i].type, "subagentProgress");
        EXPECT_EQ(events[i].run_id, "r");
    }
}

TEST(ChildProgress, FirstReportIsSentAndPhaseChangesAreForced) {
    Tracker t;
    events::emit_subagent_progress(t.progress, false);
    EXPECT_EQ(cards_of(*t.sink).size(), 1u);
    t.clock->advance(1ms);
    EXPECT_TRUE(t.progress.set_phase(ChildProgressPhase::waitingForModel));
    EXPECT_FALSE(
        t.progress.set_phase(ChildProgressPhase::waitingForModel));  // unchanged: throttled
    t.clock->advance(1ms);
    EXPECT_TRUE(t.progress.set_phase(ChildProgressPhase::usingTools));
    const auto cards = cards_of(*t.sink);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[1].at("phase"), "waitingForModel");
    EXPECT_EQ(cards[2].at("phase"), "usingTools");
}

TEST(ChildProgress, ActivityCountersSaturate) {
    Tracker t;
    events::record_subagent_activity(t.progress, 5'000'000'000ULL, 3);
    const auto cards = cards_of(*t.sink);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].at("toolCalls"), 4'294'967'295ULL);
    EXPECT_EQ(cards[0].at("modelTurns"), 3);
}

TEST(ChildProgress, FinishSetsTheFinalStateAndIsNeverThrottled) {
    const struct {
        const char* name;
        json result;
        const char* state;
        std::optional<std::string> reason;
    } cases[] = {
        {"cancelled wins",
         {{"status", "completed"}, {"reason", "cancelled"}},
         "cancelled",
         "cancelled"},
        {"incomplete", {{"status", "incomplete"}, {"reason", "budget"}}, "incomplete", "budget"},
        {"completed", {{"status", "completed"}, {"reason", nullptr}}, "completed", std::nullopt},
        {"unknown status", {{"status", "done"}}, "failed", std::nullopt},
        {"not an object", json::array(), "failed", std::nullopt},
        {"numeric reason ignored",
         {{"status", "completed"}, {"reason", 7}},
         "completed",
         std::nullopt},
        {"rejected", {{"status", "rejected"}, {"reason", "unavailable"}}, "failed", "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker t;
        t.progress.start();
        t.progress.set_phase(ChildProgressPhase::summarizing);
        t.clock->advance(10ms);
        t.progress.finish(c.result);
        // Nothing goes out after the final report.
        t.clock->advance(1s);
        events::emit_subagent_progress(t.progress, true);
        events::record_subagent_activity(t.progress, 1, 1);

        const auto cards = cards_of(*t.sink);
        ASSERT_EQ(cards.size(), 3u);
        const json& last = cards.back();
        EXPECT_EQ(last.at("state"), c.state);
        EXPECT_FALSE(last.contains("phase"));
        EXPECT_EQ(last.at("elapsedMs"), 10);
        if (c.reason) {
            EXPECT_EQ(last.at("reason"), *c.reason);
        } else {
            EXPECT_FALSE(last.contains("reason"));
        }
    }
}

}  // namespace
}  // namespace kesto::core
