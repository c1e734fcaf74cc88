#include <gtest/gtest.h>

#include <string>

#include "kesto-core/exploration/run_activity.h"
#include "kesto-core/run/message_id.h"
#include "kesto-session-store/repository.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using nlohmann::json;
using protocol::ResponseLanguage;

constexpr std::string_view kRun = "run-1";

std::string turn_id(std::uint32_t n) {
    return message_id::derive("assistant-turn", kRun, n);
}

AgentMessage assistant(std::string id, std::string text,
                       std::vector<models::AgentToolCall> calls = {}) {
    return {AgentMessage::Assistant{std::move(id), std::move(text), std::move(calls)}};
}

AgentMessage tool(std::string call_id, std::string content) {
    return {AgentMessage::Tool{std::move(call_id), std::move(content)}};
}

models::AgentToolCall read_call(std::string id) {
    return {std::move(id), "workspace_read", json{{"items", json::array({{{"path", "a.cpp"}}})}}};
}

TEST(RunActivity, ReadsTheSessionsAgentLogPageByPage) {
    workspace::testing::TempFolder root;
    store::JsonlSessionRepository repository(root.path());
    auto created = repository.create("ws-1", "Activity");
    ASSERT_TRUE(created) << created.error().message();
    const std::string session = created->events.front().session_id;

    // 260 turns of narration and one call each: 520 records, two pages.
    for (std::uint32_t n = 1; n <= 260; ++n) {
        const std::string call = "c" + std::to_string(n);
        ASSERT_TRUE(repository.append_agent_message(
            "ws-1", session,
            assistant(turn_id(n), "turn " + std::to_string(n), {read_call(call)})));
        ASSERT_TRUE(repository.append_agent_message("ws-1", session,
                                                    tool(call, R"({"ok":true,"value":{}})")));
    }
    const auto activity =
        runtime::read_run_activity(repository, "ws-1", session, kRun, ResponseLanguage::ZhHans);
    ASSERT_TRUE(activity) << activity.error().reason;
    EXPECT_EQ(activity->items.size(), 400u);
    EXPECT_EQ(activity->omittedItemCount, 120u);
    EXPECT_EQ(activity->items.back().id, "c260");
    EXPECT_TRUE(activity->startedAt.has_value());
    EXPECT_TRUE(activity->completedAt.has_value());

    const auto none =
        runtime::read_run_activity(repository, "ws-1", session, "run-9", ResponseLanguage::En);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->items.empty());
    EXPECT_EQ(none->omittedItemCount, 0u);
    EXPECT_FALSE(none->startedAt.has_value());
    EXPECT_FALSE(none->completedAt.has_value());
}

}  // namespace
}  // namespace kesto::core
