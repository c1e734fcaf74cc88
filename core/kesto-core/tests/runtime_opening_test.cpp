#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesto-core/runtime/agent_messages_before.h"
#include "kesto-core/runtime/initial_run_context.h"
#include "kesto-core/testing/fake_core_runtime.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using OpeningKind = CoreError::Kind;

AgentMessage opening_user(std::string id) {
    return {AgentMessage::User{id, "question " + id, {}}};
}
AgentMessage opening_answer(std::string id) {
    return {AgentMessage::Assistant{id, "answer " + id, {}}};
}
AgentMessage asks(std::vector<std::string> calls, std::string name = "read") {
    AgentMessage::Assistant assistant;
    for (auto& call : calls) assistant.tool_calls.push_back({call, name, nlohmann::json::object()});
    return {std::move(assistant)};
}
AgentMessage opening_tool(std::string call, std::string content = "{}") {
    return {AgentMessage::Tool{std::move(call), std::move(content)}};
}
AgentMessage notice(std::string id, std::string run) {
    AgentMessage::RuntimeNotice value;
    value.message_id = std::move(id);
    value.content = "stopped";
    value.notice.run_id = std::move(run);
    return {std::move(value)};
}

store::AgentMessageEvent appended(const AgentMessage& message) {
    store::AgentMessageEvent event;
    event.type = "message.appended";
    event.payload = message.to_json_value();
    return event;
}

store::AgentMessageEvent rebased(const std::vector<AgentMessage>& messages,
                                 std::optional<std::string> commit = std::nullopt) {
    store::AgentMessageEvent event;
    event.type = "context.rebased";
    event.payload = nlohmann::json::object();
    event.payload["messages"] = nlohmann::json::array();
    for (const auto& message : messages)
        event.payload["messages"].push_back(message.to_json_value());
    if (commit) event.payload["historyCommitMessageId"] = *commit;
    return event;
}

// The log served in pages of `page` events.
runtime::AgentLogPages pages_of(std::vector<store::AgentMessageEvent> events, std::size_t page) {
    auto position = std::make_shared<std::size_t>(0);
    return [events = std::move(events), page,
            position]() -> store::StoreResult<runtime::AgentLogPage> {
        runtime::AgentLogPage out;
        for (; *position < events.size() && out.events.size() < page; ++*position)
            out.events.push_back(events[*position]);
        out.more = *position < events.size();
        return out;
    };
}

std::vector<std::string> opening_ids(const std::vector<AgentMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, AgentMessage::Tool>) {
                    out.push_back("tool:" + value.call_id);
                } else if constexpr (std::is_same_v<T, AgentMessage::Assistant>) {
                    out.push_back(value.message_id.empty() ? "calls" : value.message_id);
                } else if constexpr (std::is_same_v<T, AgentMessage::User> ||
                                     std::is_same_v<T, AgentMessage::RuntimeNotice>) {
                    out.push_back(value.message_id);
                } else {
                    out.push_back("other");
                }
            },
            message.value);
    }
    return out;
}

TEST(AgentMessagesBefore, ReplaysVisibleHistoryAndWholeToolExchangesOnly) {
    struct Case {
        std::string name;
        std::vector<store::AgentMessageEvent> log;
        std::string target;
        std::vector<std::string> expected;
    };
    const std::unordered_set<std::string> visible{"u1", "a1", "u2", "a2", "u3"};
    const std::vector<Case> cases = {
        {"complete exchange kept",
         {appended(opening_user("u1")), appended(asks({"c1", "c2"})), appended(opening_tool("c1")),
          appended(opening_tool("c2")), appended(opening_answer("a1")),
          appended(opening_user("u2"))},
         "u2",
         {"u1", "calls", "tool:c1", "tool:c2", "a1"}},
        {"half an exchange dropped",
         {appended(opening_user("u1")), appended(asks({"c1", "c2"})), appended(opening_tool("c1")),
          appended(opening_user("u2"))},
         "u2",
         {"u1"}},
        {"results out of order break the group",
         {appended(opening_user("u1")), appended(asks({"c1", "c2"})), appended(opening_tool("c2")),
          appended(opening_tool("c1")), appended(opening_answer("a1")),
          appended(opening_user("u2"))},
         "u2",
         {"u1", "a1"}},
        {"invisible messages skipped",
         {appended(opening_user("u1")), appended(opening_answer("hidden")),
          appended(opening_user("u2"))},
         "u2",
         {"u1"}},
        {"the later occurrence decides",
         {appended(opening_user("u1")), appended(opening_user("u2")),
          appended(opening_answer("a2")),
          rebased({opening_user("u1"), opening_answer("a1"), opening_user("u2")})},
         "u2",
         {"u1", "a1"}},
        {"a rebase committed for an invisible message is skipped",
         {appended(opening_user("u1")), rebased({opening_answer("a9")}, "gone"),
          appended(opening_user("u2"))},
         "u2",
         {"u1"}},
    };
    for (const auto& c : cases) {
        for (std::size_t page : {std::size_t{1}, std::size_t{512}}) {
            auto before = runtime::agent_messages_before(pages_of(c.log, page), c.target, visible);
            ASSERT_TRUE(before) << c.name << ": " << before.error().display();
            EXPECT_EQ(opening_ids(*before), c.expected) << c.name << " (pages of " << page << ")";
        }
    }
}

