#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kesto-core/compaction/compaction_runtime.h"
#include "kesto-core/compaction/context_compaction.h"
#include "kesto-core/context/token_estimator.h"
#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-support/sha256.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using models::AgentToolCall;
using models::ContextCheckpointV1;
using nlohmann::json;
using Messages = std::vector<AgentMessage>;
using Ids = std::set<std::string, std::less<>>;
using Kind = CheckpointDraftError::Kind;
namespace cc = context_compaction;

AgentMessage user(std::string id, std::string text) {
    return {AgentMessage::User{std::move(id), std::move(text), {}}};
}
AgentMessage assistant(std::string id, std::string text, std::vector<AgentToolCall> calls = {}) {
    return {AgentMessage::Assistant{std::move(id), std::move(text), std::move(calls)}};
}
AgentMessage tool(std::string call_id, std::string content) {
    return {AgentMessage::Tool{std::move(call_id), std::move(content)}};
}
AgentMessage checkpoint_message(ContextCheckpointV1 checkpoint) {
    return {AgentMessage::ContextCheckpoint{std::move(checkpoint)}};
}
AgentToolCall call(std::string id, std::string name = "workspace_read") {
    return {std::move(id), std::move(name), json{{"path", "src/a.cpp"}}};
}

std::string words(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "token" + std::to_string(i % 97) + " ";
    return text;
}

// 0..4 earlier exchange, 5 the query, assistants at 7, 10, 14 and 20; a large result at 8.
Messages long_run(std::size_t until = 22) {
    Messages m = {
        user("m:a0", "first question"),
        assistant("m:a1", "first answer"),
        user("m:a2", "second question"),
        assistant("m:a3", "second answer"),
        user("m:a4", "an aside"),
        user("m:q", "the query"),
        user("m:u6", "a note"),
        assistant("m:s7", "", {call("c7")}),
        tool("c7", words(3'000)),
        user("m:u9", "more"),
        assistant("m:s10", "", {call("c10")}),
        tool("c10", "{}"),
        user("m:u12", "x"),
        user("m:u13", "y"),
        assistant("m:s14", "", {call("c14")}),
        tool("c14", "{}"),
        user("m:u16", "a"),
        user("m:u17", "b"),
        user("m:u18", "c"),
        user("m:u19", "d"),
        assistant("m:s20", "done"),
        user("m:u21", "thanks"),
    };
    m.resize(until);
    return m;
}

std::uint64_t sized_from(const Messages& m, std::size_t from) {
    return cc::sized_estimate(std::span(m).subspan(from));
}

TEST(CompactionBoundary, CutsBeforeTheQueryWhenItsTailFits) {
    Messages m = long_run();
    m.erase(m.begin() + 8);  // without the large result the tail from the query fits
    const auto plan = cc::plan_compaction_boundary(m, "m:q", "unused", sized_from(m, 5));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->compacted.size(), 5u);
    EXPECT_EQ(plan->kept.front(), m[5]);
    EXPECT_FALSE(plan->active_query);
    EXPECT_EQ(plan->source_map, "m:a0 user\nm:a1 assistant\nm:a2 user\nm:a3 assistant\nm:a4 user");
    EXPECT_EQ(plan->covered_through_message_id, "m:a4");
    EXPECT_EQ(plan->allowed_source_ids, (Ids{"m:a0", "m:a1", "m:a2", "m:a3", "m:a4"}));
    EXPECT_EQ(
        plan->source_digest,
        "sha256:" + support::sha256_hex(models::agent_messages_compact_json(plan->compacted)));
    EXPECT_FALSE(plan->previous_checkpoint);
    // One token less and the tail no longer fits: the assistant turns decide.
    const auto tighter = cc::plan_compaction_boundary(m, "m:q", "", sized_from(m, 5) - 1);
    ASSERT_TRUE(tighter);
    EXPECT_GT(tighter->compacted.size(), 5u);
}

TEST(CompactionBoundary, KeepsTheLastTwoAssistantTurnsWhenTheQueryTailIsTooLarge) {
    const Messages m = long_run();
    ASSERT_GT(sized_from(m, 5), sized_from(m, 14));
    const auto plan = cc::plan_compaction_boundary(m, "m:q", "unused", sized_from(m, 14));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->compacted.size(), 14u);
    EXPECT_EQ(plan->kept.size(), 8u);
    ASSERT_TRUE(plan->active_query);
    EXPECT_EQ(plan->active_query->message_id, "m:q");
    EXPECT_EQ(plan->active_query->exact_content, "the query");
    // Tool messages are never listed.
    EXPECT_EQ(plan->source_map.find("c7"), std::string::npos);
    EXPECT_EQ(plan->covered_through_message_id, "m:u13");
    // A budget the kept messages do not fit: no plan.
    EXPECT_FALSE(cc::plan_compaction_boundary(m, "m:q", "", sized_from(m, 14) - 1));
}

