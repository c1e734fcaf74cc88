#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kesto-core/exploration/run_activity.h"
#include "kesto-core/run/message_id.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using nlohmann::json;
using protocol::ResponseLanguage;
using runtime::RunActivityBuilder;

constexpr std::string_view kRun = "run-1";

std::string turn_id(std::uint32_t n, std::string_view run = kRun) {
    return message_id::derive("assistant-turn", run, n);
}

AgentMessage activity_assistant(std::string id, std::string text,
                                std::vector<models::AgentToolCall> calls = {}) {
    return {AgentMessage::Assistant{std::move(id), std::move(text), std::move(calls)}};
}

AgentMessage activity_tool(std::string call_id, std::string content) {
    return {AgentMessage::Tool{std::move(call_id), std::move(content)}};
}

models::AgentToolCall activity_read_call(std::string id) {
    return {std::move(id), "workspace_read", json{{"items", json::array({{{"path", "a.cpp"}}})}}};
}

support::UtcTime at(int seconds) {
    return support::UtcTime{} + std::chrono::hours(24 * 365 * 56) + std::chrono::seconds(seconds);
}

void append(RunActivityBuilder& builder, const AgentMessage& message,
            std::optional<support::UtcTime> time) {
    ASSERT_TRUE(builder.observe_record("message.appended", message.to_json_value(), time));
}

TEST(RunActivity, KeepsTheNewestFourHundredItems) {
    RunActivityBuilder builder{std::string(kRun)};
    for (std::uint32_t n = 1; n <= 225; ++n) {
        const std::string call = "c" + std::to_string(n);
        append(
            builder,
            activity_assistant(turn_id(n), "step " + std::to_string(n), {activity_read_call(call)}),
            at(static_cast<int>(n)));
        append(builder, activity_tool(call, R"({"ok":true,"value":{}})"), at(static_cast<int>(n)));
    }
    const auto activity = builder.finish(ResponseLanguage::En);
    ASSERT_EQ(activity.items.size(), 400u);
    EXPECT_EQ(activity.omittedItemCount, 50u);
    // Items 51 to 450: the 26th turn's narration comes first.
    EXPECT_EQ(activity.items.front().kind, contract::KAPRunActivityItemKind::narration);
    EXPECT_EQ(activity.items.front().text, "step 26");
    EXPECT_EQ(activity.items.back().id, "c225");
    EXPECT_EQ(activity.items.back().modelTurn, 225u);
}

