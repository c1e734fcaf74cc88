#include "kesto-session-store/agent_rebase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "kesto-session-store/agent_log.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

using namespace test_support;

std::string fault(const StoreResult<void>& result) {
    return result ? std::string() : result.error().message();
}
std::string corrupt(std::string_view detail) {
    return "session event log is corrupt: " + std::string(detail);
}

StoredEvent rebase_event(std::uint64_t sequence, const AgentContextRebasedPayload& payload) {
    return StoredEvent::make(sequence, "context.rebased", payload.to_value());
}

TEST(AgentEventCheckTest, RebasePayloadRules) {
    const std::vector<AgentMessage> list{user_message("q1"), answer(derived_id(1))};
    const auto fork = [&] {
        AgentContextRebasedPayload p;
        p.reason = "sessionFork";
        p.source_through_sequence = 0;
        p.source_message_id = derived_id(1);
        p.source_digest = identity::sha256_text(list);
        p.messages = list;
        return p;
    };
    const auto compaction = [&] {
        AgentContextRebasedPayload p;
        p.reason = "contextCompaction";
        p.source_through_sequence = 3;
        p.source_digest = identity::sha256_text(list);
        p.compaction_id = derived_id(9);
        p.compaction_record = AgentCompactionRecord{"v1", false, "p1", "e1", 2, 0, 0};
        p.replaced_message_identities = {"q1", derived_id(1)};
        p.messages = {checkpoint(derived_id(9), list)};
        return p;
    };
    struct Case {
        std::string name;
        std::function<void(AgentContextRebasedPayload&)> change;
        std::string fault;
    };
    const Case fork_cases[] = {
        {"valid", [](auto&) {}, ""},
        {"reason in another case", [](auto& p) { p.reason = "SessionFork"; },
         corrupt("agent context rebase reason is invalid")},
        {"compaction is no reason", [](auto& p) { p.reason = "compaction"; },
         corrupt("agent context rebase reason is invalid")},
        {"a gate on a fork", [](auto& p) { p.history_commit_message_id = "q1"; },
         corrupt("agent context rebase has an invalid history gate")},
        {"a fork from sequence 1", [](auto& p) { p.source_through_sequence = 1; },
         corrupt("agent session fork import metadata is invalid")},
        {"a fork without its source", [](auto& p) { p.source_message_id.reset(); },
         corrupt("agent session fork import metadata is invalid")},
        {"a fork with another list's digest",
         [](auto& p) { p.source_digest = identity::sha256_text({}); },
         corrupt("agent session fork import metadata is invalid")},
        {"a list that is no baseline",
         [](auto& p) {
             p.messages = {tool_calls(derived_id(3), {"A"})};
             p.source_digest = identity::sha256_text(p.messages);
             p.source_message_id = derived_id(3);
         },
         corrupt("agent context baseline ends with an incomplete tool group")},
        {"a message that is not admitted",
         [](auto& p) {
             p.messages = {user_message("q1", "")};
             p.source_digest = identity::sha256_text(p.messages);
         },
         corrupt("agent user message content is empty")},
    };
    for (const Case& c : fork_cases) {
        AgentContextRebasedPayload p = fork();
        c.change(p);
        EXPECT_EQ(fault(agent_rebase::validate_rebase_payload(rebase_event(1, p))), c.fault)
            << c.name;
    }
    const Case compaction_cases[] = {
        {"valid", [](auto&) {}, ""},
        {"leading user message", [&](auto& p) { p.messages = list; },
         corrupt("agent context rebase compaction metadata is invalid")},
        {"nothing replaced", [](auto& p) { p.replaced_message_identities.clear(); },
         corrupt("agent context rebase compaction metadata is invalid")},
        {"source at its own sequence", [](auto& p) { p.source_through_sequence = 4; },
         corrupt("agent context rebase source sequence is invalid")},
        {"toolset change carrying a compaction", [](auto& p) { p.reason = "toolsetCompatibility"; },
         corrupt("agent context rebase compaction metadata is invalid")},
        {"toolset change with an empty replaced list",
         [](auto& p) {
             p.reason = "toolsetCompatibility";
             p.replaced_message_identities.clear();
         },
         ""},
        {"query revision without a gate", [](auto& p) { p.reason = "queryRevision"; },
         corrupt("agent context rebase has an invalid history gate")},
    };
    for (const Case& c : compaction_cases) {
        AgentContextRebasedPayload p = compaction();
        c.change(p);
        EXPECT_EQ(fault(agent_rebase::validate_rebase_payload(rebase_event(4, p))), c.fault)
            << c.name;
    }
    StoredEvent odd = StoredEvent::make(1, "Message.appended", user_message("q1").to_json_value());
    EXPECT_EQ(fault(agent_rebase::validate_rebase_payload(odd)),
              corrupt("unknown required agent message event type Message.appended"));
    nlohmann::json extra = fork().to_value();
    extra["note"] = 1;
    EXPECT_EQ(
        fault(agent_rebase::validate_rebase_payload(StoredEvent::make(1, "context.rebased", extra)))
            .rfind("session store JSON failed: unknown field `note`", 0),
        0u);
}

