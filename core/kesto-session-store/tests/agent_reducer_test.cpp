#include "kesto-session-store/agent_reducer.h"

#include <gtest/gtest.h>

#include "kesto-session-store/tests/support/agent_log_script.h"

namespace kesto::store {
namespace {

using namespace test_support;

std::string reducer_fault(const StoreResult<void>& result) {
    return result ? std::string() : result.error().message();
}

constexpr std::string_view kReducerCorrupt = "session event log is corrupt: ";
std::string reducer_corrupt(std::string_view detail) {
    return std::string(kReducerCorrupt) + std::string(detail);
}

history::CommittedHistory committed(std::vector<std::string> queries,
                                    std::vector<std::string> answers = {}) {
    history::CommittedHistory c;
    c.queries.insert(queries.begin(), queries.end());
    c.answers.insert(answers.begin(), answers.end());
    return c;
}

TEST(AgentAcceptanceTest, BranchesOfMessageLists) {
    const std::string a1 = derived_id(1);
    const std::string a2 = derived_id(2);
    const auto tools = tool_calls(a1, {"A", "B"});
    struct Case {
        std::string name;
        std::vector<AgentMessage> offered;
        std::vector<AgentMessage> branch;  // after the list, an incomplete group left out
    };
    const Case cases[] = {
        {"results in call order complete the group",
         {user_message("q1"), tools, tool_result("A"), tool_result("B")},
         {user_message("q1"), tools, tool_result("A"), tool_result("B")}},
        {"results out of order break the group until a user message",
         {tools, tool_result("B"), tool_result("A"), user_message("q1")},
         {user_message("q1")}},
        {"an uncommitted user message is left out silently",
         {user_message("q1"), user_message("q9"), answer(a2)},
         {user_message("q1"), answer(a2)}},
        {"a user message drops a pending group",
         {tools, tool_result("A"), user_message("q1"), tool_result("B")},
         {user_message("q1")}},
        {"a stray tool result is dropped",
         {tool_result("A"), user_message("q1")},
         {user_message("q1")}},
    };
    const auto inputs = committed({"q1"}, {a2});
    for (const Case& c : cases) {
        std::vector<AgentMessage> branch;
        std::optional<PendingToolGroup> pending;
        for (const AgentMessage& m : c.offered)
            ASSERT_TRUE(agent_reducer::accept_message(branch, pending, m, inputs)) << c.name;
        EXPECT_EQ(branch, c.branch) << c.name;
    }

    const std::pair<std::vector<AgentMessage>, std::string> failures[] = {
        {{user_message("q1"), answer(derived_id(7))},
         reducer_corrupt("final assistant message has no matching history commit")},
        {{runtime_notice(derived_id(8), "r1")},
         reducer_corrupt("runtime notice has no matching history response")},
        {{user_message("q1"), checkpoint(derived_id(9), {user_message("q1")})},
         reducer_corrupt("context checkpoint must be the first active baseline message")},
        {{user_message("q1"), tool_calls(a1, {"A"})},
         reducer_corrupt("agent context baseline ends with an incomplete tool group")},
    };
    for (const auto& [list, expected] : failures) {
        auto collected = agent_reducer::collect_messages(list, inputs);
        ASSERT_FALSE(collected) << expected;
        EXPECT_EQ(collected.error().message(), expected);
    }

    // A recorded notice must equal the offered one in every field.
    history::CommittedHistory with_notice = inputs;
    AgentMessage notice = runtime_notice(derived_id(8), "r1");
    with_notice.notices.emplace(derived_id(8), notice);
    EXPECT_TRUE(agent_reducer::collect_messages({notice}, with_notice));
    std::get<AgentMessage::RuntimeNotice>(notice.value).notice.reason = "other";
    EXPECT_FALSE(agent_reducer::collect_messages({notice}, with_notice));
}

TEST(AgentRegistryTest, IdentityRulesAcrossEvents) {
    const std::string a1 = derived_id(1);
    struct Case {
        std::string name;
        std::function<void(AgentLogScript&)> build;
        std::string fault;  // of the last event
    };
    const Case cases[] = {
        {"one namespace for messages and controls",
         [](AgentLogScript& s) {
             s.append(continuation_control("k1", "r1", "q1"));
             s.append(user_message("k1"));
         },
         reducer_corrupt("agent message ID is duplicated or conflicting")},
        {"an append never restates",
         [](AgentLogScript& s) {
             s.append(user_message("q1"));
             s.append(user_message("q1"));
         },
         reducer_corrupt("agent message ID is duplicated or conflicting")},
        {"a rebase restates unchanged",
         [&](AgentLogScript& s) {
             s.append(user_message("q1"));
             s.append(answer(a1));
             s.rebase("toolsetCompatibility", {user_message("q1"), answer(a1)}, a1);
         },
         ""},
        {"a rebase that changes one character conflicts",
         [&](AgentLogScript& s) {
             s.append(user_message("q1"));
             s.append(answer(a1, "answer"));
             s.rebase("toolsetCompatibility", {user_message("q1"), answer(a1, "answeR")}, a1);
         },
         reducer_corrupt("agent message ID is duplicated or conflicting")},
        {"a checkpoint is only ever in a rebase",
         [](AgentLogScript& s) { s.append(checkpoint(derived_id(5), {user_message("q")})); },
         reducer_corrupt("context checkpoint appeared outside a rebase")},
        {"tool call identifiers belong to one message",
         [](AgentLogScript& s) {
             s.append(tool_calls(derived_id(1), {"A"}));
             s.append(tool_calls(derived_id(2), {"A"}));
         },
         reducer_corrupt("agent tool call ID is duplicated or conflicting")},
        {"a tool result is recorded once",
         [](AgentLogScript& s) {
             s.append(tool_result("A"));
             s.append(tool_result("A", "other"));
         },
         reducer_corrupt("agent tool result call ID is duplicated or conflicting")},
    };
    for (const Case& c : cases) {
        AgentLogScript s;
        c.build(s);
        AgentIdentityRegistry registry;
        std::string last;
        for (const StoredEvent& e : s.events())
            last = reducer_fault(agent_reducer::apply_event(registry, e));
        EXPECT_EQ(last, c.fault) << c.name;
    }

    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(continuation_control("k1", "r1", "q1"));
    AgentIdentityRegistry registry;
    for (const StoredEvent& e : s.events()) ASSERT_TRUE(agent_reducer::apply_event(registry, e));
    EXPECT_EQ(registry.user_sequences.at("q1"), 1u);
    EXPECT_EQ(registry.user_sequences.at("k1"), 2u);
    EXPECT_EQ(reducer_fault(agent_reducer::apply_event(registry, s.events()[0])),
              reducer_corrupt("agent event identifier is duplicated"));

    // Query revision rebases with one commit: the same content passes, other messages do not.
    AgentLogScript q;
    q.append(user_message("q1"));
    q.rebase("queryRevision", {user_message("q2")}, "q1", "q2");
    q.rebase("queryRevision", {user_message("q2")}, "q1", "q2");
    q.rebase("queryRevision", {user_message("q2", "other")}, "q1", "q2");
    AgentIdentityRegistry r2;
    std::vector<std::string> faults;
    for (const StoredEvent& e : q.events())
        faults.push_back(reducer_fault(agent_reducer::apply_event(r2, e)));
    EXPECT_EQ(faults[2], "");
    EXPECT_EQ(r2.query_rebase_sequences.at("q2"), 2u);
    // The restated user message is caught first by its own identity.
    EXPECT_EQ(faults[3], reducer_corrupt("agent message ID is duplicated or conflicting"));
}

TEST(AgentRegistryTest, ReplayOfARunOfEvents) {
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(user_message("q2"));
    s.append(user_message("q3"));
    std::vector<StoredEvent> events = s.events();
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log(events)), "");
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log({})), "");
    events[2].sequence = 4;
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log(events)),
              reducer_corrupt("agent event sequence is not contiguous"));

    events = s.events();
    events[0].sequence = 999999;
    events[1].sequence = 1000000;
    events.pop_back();
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log({events[0]})), "");
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log(events)),
              "session event count storage limit is exhausted");

    AgentLogScript checkpointed;
    checkpointed.append(checkpoint(derived_id(4), {user_message("q")}));
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log(checkpointed.events())),
              reducer_corrupt("agent event contains an invalid checkpoint identity"));
    AgentLogScript repeated;
    repeated.rebase("toolsetCompatibility", {user_message("q1"), user_message("q1")});
    EXPECT_EQ(reducer_fault(agent_reducer::replay_log(repeated.events())),
              reducer_corrupt("agent event repeats a message ID"));
}