TEST(CompactionBoundary, RefusesWhatCannotBeCutSafely) {
    struct Case {
        const char* name;
        Messages messages;
        std::string query;
        std::uint64_t budget;
    };
    Messages only_tools = {tool("c1", "{}"), tool("c2", "{}"), user("m:q", "q"),
                           assistant("m:a", "a")};
    const Case cases[] = {
        {"one message", {user("m:q", "q")}, "m:q", 1'000'000},
        {"two assistants after the query", long_run(14), "m:q", sized_from(long_run(14), 10)},
        {"query absent", long_run(), "m:missing", 1'000'000},
        {"only tool messages compacted", only_tools, "m:q", 1'000'000},
        {"kept part starts with a tool",
         {user("m:x", "x"), assistant("m:a", "", {call("c")}), tool("c", "{}"), user("m:q", "q")},
         "m:q",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(cc::plan_compaction_boundary(c.messages, c.query, "text", c.budget));
    }
}

TEST(CompactionBoundary, CarriesTheActiveQueryOfTheLeadingCheckpoint) {
    ContextCheckpointV1 previous;
    previous.checkpoint_id = "m:00112233445566778899";
    previous.covered_through_message_id = "m:old";
    previous.active_query = models::CheckpointActiveQuery{"m:q", "the exact query"};
    Messages m = {checkpoint_message(previous)};
    for (int i = 1; i <= 4; ++i) {
        m.push_back(assistant("m:s" + std::to_string(i), "step " + std::to_string(i)));
        m.push_back(user("m:u" + std::to_string(i), "go on"));
    }
    const auto plan = cc::plan_compaction_boundary(m, "m:q", "fallback text", 1'000'000);
    ASSERT_TRUE(plan);
    // Assistants at 1, 3, 5, 7: the cut falls at the second-to-last.
    EXPECT_EQ(plan->compacted.size(), 5u);
    ASSERT_TRUE(plan->active_query);
    EXPECT_EQ(plan->active_query->exact_content, "the exact query");
    ASSERT_TRUE(plan->previous_checkpoint);
    EXPECT_EQ(*plan->previous_checkpoint, previous);
    EXPECT_EQ(plan->source_map.substr(0, plan->source_map.find('\n')),
              "m:00112233445566778899 previousCheckpoint");
}

TEST(CompactionBoundary, RecordsEvidenceReceiptsOfCompactedReads) {
    const json revision = {{"kind", "contentHash"}, {"value", "sha256:r"}};
    const auto read_item = [&](const char* path, const char* content) {
        return json{{"path", path},
                    {"range", {{"startLine", 1}, {"endLine", 2}}},
                    {"revision", revision},
                    {"content", content}};
    };
    const json read_result = {{"ok", true},
                              {"value",
                               {{"items", json::array({read_item("src/a.cpp", "int a;\n"),
                                                       read_item("src/b.cpp", "  \n")})}}}};
    const json delegated = {
        {"ok", true},
        {"value",
         {{"readLocations", json::array({{{"path", "src/c.cpp"},
                                          {"range", {{"startLine", 3}, {"endLine", 9}}},
                                          {"revision", {{"kind", "disk"}, {"value", 7}}}}})}}}};
    Messages m = {
        user("m:q0", "earlier"),
        assistant("m:s1", "", {call("r1"), call("bad"), call("d1", "delegate_investigation")}),
        tool("r1", "stale"),
        tool("r1", read_result.dump()),
        tool("bad", "not json"),
        tool("d1", delegated.dump()),
        user("m:q", "now"),
        assistant("m:s2", "ok"),
    };
    const auto plan = cc::plan_compaction_boundary(m, "m:q", "", 1'000'000);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->evidence_receipts.size(), 2u);
    const auto& read = plan->evidence_receipts[0];
    EXPECT_EQ(read.tool_call_id, "r1");
    EXPECT_EQ(read.tool_name, "workspace_read");
    EXPECT_EQ(read.workspace_relative_path, "src/a.cpp");
    EXPECT_EQ(read.range, R"({"endLine":2,"startLine":1})");
    EXPECT_EQ(read.revision, R"({"kind":"contentHash","value":"sha256:r"})");
    EXPECT_EQ(read.content_digest, "sha256:" + support::sha256_hex("int a;\n"));
    const auto& child = plan->evidence_receipts[1];
    EXPECT_EQ(child.tool_name, "delegate_investigation");
    EXPECT_EQ(child.revision, R"({"kind":"disk","value":7})");
    EXPECT_FALSE(child.content_digest);
}