TEST(AgentRebaseTest, BaselinesAndCompactionPlans) {
    const std::string a = derived_id(1);
    const auto calls = tool_calls(a, {"A", "B"});
    EXPECT_EQ(fault(agent_rebase::validate_baseline(
                  {calls, tool_result("A"), tool_result("B"), user_message("q")})),
              "");
    // Results out of call order break the group, which then never completes.
    EXPECT_EQ(fault(agent_rebase::validate_baseline({calls, tool_result("B"), tool_result("A")})),
              corrupt("agent context baseline ends with an incomplete tool group"));
    // A result that no group asked for is dropped, so the list is not returned unchanged.
    EXPECT_EQ(fault(agent_rebase::validate_baseline({user_message("q"), tool_result("A")})),
              corrupt("agent context baseline is not a complete canonical message list"));
    EXPECT_EQ(fault(agent_rebase::validate_baseline({user_message("q"), checkpoint(a, {})})),
              corrupt("context checkpoint must be the first active baseline message"));

    std::vector<AgentMessage> branch;
    for (int i = 0; i < 10; ++i) branch.push_back(user_message("q" + std::to_string(i)));
    const std::vector<AgentMessage> prefix(branch.begin(), branch.begin() + 7);
    const AgentMessage cp = checkpoint(derived_id(50), prefix);
    std::vector<AgentMessage> replacement{cp, branch[7], branch[8], branch[9]};
    auto plan = agent_rebase::plan_compaction(branch, replacement);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->record.messages_covered, 7u);
    EXPECT_EQ(plan->record.messages_retained, 3u);
    EXPECT_EQ(plan->replaced_message_identities.front(), "q0");
    EXPECT_EQ(plan->compaction_id, derived_id(50));

    struct Case {
        std::vector<AgentMessage> messages;
        std::string fault;
    };
    std::vector<AgentMessage> all{cp};
    all.insert(all.end(), branch.begin(), branch.end());
    std::vector<AgentMessage> eleven = all;
    eleven.push_back(user_message("q10"));
    std::vector<AgentMessage> changed = replacement;
    changed[3] = user_message("q9", "questioN");
    const Case cases[] = {
        {{branch[9]}, corrupt("context compaction requires a leading checkpoint")},
        {all, corrupt("context compaction recent tail is not byte-identical")},
        {eleven, corrupt("context compaction replacement shape is invalid")},
        {changed, corrupt("context compaction recent tail is not byte-identical")},
        {{checkpoint(derived_id(50), {branch[0]}), branch[7], branch[8], branch[9]},
         corrupt("context compaction checkpoint does not cover the replaced prefix")},
    };
    for (const Case& c : cases) {
        auto failed = agent_rebase::plan_compaction(branch, c.messages);
        ASSERT_FALSE(failed) << c.fault;
        EXPECT_EQ(failed.error().message(), c.fault);
    }
}

TEST(AgentRebaseTest, SourceBoundaries) {
    const std::string kBoundary =
        corrupt("agent context rebase source boundary does not match the active branch");
    const std::vector<AgentMessage> branch{user_message("q1"), answer(derived_id(1)),
                                           user_message("q2"), answer(derived_id(2))};
    AgentContextRebasedPayload revision;
    revision.reason = "queryRevision";
    revision.source_message_id = "q2";
    revision.history_commit_message_id = "q3";
    revision.messages = {branch[0], branch[1], user_message("q3")};
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(revision, branch)), "");
    revision.messages.insert(revision.messages.begin() + 2, branch[2]);
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(revision, branch)), kBoundary);

    AgentContextRebasedPayload fork;
    fork.reason = "sessionFork";
    fork.source_through_sequence = 0;
    fork.messages = branch;
    fork.source_message_id = derived_id(2);
    fork.source_digest = identity::sha256_text(branch);
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(fork, {})), "");
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(fork, branch)), kBoundary);

    AgentContextRebasedPayload toolset;
    toolset.reason = "toolsetCompatibility";
    toolset.source_message_id = derived_id(2);
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(toolset, branch)), "");
    toolset.source_message_id.reset();
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(toolset, branch)), kBoundary);
    EXPECT_EQ(fault(agent_rebase::check_source_boundary(toolset, {tool_result("A")})), "");
}