TEST(AgentRegistryTest, ActiveBranchStartsAtTheLastRebaseThatPassesTheGate) {
    const std::string a1 = derived_id(1);
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(answer(a1));
    s.rebase("toolsetCompatibility", {user_message("q1"), answer(a1)}, a1);
    s.append(user_message("q2"));
    // A revision the history does not know: ignored.
    s.rebase("queryRevision", {user_message("q1"), answer(a1), user_message("q3")}, "q2", "q3");
    s.append(tool_calls(derived_id(2), {"A", "B"}));
    s.append(tool_result("A"));

    history::CommittedHistory inputs = committed({"q1", "q2"}, {a1});
    EXPECT_EQ(agent_reducer::active_start_index(s.events(), inputs.revision_gate), 2u);
    auto branch = agent_reducer::apply_rebase(s.events(), inputs, 7);
    ASSERT_TRUE(branch) << branch.error().message();
    EXPECT_EQ(branch->active_start_sequence, 3u);
    EXPECT_EQ(branch->messages,
              (std::vector<AgentMessage>{user_message("q1"), answer(a1), user_message("q2")}));
    EXPECT_EQ(branch->active_events.size(), 7u);
    EXPECT_EQ(branch->last_sequence, 7u);

    inputs.revision_gate.emplace("q3", "q2");
    inputs.queries.insert("q3");
    EXPECT_EQ(agent_reducer::active_start_index(s.events(), inputs.revision_gate), 4u);
    branch = agent_reducer::apply_rebase(s.events(), inputs, 7);
    ASSERT_TRUE(branch) << branch.error().message();
    EXPECT_EQ(branch->active_start_sequence, 5u);
    EXPECT_EQ(branch->messages.back(), user_message("q3"));
}

}  // namespace
}  // namespace kesto::store