TEST(CompactionBoundary, PlansOfRandomConversationsKeepTheirInvariants) {
    models::testing::AgentMessageSamples samples(20'240'917);
    int planned = 0;
    for (int round = 0; round < 300; ++round) {
        Messages m;
        const std::size_t n = 2 + samples.below(24);
        for (std::size_t i = 0; i < n; ++i) {
            // Checkpoints only lead, as in the store.
            m.push_back(samples.message(i == 0 ? samples.below(6) : 1 + samples.below(5)));
        }
        std::vector<std::string> queries;
        for (const auto& message : m) {
            if (const auto* u = std::get_if<AgentMessage::User>(&message.value)) {
                queries.push_back(u->message_id);
            }
        }
        if (queries.empty()) continue;
        const std::string q = queries[samples.below(queries.size())];
        const std::uint64_t budget = samples.below(4) == 0 ? 1'000'000 : samples.below(3'000);
        const auto plan = cc::plan_compaction_boundary(m, q, "q", budget);
        if (!plan) continue;
        ++planned;
        Messages joined = plan->compacted;
        joined.insert(joined.end(), plan->kept.begin(), plan->kept.end());
        EXPECT_EQ(joined, m);
        EXPECT_FALSE(std::holds_alternative<AgentMessage::Tool>(plan->kept.front().value));
        EXPECT_LE(cc::sized_estimate(plan->kept), budget);
        static constexpr const char* kKinds[] = {
            "previousCheckpoint", "user", "continuationControl", "assistant", "runtimeNotice"};
        std::vector<std::string> lines;
        for (const auto& message : plan->compacted) {
            if (std::holds_alternative<AgentMessage::Tool>(message.value)) continue;
            lines.push_back(cc::message_identity(message) + " " + kKinds[message.value.index()]);
            EXPECT_TRUE(plan->allowed_source_ids.contains(cc::message_identity(message)));
        }
        std::string map;
        for (const auto& line : lines) map += (map.empty() ? "" : "\n") + line;
        EXPECT_EQ(plan->source_map, map);
        const Messages rebased = cc::rebased_messages(ContextCheckpointV1{}, plan->kept);
        ASSERT_EQ(rebased.size(), plan->kept.size() + 1);
        EXPECT_TRUE(std::holds_alternative<AgentMessage::ContextCheckpoint>(rebased[0].value));
    }
    EXPECT_GT(planned, 10);
}

// A draft that passes, citing "m:1".
json valid_draft() {
    const json item = {{"text", "kept"}, {"sourceMessageIds", {"m:1"}}};
    return {{"objective", item},
            {"userConstraints", json::array({item})},
            {"decisions",
             json::array({{{"text", "d"}, {"status", "active"}, {"sourceMessageIds", {"m:1"}}}})},
            {"rejectedAlternatives",
             json::array({{{"text", "r"}, {"reason", "slow"}, {"sourceMessageIds", {"m:1"}}}})},
            {"completedWork", json::array()},
            {"openQuestions", json::array()},
            {"nextActions", json::array()}};
}

json item(std::string text, std::vector<std::string> ids = {"m:1"}) {
    return {{"text", std::move(text)}, {"sourceMessageIds", std::move(ids)}};
}

json items(std::size_t n) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(item("item " + std::to_string(i)));
    return out;
}