// A history whose runs the agent log below answers.
SessionProjection two_run_history() {
    HistoryScript h;
    h.query("r1", "q1", "one");
    h.response("r1", "answer");
    h.query("r2", "q2", "two");
    return history::replay_events("w", "s", h.events())->projection;
}

TEST(AgentRebaseTest, VerifyingAStoredLog) {
    const SessionProjection projection = two_run_history();
    const std::string a1 = identity::run_response_message_id("r1");
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(answer(a1));
    s.append(user_message("q2"));
    s.rebase("toolsetCompatibility", {user_message("q1"), answer(a1), user_message("q2")}, "q2");
    s.append(tool_calls(derived_id(3), {"A"}));

    testing::TempFolder folder;
    const auto path = folder / "agent-messages.jsonl";
    testing::write_whole(path, s.jsonl());
    EXPECT_EQ(fault(agent_rebase::verify_log_file(path, projection)), "");
    EXPECT_EQ(fault(agent_rebase::verify_checkpoint_chain(
                  {s.events().begin() + 3, s.events().end()}, {}, projection)),
              "");

    testing::write_whole(path, "");
    EXPECT_EQ(fault(agent_rebase::verify_log_file(path, projection)), "");

    // A rebase whose source sequence is not the log's tail before it.
    AgentLogScript stale = s;
    AgentContextRebasedPayload p;
    p.reason = "toolsetCompatibility";
    p.source_through_sequence = 4;
    p.source_message_id = "q2";
    p.messages = {user_message("q1"), answer(a1), user_message("q2")};
    stale.rebase(p);
    stale.rebase(p);  // at sequence 7
    testing::write_whole(path, stale.jsonl());
    EXPECT_EQ(fault(agent_rebase::verify_log_file(path, projection)),
              corrupt("agent context rebase source sequence does not match its prior tail"));

    // An answer the history never committed.
    AgentLogScript uncommitted;
    uncommitted.append(user_message("q1"));
    uncommitted.append(answer(derived_id(77)));
    testing::write_whole(path, uncommitted.jsonl());
    EXPECT_EQ(fault(agent_rebase::verify_log_file(path, projection)),
              corrupt("final assistant message has no matching history commit"));

    std::string shifted = s.jsonl();
    shifted.replace(shifted.find("\"sequence\":1"), 12, "\"sequence\":2");
    testing::write_whole(path, shifted);
    EXPECT_EQ(fault(agent_rebase::verify_log_file(path, projection)),
              corrupt("invalid v2 event envelope at sequence 2"));
}

TEST(AgentLogTest, PrefixReplayAndActiveStart) {
    const std::string a1 = identity::run_response_message_id("r1");
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(answer(a1));
    s.rebase("queryRevision", {user_message("q2")}, "q1", "q2");
    s.append(user_message("q3"));
    s.rebase("toolsetCompatibility", {user_message("q2"), user_message("q3")}, "q3");
    s.rebase("queryRevision", {user_message("q4")}, "q2", "q4");
    s.append(answer(derived_id(9)));

    testing::TempFolder folder;
    const auto path = folder / "agent-messages.jsonl";
    const std::string text = s.jsonl();
    testing::write_whole(path, text);
    const support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const int fd = file.get();
    std::vector<std::uint64_t> ends;  // the offset after each line
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ends.push_back(at + 1);

    auto prefix = agent_log::replay_prefix(fd, ends[0]);
    ASSERT_TRUE(prefix) << prefix.error().message();
    EXPECT_EQ(prefix->next_sequence, 2u);
    EXPECT_TRUE(prefix->registry.messages.contains("q1"));
    prefix = agent_log::replay_prefix(fd, ends[3]);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->next_sequence, 5u);
    EXPECT_EQ(agent_log::replay_prefix(fd, 0)->next_sequence, 1u);
    const std::string kBoundary =
        corrupt("agent active window does not start at an event boundary");
    for (std::uint64_t end : {ends[1] - 1, ends[1] + 1, ends.back() + 1}) {
        auto bad = agent_log::replay_prefix(fd, end);
        ASSERT_FALSE(bad) << end;
        EXPECT_EQ(bad.error().message(), kBoundary);
    }

    // The revision to q4 is unknown to this gate, so the toolset rebase starts the window.
    std::unordered_map<std::string, std::string> gate{{"q2", "q1"}};
    EXPECT_EQ(*agent_log::find_active_start(fd, text.size(), gate), ends[3]);
    gate.emplace("q4", "q2");
    EXPECT_EQ(*agent_log::find_active_start(fd, text.size(), gate), ends[4]);
    EXPECT_EQ(*agent_log::find_active_start(fd, ends[1], gate), 0u);

    // An empty line stops the backward scan when it reaches it.
    std::string gap = text;
    gap.insert(ends[4], "\n");
    testing::write_whole(path, gap);
    const support::UniqueFd gap_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto scanned = agent_log::find_active_start(gap_fd.get(), gap.size(), {});
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().message(), corrupt("agent event line is empty or oversized"));
}