TEST(RunActivity, NarrationTextsAndToolStates) {
    RunActivityBuilder builder{std::string(kRun)};
    append(builder, activity_tool("question", "ignored: no such call"),
           at(0));  // the stored question
    const std::string long_text(5'000, 'n');
    const std::string exact(4'096, 'e');
    append(builder, activity_assistant(turn_id(1), "  " + long_text + "\n"), at(10));
    append(builder, activity_assistant(turn_id(2), exact), at(11));
    append(builder,
           activity_assistant(
               turn_id(3), " \n\t ",
               {activity_read_call("done"),
                activity_read_call("missing-ok"),
                activity_read_call("open"),
                {"plan", "update_plan",
                 json{{"plan", json::array({{{"step", "Read"}, {"status", "completed"}}})}}}}),
           at(12));
    append(builder, activity_tool("done", R"({"ok":true,"value":{"items":[]}})"), at(15));
    append(builder, activity_tool("missing-ok", R"({"value":{}})"), at(16));
    append(builder, activity_tool("plan", "not json"), at(17));
    // Another run's turn in the same session is passed over.
    append(builder, activity_assistant(turn_id(1, "run-2"), "other run", {activity_read_call("x")}),
           at(20));

    const auto activity = builder.finish(ResponseLanguage::En);
    ASSERT_EQ(activity.items.size(), 5u);
    EXPECT_EQ(*activity.items[0].text, std::string(4'095, 'n') + "…");
    EXPECT_EQ(activity.items[0].modelTurn, 1u);
    EXPECT_EQ(*activity.items[1].text, exact);
    const auto& done = activity.items[2];
    EXPECT_EQ(done.kind, contract::KAPRunActivityItemKind::tool);
    EXPECT_EQ(done.id, "done");
    EXPECT_EQ(done.modelTurn, 3u);
    EXPECT_EQ(done.state, contract::KAPRunActivityItemState::completed);
    EXPECT_EQ(done.toolName, "workspace_read");
    EXPECT_EQ(done.elapsedMs, 3'000u);
    EXPECT_TRUE(done.activity.has_value());
    EXPECT_EQ(activity.items[3].state, contract::KAPRunActivityItemState::failed);
    const auto& open = activity.items[4];
    EXPECT_EQ(open.state, contract::KAPRunActivityItemState::incomplete);
    EXPECT_FALSE(open.elapsedMs.has_value());
    EXPECT_EQ(open.timestamp, support::format_rfc3339_utc(at(12)));
    // The run starts at the record before its first assistant message; it ends at its last one.
    EXPECT_EQ(activity.startedAt, support::format_rfc3339_utc(at(0)));
    EXPECT_EQ(activity.completedAt, support::format_rfc3339_utc(at(12)));
}

TEST(RunActivity, PlanComesFromAcceptedUpdatePlanResults) {
    RunActivityBuilder builder{std::string(kRun)};
    const json plan = json::array({{{"step", "Read the parser"}, {"status", "completed"}},
                                   {{"step", "Trace the call"}, {"status", "inProgress"}},
                                   {{"step", "Answer"}, {"status", "pending"}}});
    append(builder,
           activity_assistant(turn_id(1), "", {{"p", "update_plan", json{{"plan", plan}}}}), at(1));
    append(builder, activity_tool("p", json{{"ok", true}, {"value", {{"plan", plan}}}}.dump()),
           at(2));
    const auto activity = builder.finish(ResponseLanguage::En);
    EXPECT_TRUE(activity.items.empty());
    ASSERT_EQ(activity.plan.size(), 3u);
    EXPECT_EQ(activity.plan[1].step, "Trace the call");
}

TEST(RunActivity, RebasedSnapshotsAndTheirOwnRecordsCountOnce) {
    RunActivityBuilder builder{std::string(kRun)};
    const auto first = activity_assistant(message_id::derive("replay-step", kRun, 0), "first",
                                          {activity_read_call("c1")});
    const json rebased{
        {"messages", json::array({first.to_json_value(),
                                  activity_tool("c1", R"({"ok":true})").to_json_value()})}};
    ASSERT_TRUE(builder.observe_record("context.rebased", rebased, at(5)));
    append(builder, first, at(6));
    ASSERT_TRUE(builder.observe_record("something.else", json::object(), at(7)));
    const auto activity = builder.finish(ResponseLanguage::En);
    ASSERT_EQ(activity.items.size(), 2u);
    EXPECT_EQ(activity.items[0].text, "first");
    EXPECT_EQ(activity.items[1].state, contract::KAPRunActivityItemState::completed);
    EXPECT_EQ(activity.items[1].modelTurn, 1u);

    const struct {
        const char* name;
        std::string type;
        json payload;
        std::string message;
    } broken[] = {
        {"rebase without messages", "context.rebased", json{{"reason", "x"}},
         "session store error: session event log is corrupt: agent context rebase is malformed"},
        {"not a message", "message.appended", json{{"role", "nobody"}}, ""},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        RunActivityBuilder fresh{std::string(kRun)};
        const auto observed = fresh.observe_record(c.type, c.payload, at(1));
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error().kind, CoreError::Kind::SessionStore);
        if (!c.message.empty()) {
            EXPECT_EQ("session store error: " + observed.error().session_store.message(),
                      c.message);
        }
    }
}

}  // namespace
}  // namespace kesto::core