TEST(CheckpointDraft, EachRuleRejectsWithItsCode) {
    using Patch = std::function<void(json&)>;
    struct Case {
        const char* name;
        Patch patch;
        std::optional<Kind> expected;
        Ids allowed = {"m:1", "m:2"};
    };
    const std::vector<Case> cases = {
        {"valid", [](json&) {}, std::nullopt},
        {"invalid UTF-8", [](json& d) { d["objective"]["text"] = "\xff"; }, Kind::InvalidJson},
        {"over 65,536 bytes", [](json& d) { d["objective"]["text"] = std::string(70'000, 'a'); },
         Kind::OversizedDraft},
        {"array", [](json& d) { d = json::array({d}); }, Kind::InvalidType},
        {"extra member", [](json& d) { d["extra"] = 1; }, Kind::UnknownField},
        {"missing member", [](json& d) { d.erase("nextActions"); }, Kind::InvalidType},
        {"wrong type", [](json& d) { d["objective"]["text"] = 5; }, Kind::InvalidType},
        {"empty objective", [](json& d) { d["objective"]["text"] = ""; }, Kind::FieldTooLong},
        {"objective of 2,048 bytes",
         [](json& d) { d["objective"]["text"] = std::string(2'048, 'a'); }, std::nullopt},
        {"objective of 2,049 bytes",
         [](json& d) { d["objective"]["text"] = std::string(2'049, 'a'); }, Kind::FieldTooLong},
        {"nine identifiers",
         [](json& d) { d["objective"]["sourceMessageIds"] = std::vector<std::string>(9, "m:1"); },
         Kind::FieldTooLong},
        {"no identifiers",
         [](json& d) { d["userConstraints"][0]["sourceMessageIds"] = json::array(); },
         Kind::FieldTooLong},
        {"HTTPS://", [](json& d) { d["objective"]["text"] = "see HTTPS://x"; },
         Kind::ForbiddenContent},
        {"/users/ is not a marker", [](json& d) { d["objective"]["text"] = "/users/x"; },
         std::nullopt},
        {"/home/", [](json& d) { d["objective"]["text"] = "a/home/b"; }, Kind::ForbiddenContent},
        {"sk- inside a word", [](json& d) { d["objective"]["text"] = "a task-list"; },
         Kind::ForbiddenContent},
        {"Bearer", [](json& d) { d["objective"]["text"] = "Bearer abc"; }, Kind::ForbiddenContent},
        {"unknown identifier", [](json& d) { d["objective"]["sourceMessageIds"] = {"m:9"}; },
         Kind::UnknownSourceMessageId},
        {"empty allowed set", [](json&) {}, Kind::UnknownSourceMessageId, Ids{}},
        {"33 constraints", [](json& d) { d["userConstraints"] = items(33); }, Kind::OversizedDraft},
        {"constraints before open questions",
         [](json& d) {
             d["userConstraints"] = json::array({item("x", {"m:9"})});
             d["openQuestions"] = items(17);
         },
         Kind::UnknownSourceMessageId},
        {"17 open questions", [](json& d) { d["openQuestions"] = items(17); },
         Kind::OversizedDraft},
        {"33 completed", [](json& d) { d["completedWork"] = items(33); }, Kind::OversizedDraft},
        {"32 completed", [](json& d) { d["completedWork"] = items(32); }, std::nullopt},
        {"17 next actions", [](json& d) { d["nextActions"] = items(17); }, Kind::OversizedDraft},
        {"33 decisions",
         [](json& d) {
             for (int i = 0; i < 32; ++i) d["decisions"].push_back(d["decisions"][0]);
         },
         Kind::OversizedDraft},
        {"17 alternatives",
         [](json& d) {
             for (int i = 0; i < 16; ++i) {
                 d["rejectedAlternatives"].push_back(d["rejectedAlternatives"][0]);
             }
         },
         Kind::OversizedDraft},
        {"status Active", [](json& d) { d["decisions"][0]["status"] = "Active"; },
         Kind::InvalidType},
        {"decision text too long",
         [](json& d) { d["decisions"][0]["text"] = std::string(1'025, 'a'); }, Kind::FieldTooLong},
        {"empty reason", [](json& d) { d["rejectedAlternatives"][0]["reason"] = ""; },
         Kind::FieldTooLong},
        {"reason of 513 bytes",
         [](json& d) { d["rejectedAlternatives"][0]["reason"] = std::string(513, 'a'); },
         Kind::FieldTooLong},
        {"reason with a key",
         [](json& d) { d["rejectedAlternatives"][0]["reason"] = "uses X-API-Key"; },
         Kind::ForbiddenContent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json draft = valid_draft();
        c.patch(draft);
        const auto result = cc::parse_checkpoint_submission(draft, c.allowed);
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code(), CheckpointDraftError{*c.expected}.code());
        } else {
            ASSERT_TRUE(result) << result.error().code();
        }
    }
}

TEST(CheckpointDraft, ItemListsAreCheckedMergedAndBounded) {
    const Ids known = {"m:1"};
    const auto source_item = [](std::string text, std::vector<std::string> ids = {"m:1"}) {
        return models::CheckpointSourceItem{std::move(text), std::move(ids)};
    };
    std::vector<models::CheckpointSourceItem> list(32, source_item("x"));
    EXPECT_FALSE(cc::classify_draft_item(list, 32, known));
    list.push_back(source_item(""));
    EXPECT_EQ(cc::classify_draft_item(list, 32, known)->kind, Kind::OversizedDraft);
    struct Case {
        std::vector<models::CheckpointSourceItem> items;
        Kind expected;
    };
    const Case cases[] = {
        {{source_item(std::string(1'025, 'a'))}, Kind::FieldTooLong},
        {{source_item("a", std::vector<std::string>(9, "m:1"))}, Kind::FieldTooLong},
        {{source_item("in /Users/me", {"m:9"})}, Kind::ForbiddenContent},
        {{source_item("a", {"m:9"}), source_item(std::string(1'025, 'a'))},
         Kind::UnknownSourceMessageId},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cc::classify_draft_item(c.items, 16, known)->kind, c.expected);
    EXPECT_FALSE(cc::classify_draft_item(
        {source_item(std::string(1'024, 'a'), std::vector<std::string>(8, "m:1"))}, 16, known));
    EXPECT_EQ(cc::classify_draft_item({source_item("a")}, 16, {})->kind,
              Kind::UnknownSourceMessageId);

    const auto a = source_item("A");
    const auto b = source_item("B");
    const auto c = source_item("C");
    const auto b_other = source_item("B", {"m:2"});
    EXPECT_EQ(cc::append_checkpoint_items<models::CheckpointSourceItem>({a, b}, {b, c, c, b_other}),
              (std::vector{a, b, c, b_other}));

    std::vector<std::string> notes;
    for (int i = 0; i < 20; ++i) cc::push_bounded(notes, std::to_string(i));
    ASSERT_EQ(notes.size(), 16u);
    EXPECT_EQ(notes.front(), "4");
    EXPECT_EQ(notes.back(), "19");
}

cc::CompactionPlan plan_with(std::optional<ContextCheckpointV1> previous = std::nullopt) {
    cc::CompactionPlan plan;
    plan.source_digest = "sha256:" + std::string(64, '0');
    plan.covered_through_message_id = "m:1";
    plan.allowed_source_ids = {"m:1"};
    plan.source_map = "m:1 user";
    plan.previous_checkpoint = std::move(previous);
    return plan;
}

SemanticCheckpointDraftV1 draft_of(const json& value) {
    auto draft = cc::parse_checkpoint_submission(value, {"m:1", "m:2"});
    EXPECT_TRUE(draft);
    return *draft;
}

constexpr std::uint64_t kRoomy = 1'000'000;
const std::string kIdentity = std::string("p\0m\0ProviderDefault", 19);

TEST(CheckpointAssembly, IdentifiersAreDeterministic) {
    const auto plan = plan_with();
    const auto draft = draft_of(valid_draft());
    const auto first = cc::assemble_checkpoint(plan, draft, "s1", kIdentity, kRoomy);
    const auto again = cc::assemble_checkpoint(plan, draft, "s1", kIdentity, kRoomy);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->checkpoint_id, again->checkpoint_id);
    EXPECT_EQ(first->checkpoint_id.size(), 22u);
    EXPECT_EQ(first->checkpoint_id.substr(0, 2), "m:");
    const std::string bytes = std::string("kesto/context-checkpoint/v1\0s1\0", 31) +
                              plan.source_digest + '\0' + kIdentity + '\0' + "101" + '\0' +
                              "o200k-base-continuation-v6" + '\0';
    EXPECT_EQ(first->checkpoint_id, "m:" + support::sha256_hex(bytes).substr(0, 20));
    const auto thinking =
        cc::assemble_checkpoint(plan, draft, "s1", std::string("p\0m\0Enabled", 11), kRoomy);
    EXPECT_NE(thinking->checkpoint_id, first->checkpoint_id);
    EXPECT_FALSE(first->semantic_fallback);
    EXPECT_EQ(first->prompt_revision, "101");
    EXPECT_EQ(first->estimator_revision, "o200k-base-continuation-v6");
    const auto fallback =
        cc::deterministic_checkpoint(plan, "s1", std::string("p\0m", 3), "x", kRoomy);
    const auto fallback_again =
        cc::deterministic_checkpoint(plan, "s1", std::string("p\0m", 3), "other", kRoomy);
    EXPECT_EQ(fallback->checkpoint_id, fallback_again->checkpoint_id);
}

TEST(CheckpointAssembly, MergesWhatThePreviousCheckpointKnew) {
    ContextCheckpointV1 previous;
    previous.decisions.push_back({"d", "active", {"m:1"}});
    for (int i = 0; i < 30; ++i) {
        previous.completed_work.push_back({"done " + std::to_string(i), {"m:0"}});
    }
    previous.open_questions.push_back({"open?", {"m:0"}});
    previous.loss_notes = {"older"};
    json value = valid_draft();
    value["decisions"].push_back(
        {{"text", "d"}, {"status", "resolved"}, {"sourceMessageIds", {"m:1"}}});
    for (int i = 0; i < 5; ++i) value["completedWork"].push_back(item("new " + std::to_string(i)));
    const auto checkpoint =
        cc::assemble_checkpoint(plan_with(previous), draft_of(value), "s", kIdentity, kRoomy);
    ASSERT_TRUE(checkpoint);
    // The equal decision adds nothing; the one differing in status is a second decision.
    ASSERT_EQ(checkpoint->decisions.size(), 2u);
    EXPECT_EQ(checkpoint->decisions[1].status, "resolved");
    ASSERT_EQ(checkpoint->completed_work.size(), 32u);
    EXPECT_EQ(checkpoint->completed_work.front().text, "done 3");
    EXPECT_EQ(checkpoint->completed_work.back().text, "new 4");
    EXPECT_EQ(checkpoint->loss_notes,
              (std::vector<std::string>{"older", "completedWork omitted 3"}));
    // An empty list closes the earlier open questions.
    EXPECT_TRUE(checkpoint->open_questions.empty());
}

TEST(CheckpointAssembly, MergedTotalsOverTheirBoundsAreOversized) {
    ContextCheckpointV1 previous;
    for (int i = 0; i < 20; ++i) {
        previous.user_constraints.push_back({"c" + std::to_string(i), {"m:0"}});
    }
    json value = valid_draft();
    value["userConstraints"] = items(13);
    const auto result =
        cc::assemble_checkpoint(plan_with(previous), draft_of(value), "s", kIdentity, kRoomy);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "oversizedCheckpoint");
    value["userConstraints"] = items(12);
    EXPECT_TRUE(
        cc::assemble_checkpoint(plan_with(previous), draft_of(value), "s", kIdentity, kRoomy));
}

TEST(CheckpointAssembly, TheFallbackCarriesThePreviousContentAndNotesWhy) {
    const auto plain = cc::deterministic_checkpoint(plan_with(), "s", "p", "", kRoomy);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->objective);
    EXPECT_TRUE(plain->user_constraints.empty() && plain->decisions.empty());
    EXPECT_TRUE(plain->semantic_fallback);

    ContextCheckpointV1 previous;
    previous.objective = models::CheckpointSourceItem{"goal", {"m:0"}};
    previous.next_actions.push_back({"next", {"m:0"}});
    for (int i = 0; i < 16; ++i) previous.loss_notes.push_back("note " + std::to_string(i));
    for (int i = 0; i < 128; ++i) {
        previous.evidence_receipts.push_back(
            {"c" + std::to_string(i), "workspace_read", {}, {}, {}, {}});
    }
    auto plan = plan_with(previous);
    plan.evidence_receipts.push_back({"c0", "workspace_read", {}, {}, {}, {}});  // already held
    plan.evidence_receipts.push_back({"new", "workspace_read", {}, {}, {}, {}});
    const auto fallback = cc::deterministic_checkpoint(plan, "s", "p", "semanticFallback", kRoomy);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->objective, previous.objective);
    EXPECT_EQ(fallback->next_actions, previous.next_actions);
    ASSERT_EQ(fallback->loss_notes.size(), 16u);
    EXPECT_EQ(fallback->loss_notes[0], "note 2");
    EXPECT_EQ(fallback->loss_notes[14], "semantic fallback: semanticFallback");
    EXPECT_EQ(fallback->loss_notes[15], "evidenceReceipts omitted 1");
    ASSERT_EQ(fallback->evidence_receipts.size(), 128u);
    EXPECT_EQ(fallback->evidence_receipts.front().tool_call_id, "c1");
    EXPECT_EQ(fallback->evidence_receipts.back().tool_call_id, "new");
}

TEST(CheckpointAssembly, TheTokenBoundIsInclusive) {
    const auto plan = plan_with();
    const auto draft = draft_of(valid_draft());
    const auto unbounded = cc::assemble_checkpoint(plan, draft, "s", kIdentity, kRoomy);
    ASSERT_TRUE(unbounded);
    const std::uint64_t tokens =
        token_estimator::O200kEstimator::count(unbounded->render_for_model());
    const std::uint64_t limit = (tokens * 11'200 + 9'999) / 10'000;
    EXPECT_TRUE(cc::assemble_checkpoint(plan, draft, "s", kIdentity, limit));
    const auto over = cc::assemble_checkpoint(plan, draft, "s", kIdentity, limit - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "oversizedCheckpoint");
    // Resolved decisions are not bounded by count, but the serialised checkpoint is.
    ContextCheckpointV1 previous;
    previous.decisions.assign(70, {std::string(1'000, 'd'), "resolved", {"m:0"}});
    const auto oversized =
        cc::assemble_checkpoint(plan_with(previous), draft, "s", kIdentity, kRoomy * 100);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().code(), "oversizedCheckpoint");
}

TEST(CheckpointTurn, InstructionsAnnounceTheRoomLeft) {
    const std::string fresh = cc::checkpoint_control_message(plan_with());
    EXPECT_EQ(fresh.rfind("[Kesto runtime: checkpoint]", 0), 0u);
    EXPECT_NE(fresh.find("userConstraints=32, decisions=32, rejectedAlternatives=16, "
                         "completedWork=32, openQuestions=16, nextActions=16"),
              std::string::npos);
    EXPECT_NE(fresh.find("submit_context_checkpoint exactly once"), std::string::npos);
    EXPECT_TRUE(fresh.ends_with("\nm:1 user")) << fresh;

    ContextCheckpointV1 previous;
    previous.decisions.assign(40, {"d", "resolved", {"m:0"}});
    previous.user_constraints.assign(5, {"c", {"m:0"}});
    previous.rejected_alternatives.assign(3, {"r", "why", {"m:0"}});
    const std::string carried = cc::checkpoint_control_message(plan_with(previous));
    EXPECT_NE(carried.find("userConstraints=27, decisions=0, rejectedAlternatives=13,"),
              std::string::npos);

    const std::string repair = cc::checkpoint_repair_message({Kind::WrongTool});
    EXPECT_EQ(repair.rfind("[Kesto runtime: checkpoint-repair]", 0), 0u);
    EXPECT_NE(repair.find("failed with code wrongTool"), std::string::npos);
}

TEST(CheckpointTurn, RepairTranscriptAnswersEveryRejectedCall) {
    Messages only_instruction;
    compaction::append_checkpoint_repair_transcript(only_instruction, " \n", {},
                                                    {Kind::MissingSubmission});
    ASSERT_EQ(only_instruction.size(), 1u);
    const auto& instruction = std::get<AgentMessage::User>(only_instruction[0].value);
    EXPECT_EQ(instruction.content, cc::checkpoint_repair_message({Kind::MissingSubmission}));

    Messages two_calls;
    compaction::append_checkpoint_repair_transcript(
        two_calls, "",
        {call("a", "submit_context_checkpoint"), call("b", "submit_context_checkpoint")},
        {Kind::MultipleSubmissions});
    ASSERT_EQ(two_calls.size(), 4u);
    const auto& answer = std::get<AgentMessage::Assistant>(two_calls[0].value);
    EXPECT_EQ(answer.tool_calls.size(), 2u);
    const std::string expected =
        R"({"error":{"code":"multipleSubmissions","message":"checkpoint validation failed"},"ok":false})";
    EXPECT_EQ(std::get<AgentMessage::Tool>(two_calls[1].value).call_id, "a");
    EXPECT_EQ(std::get<AgentMessage::Tool>(two_calls[1].value).content, expected);
    EXPECT_EQ(std::get<AgentMessage::Tool>(two_calls[2].value).content, expected);
    const auto& user_id = std::get<AgentMessage::User>(two_calls[3].value).message_id;
    EXPECT_NE(answer.message_id, user_id);

    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = compaction::transient_checkpoint_message_id();
        ASSERT_EQ(id.size(), 22u);
        EXPECT_EQ(id.substr(0, 2), "i:");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kesto::core