TEST(AgentMessagesBefore, RefusesAMissingTargetAndACorruptLog) {
    const std::unordered_set<std::string> visible{"u1"};
    auto missing = runtime::agent_messages_before(pages_of({appended(opening_user("u1"))}, 512),
                                                  "u7", visible);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "session store error: query revision target is not a visible user message");

    store::AgentMessageEvent unknown;
    unknown.type = "message.removed";
    auto corrupt = runtime::agent_messages_before(pages_of({unknown}, 512), "u1", visible);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().display(),
              "session store error: session event log is corrupt: unknown agent message event");

    store::AgentMessageEvent malformed;
    malformed.type = "context.rebased";
    malformed.payload = nlohmann::json::array();
    auto rebase = runtime::agent_messages_before(pages_of({malformed}, 512), "u1", visible);
    ASSERT_FALSE(rebase);
    EXPECT_EQ(rebase.error().display(),
              "session store error: session event log is corrupt: agent context rebase is "
              "malformed");
}

protocol::RunScope scope_of(protocol::ScopeKind kind, std::optional<std::string> path = {},
                            std::vector<protocol::RunScope> items = {}) {
    protocol::RunScope scope;
    scope.type = kind;
    scope.workspace_id = "ws";
    scope.path = std::move(path);
    scope.items = std::move(items);
    return scope;
}

TEST(RunScopeChecks, BelongingAndReadableLocations) {
    using protocol::ScopeKind;
    const auto file = scope_of(ScopeKind::File, "a.txt");
    EXPECT_TRUE(runtime::belongs_to_workspace("ws", file));
    EXPECT_FALSE(runtime::belongs_to_workspace("other", file));
    EXPECT_FALSE(runtime::belongs_to_workspace("ws", scope_of(ScopeKind::Set)));
    auto foreign = file;
    foreign.workspace_id = "other";
    EXPECT_FALSE(
        runtime::belongs_to_workspace("ws", scope_of(ScopeKind::Set, {}, {file, foreign})));

    auto locations = runtime::scope_locations(scope_of(
        ScopeKind::Set, {}, {file, scope_of(ScopeKind::Workspace), scope_of(ScopeKind::None)}));
    ASSERT_TRUE(locations);
    ASSERT_EQ(locations->size(), 2U);
    EXPECT_EQ((*locations)[0].path, "a.txt");
    EXPECT_EQ((*locations)[1].kind, ContextItemKind::Workspace);
    // A selection without a range, or a file without a path, authorizes nothing.
    for (const auto& bad : {scope_of(ScopeKind::Selection, "a.txt"), scope_of(ScopeKind::File)}) {
        auto refused = runtime::scope_locations(scope_of(ScopeKind::Set, {}, {file, bad}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, OpeningKind::ScopeNotReadable);
    }
}

TEST(InitialRunContext, TheSameFileTwiceIsOneItemAndTheQueryClosesTheMessages) {
    test_support::FakeWorkspaceBackend backend("ws");
    protocol::RunStartParams params;
    params.query_message_id = "m:query";
    params.prompt = "What does a.txt do?";
    const auto file = scope_of(protocol::ScopeKind::File, "a.txt");
    params.scope = scope_of(protocol::ScopeKind::Set, {}, {file, file});
    auto context =
        runtime::initial_run_context(backend, params, {opening_user("u0"), opening_answer("a0")},
                                     {}, std::nullopt, support::CancellationToken());
    ASSERT_TRUE(context) << context.error().display();
    ASSERT_EQ(context->collected.items().size(), 1U);
    EXPECT_EQ(context->collected.items()[0].id, "context_1");
    ASSERT_EQ(context->opening_messages.size(), 3U);
    const auto* opening = std::get_if<AgentMessage::User>(&context->opening_messages.back().value);
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(opening->message_id, "m:query");
    EXPECT_NE(opening->content.find("What does a.txt do?"), std::string::npos);
    EXPECT_FALSE(context->system_prompt.empty());
}

TEST(InitialRunContext, AContinuationOpensWithItsControlMessage) {
    test_support::FakeWorkspaceBackend backend("ws");
    protocol::RunStartParams params;
    params.query_message_id = "m:control";
    params.scope = scope_of(protocol::ScopeKind::Workspace);
    auto context = runtime::initial_run_context(
        backend, params, {}, {}, ContinuationControlInput{"m:control", "run-0", "m:source"},
        support::CancellationToken());
    ASSERT_TRUE(context);
    ASSERT_EQ(context->opening_messages.size(), 1U);
    const auto* control =
        std::get_if<AgentMessage::ContinuationControl>(&context->opening_messages[0].value);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->control_id, "m:control");
    EXPECT_TRUE(control->content.ends_with("Source query: m:source\n"));
}

TEST(InterruptedRun, LatestPlanAndInspectedComparisonComeFromBeforeTheNotice) {
    auto plan = [](std::string step) {
        return nlohmann::json{{"ok", true},
                              {"value", {{"plan", {{{"step", step}, {"status", "completed"}}}}}}}
            .dump();
    };
    const std::vector<AgentMessage> messages = {
        opening_user("u1"),
        asks({"p1"}, "update_plan"),
        opening_tool("p1", plan("first")),
        asks({"g1"}, "workspace_git_comparison_overview"),
        opening_tool("g1", R"({"ok":false})"),
        asks({"p2"}, "update_plan"),
        opening_tool("p2", plan("second")),
        notice("n1", "run-1"),
        asks({"p3"}, "update_plan"),
        opening_tool("p3", plan("after the notice")),
    };
    auto latest = runtime::latest_plan(messages, {"u1"}, "run-1");
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->size(), 1U);
    EXPECT_EQ((*latest)[0].step, "second");
    EXPECT_FALSE(runtime::latest_plan(messages, {"u9"}, "run-1"));
    EXPECT_FALSE(runtime::comparison_already_inspected(messages, {"u1"}, "run-1"));

    auto inspected = messages;
    inspected[4] = opening_tool("g1", R"({"ok":true,"value":{}})");
    EXPECT_TRUE(runtime::comparison_already_inspected(inspected, {"u1"}, "run-1"));
}

}  // namespace
}  // namespace kesto::core