TEST(AgentLogTest, ReplayAppliesEachEventFromWhereTheFileStands) {
    AgentLogScript s;
    s.append(user_message("q1"));
    s.append(answer(identity::run_response_message_id("r1")));
    s.rebase("queryRevision", {user_message("q2")}, "q1", "q2");
    s.append(user_message("q3"));
    testing::TempFolder folder;
    const auto path = folder / "agent-messages.jsonl";
    const std::string text = s.jsonl();
    testing::write_whole(path, text);
    std::vector<std::uint64_t> starts{0};  // the offset of each line, then the end
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        starts.push_back(at + 1);
    ASSERT_EQ(starts.size(), 5u);

    struct Case {
        std::string name;
        std::size_t from_line;
        std::uint64_t last_sequence;  // the sequence before the first event read
        std::optional<std::uint64_t> length;
        bool primed;  // the registry already holds the first event
        std::vector<std::uint64_t> sequences;
        std::string fault;
    };
    const Case cases[] = {
        {"the whole log", 0, 0, std::nullopt, false, {1, 2, 3, 4}, ""},
        {"from the middle to the end", 2, 2, std::nullopt, false, {3, 4}, ""},
        {"at the end", 4, 4, std::nullopt, false, {}, ""},
        {"a bounded run of lines", 1, 1, starts[3] - starts[1], false, {2, 3}, ""},
        {"a bound inside a line",
         0,
         0,
         starts[1] + 1,
         false,
         {1},
         corrupt("agent active window does not start at an event boundary")},
        {"a bound past the end",
         3,
         3,
         text.size() - starts[3] + 1,
         false,
         {4},
         corrupt("agent active window does not start at an event boundary")},
        {"a sequence that does not follow",
         2,
         0,
         std::nullopt,
         false,
         {},
         corrupt("invalid v2 event envelope at sequence 3")},
        {"an event the registry already has",
         0,
         0,
         std::nullopt,
         true,
         {},
         corrupt("agent event identifier is duplicated")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentIdentityRegistry registry;
        if (c.primed) {
            ASSERT_TRUE(agent_reducer::apply_event(registry, s.events()[0]));
        }
        support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_GE(::lseek(fd.get(), static_cast<off_t>(starts[c.from_line]), SEEK_SET), 0);
        BufferedFile file{std::move(fd)};
        std::uint64_t last_sequence = c.last_sequence;
        std::vector<StoredEvent> events;
        const auto replayed =
            agent_log::replay_events(file, c.length, registry, last_sequence, &events);
        EXPECT_EQ(fault(replayed), c.fault);
        std::vector<std::uint64_t> sequences;
        for (const StoredEvent& event : events) sequences.push_back(event.sequence);
        EXPECT_EQ(sequences, c.sequences);
        if (!c.fault.empty()) continue;
        EXPECT_EQ(last_sequence, c.sequences.empty() ? c.last_sequence : c.sequences.back());
        // Every event read was applied, and none before the start.
        for (std::uint64_t sequence = 1; sequence <= s.events().size(); ++sequence) {
            const bool read =
                std::find(sequences.begin(), sequences.end(), sequence) != sequences.end();
            EXPECT_EQ(registry.event_ids.contains(s.events()[sequence - 1].event_id), read)
                << sequence;
        }
    }
}

}  // namespace
}  // namespace kesto::store
