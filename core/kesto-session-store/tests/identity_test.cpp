#include "kesto-session-store/identity.h"
#include "kesto-session-store/agent_reducer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kesto-protocol/record_reading.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::read::from_json_text;
using protocol::read::kUnitValueDialect;
using test_support::text_fault;
using test_support::utc;

std::string direct(const QueryCommitIdentity& identity) {
    std::string out;
    identity.to_json(out);
    return out;
}
std::string direct(const ContinuationCommitIdentity& identity) {
    std::string out;
    identity.to_json(out);
    return out;
}

QueryCommitIdentity query(std::string run = "r1", std::string text = "Why?") {
    QueryCommitIdentity identity;
    identity.run_id = std::move(run);
    identity.text = std::move(text);
    identity.response_language = "en";
    return identity;
}

ContinuationCommitIdentity continuation() {
    ContinuationCommitIdentity identity;
    identity.run_id = "r2";
    identity.interrupted_run_id = "r1";
    identity.source_query_message_id = "q1";
    identity.context = {nlohmann::json{{"kind", "file"}}};
    identity.response_language = "en";
    identity.workspace_write_enabled = true;
    return identity;
}

WorkspaceMutationReceipt receipt() {
    WorkspaceMutationReceipt receipt;
    receipt.preparation.mutation_id = "mu1";
    receipt.preparation.run_id = "r2";
    receipt.preparation.run_input_id = "c1";
    receipt.preparation.tool_call_id = "call_1";
    receipt.preparation.operation = WorkspaceMutationOperation::Create;
    receipt.preparation.path = "a.txt";
    receipt.preparation.after_revision = "sha256:" + std::string(64, 'a');
    receipt.preparation.after_byte_size = 3;
    receipt.committed_at = utc("2025-01-02T03:04:05Z");
    return receipt;
}

TEST(RunInputIdentity, QueryIdentityWritesEveryKey) {
    EXPECT_EQ(direct(query()),
              R"({"runId":"r1","text":"Why?","context":[],"images":[],"revisionTarget":null,)"
              R"("responseLanguage":"en","workspaceWriteEnabled":false,"inherited":false})");
    QueryCommitIdentity revised = query();
    revised.revision_target = "q0";
    EXPECT_NE(direct(revised).find(R"("revisionTarget":"q0")"), std::string::npos);
}

TEST(RunInputIdentity, ContinuationLeavesOutAnEmptyReceiptList) {
    ContinuationCommitIdentity identity = continuation();
    EXPECT_EQ(direct(identity),
              R"({"runId":"r2","interruptedRunId":"r1","sourceQueryMessageId":"q1",)"
              R"("context":[{"kind":"file"}],"responseLanguage":"en",)"
              R"("workspaceWriteEnabled":true,"inherited":false})");
    EXPECT_EQ(identity.to_value().dump(),
              R"({"context":[{"kind":"file"}],"inherited":false,"interruptedRunId":"r1",)"
              R"("responseLanguage":"en","runId":"r2","sourceQueryMessageId":"q1",)"
              R"("workspaceWriteEnabled":true})");

    identity.workspace_mutations = {receipt()};
    const nlohmann::json value = identity.to_value();
    EXPECT_EQ(value.size(), 8u);
    std::string receipt_text;
    receipt().to_json(receipt_text);
    EXPECT_NE(
        direct(identity).find(R"(,"inherited":false,"workspaceMutations":[)" + receipt_text + "]}"),
        std::string::npos);
}

TEST(RunInputIdentity, TaggedIdentityWritesKindFirst) {
    std::string out;
    write_run_input_identity(QueryRunInput{query()}, out);
    EXPECT_EQ(out, R"({"kind":"query","identity":)" + direct(query()) + "}");
    auto read = from_json_text<RunInputCommitIdentity>(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, RunInputCommitIdentity(QueryRunInput{query()}));
}

TEST(RunInputIdentity, ReadersDefaultAndRefuseAsDeclared) {
    const std::string q = R"("runId":"r1","text":"t","context":[],"images":[],)"
                          R"("responseLanguage":"en","workspaceWriteEnabled":false)";
    auto plain = from_json_text<QueryCommitIdentity>("{" + q + "}");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->inherited);
    EXPECT_FALSE(plain->revision_target);
    EXPECT_EQ(from_json_text<QueryCommitIdentity>("{" + q + R"(,"revisionTarget":null})").value(),
              *plain);
    EXPECT_TRUE(from_json_text<QueryCommitIdentity>("{" + q + R"(,"inherited":true})")->inherited);

    const std::string c = R"("runId":"r2","interruptedRunId":"r1","sourceQueryMessageId":"q1",)"
                          R"("context":[],"responseLanguage":"en","workspaceWriteEnabled":true)";
    auto bare = from_json_text<ContinuationCommitIdentity>("{" + c + "}");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->workspace_mutations.empty());

    struct Case {
        std::string text;
        std::string fault;
    };
    const std::vector<Case> identity_cases = {
        {R"({"kind":"query"})", "missing field `identity`"},
        {R"({"type":"query","identity":{}})", "missing field `kind`"},
        {R"({"kind":"Query","identity":{}})",
         "unknown variant `Query`, expected `query` or `continuation`"},
        {R"({"kind":"query","kind":"query"})", "duplicate field `kind`"},
        {R"({"kind":"query","text":"x","identity":{}})",
         "unknown field `text`, expected `identity`"},
        {R"(["continuation"])",
         "invalid length 0, expected struct variant RunInputCommitIdentity::Continuation with 1 "
         "element"},
        {R"({"kind":"continuation","identity":{)" + c + R"(,"workspaceMutations":null}})",
         "invalid type: unit value, expected a sequence"},
        {R"({"kind":"query","identity":{"runId":"r1","note":1}})",
         "unknown field `note`, expected one of `runId`, `text`, `context`, `images`, "
         "`revisionTarget`, `responseLanguage`, `workspaceWriteEnabled`, `inherited`"},
        {R"({"kind":"query","identity":{"context":[]}})", "missing field `runId`"},
        {R"({"kind":"query","identity":["r1","t",[],[]]})",
         "invalid length 4, expected struct QueryCommitIdentity with 8 elements"},
    };
    for (const auto& k : identity_cases) {
        EXPECT_EQ(text_fault<RunInputCommitIdentity>(k.text, kUnitValueDialect), k.fault) << k.text;
    }

    // Positional forms: a query may leave out `inherited`, a continuation its last two values.
    auto query_array = from_json_text<QueryCommitIdentity>(R"(["r1","t",[],[],null,"en",true])");
    ASSERT_TRUE(query_array);
    EXPECT_TRUE(query_array->workspace_write_enabled);
    auto six = from_json_text<ContinuationCommitIdentity>(R"(["r2","r1","q1",[],"en",true])");
    ASSERT_TRUE(six);
    EXPECT_FALSE(six->inherited);
    EXPECT_EQ(text_fault<ContinuationCommitIdentity>(R"(["r2","r1","q1",[],"en"])"),
              "invalid length 5, expected struct ContinuationCommitIdentity with 8 elements");
}

TEST(RunInputIdentity, RandomIdentitiesReadBackAsWritten) {
    test_support::RecordGenerator random(11);
    for (int round = 0; round < 200; ++round) {
        QueryCommitIdentity q;
        q.run_id = random.text();
        q.text = random.text();
        for (auto n = random.below(3); n > 0; --n) q.context.push_back(random.json_value());
        for (auto n = random.below(3); n > 0; --n) q.images.push_back(random.image());
        q.revision_target = random.maybe_text();
        q.response_language = random.text();
        q.workspace_write_enabled = random.chance();
        q.inherited = random.chance();
        EXPECT_EQ(from_json_text<QueryCommitIdentity>(direct(q)).value(), q);
        EXPECT_EQ(protocol::read::from_json_value<QueryCommitIdentity>(q.to_value()).value(), q);

        ContinuationCommitIdentity c;
        c.run_id = random.text();
        c.interrupted_run_id = random.text();
        c.source_query_message_id = random.text();
        for (auto n = random.below(3); n > 0; --n) c.context.push_back(random.json_value());
        c.response_language = random.text();
        c.workspace_write_enabled = random.chance();
        c.inherited = random.chance();
        for (auto n = random.below(3); n > 0; --n)
            c.workspace_mutations.push_back(random.receipt());
        EXPECT_EQ(from_json_text<ContinuationCommitIdentity>(direct(c)).value(), c);
        std::string tagged;
        write_run_input_identity(ContinuationRunInput{c}, tagged);
        EXPECT_EQ(from_json_text<RunInputCommitIdentity>(tagged).value(),
                  RunInputCommitIdentity(ContinuationRunInput{c}));
    }
}

TEST(DurableIdentity, IdentifierForms) {
    EXPECT_TRUE(is_durable_identifier("session-1.a_b"));
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a b"}) {
        EXPECT_EQ(is_durable_identifier(bad).error().message(), "invalid session store identifier")
            << bad;
    }
    EXPECT_TRUE(is_derived_message_identifier("m:0123456789abcdef0123"));
    for (const char* no :
         {"m:0123456789ABCDEF0123", "m:0123456789abcdef012", "abc", "x:0123456789abcdef0123"}) {
        EXPECT_FALSE(is_derived_message_identifier(no)) << no;
    }
    for (const char* terminal :
         {"completed", "failed", "cancelled", "interrupted", "budgetExhausted"}) {
        EXPECT_TRUE(validate_run_terminal(terminal)) << terminal;
    }
    for (const char* terminal : {"Completed", "budget_exhausted", ""}) {
        EXPECT_EQ(validate_run_terminal(terminal).error().message(),
                  "session event log is corrupt: run terminal is invalid");
    }
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_event_identifier();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(DurableIdentity, DerivedIdentifiersAndDigests) {
    const std::string a = identity::run_response_message_id("run-1");
    EXPECT_EQ(a, identity::run_response_message_id("run-1"));
    EXPECT_NE(a, identity::run_response_message_id("run-2"));
    EXPECT_TRUE(is_derived_message_identifier(a));
    // SHA-256 of "kesto/core-message/v1" 0 "final-answer" 0 "run-1" 0 and eight more zero bytes.
    EXPECT_EQ(a, "m:a2530fc3712cc35dc945");

    EXPECT_EQ(identity::hex_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(superseded_message_id_digest({}),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    StoredMessage m1, m2;
    m1.id = "a";
    m2.id = "bc";
    EXPECT_EQ(superseded_message_id_digest({m1, m2}),
              "sha256:" + identity::hex_digest(std::string("a\0bc\0", 5)));

    const nlohmann::json payload = {{"reason", "queryRevision"},
                                    {"sourceThroughSequence", 4},
                                    {"messages", nlohmann::json::array()}};
    EXPECT_EQ(query_rebase_digest(payload).value(),
              support::sha256(R"({"messages":[],"reason":"queryRevision"})"));
    EXPECT_EQ(query_rebase_digest(nlohmann::json::array()).error().message(),
              "session event log is corrupt: query revision rebase payload is not an object");

    StoredMessage answer;
    answer.id = a;
    answer.role = "assistant";
    answer.created_at = utc("2025-01-02T03:04:05Z");
    StoredMessage later = answer;
    later.created_at = utc("2026-01-02T03:04:05Z");
    nlohmann::json assistant = answer.to_value();
    assistant.erase("createdAt");
    const nlohmann::json commit = {
        {"assistant", assistant}, {"runId", "run-1"}, {"terminal", "completed"}};
    EXPECT_EQ(answer_commit_digest(answer, "run-1", "completed").value(),
              support::sha256(commit.dump()));
    EXPECT_EQ(answer_commit_digest(later, "run-1", "completed").value(),
              answer_commit_digest(answer, "run-1", "completed").value());
    EXPECT_NE(answer_commit_digest(answer, "run-1", "failed").value(),
              answer_commit_digest(answer, "run-1", "completed").value());
}

TEST(DurableIdentity, AgentMessageKeysAndListDigests) {
    using M = models::AgentMessage;
    M::ContextCheckpoint checkpoint;
    checkpoint.checkpoint.checkpoint_id = "cp1";
    const std::vector<std::pair<M, std::string>> cases = {
        {M{checkpoint}, "cp1"},
        {M{M::User{"u1", "hi", {}}}, "u1"},
        {M{M::ContinuationControl{"c1", "r1", "q1", "text"}}, "c1"},
        {M{M::Assistant{"a1", "answer", {}}}, "a1"},
        {M{M::RuntimeNotice{"n1", "stopped", {}}}, "n1"},
        {M{M::Tool{"call_1", "out"}}, "tool:call_1"},
    };
    std::vector<M> messages;
    for (const auto& [message, key] : cases) {
        EXPECT_EQ(agent_message_identity_key(message), key);
        messages.push_back(message);
    }

    EXPECT_EQ(identity::sha256_text({}), "sha256:" + identity::hex_digest("[]"));
    const std::vector<M> two = {messages[1], messages[5]};
    const std::string text = "[" + two[0].to_compact_json() + "," + two[1].to_compact_json() + "]";
    EXPECT_EQ(identity::sha256_text(two), "sha256:" + identity::hex_digest(text));
    EXPECT_EQ(identity::sha256_bytes(two), support::sha256(text));
}

TEST(DurableIdentity, RebaseSourcesAnswerTheirHistoryCommit) {
    using M = models::AgentMessage;
    AgentContextRebasedPayload ungated;
    ungated.reason = "contextCompaction";
    EXPECT_TRUE(agent_reducer::contains_message_id(ungated, {}));

    AgentContextRebasedPayload gated;
    gated.reason = "queryRevision";
    gated.history_commit_message_id = "q2";
    gated.source_message_id = "q1";
    gated.messages = {M{M::Assistant{"a0", "earlier", {}}}, M{M::User{"q2", "again?", {}}}};
    const std::unordered_map<std::string, std::string> sources = {{"q2", "q1"}};
    EXPECT_TRUE(agent_reducer::contains_message_id(gated, sources));

    struct Case {
        const char* label;
        void (*change)(AgentContextRebasedPayload&);
    };
    const std::vector<Case> refused = {
        {"unknown commit",
         [](AgentContextRebasedPayload& p) { p.history_commit_message_id = "q9"; }},
        {"no source", [](AgentContextRebasedPayload& p) { p.source_message_id.reset(); }},
        {"other source", [](AgentContextRebasedPayload& p) { p.source_message_id = "q0"; }},
        {"no messages", [](AgentContextRebasedPayload& p) { p.messages.clear(); }},
        {"ends in an answer",
         [](AgentContextRebasedPayload& p) { std::swap(p.messages[0], p.messages[1]); }},
        {"ends in another user message",
         [](AgentContextRebasedPayload& p) {
             p.messages[1] = M{M::User{"q3", "x", {}}};
         }},
    };
    for (const auto& c : refused) {
        AgentContextRebasedPayload payload = gated;
        c.change(payload);
        EXPECT_FALSE(agent_reducer::contains_message_id(payload, sources)) << c.label;
    }
}

TEST(DurableIdentity, ContinuationIdentityCheck) {
    EXPECT_TRUE(continuation().validate());
    struct Case {
        void (*change)(ContinuationCommitIdentity&);
        std::string text;
    };
    const std::string invalid =
        "session event log is corrupt: continuation commit identity is "
        "invalid";
    const std::vector<Case> cases = {
        {[](ContinuationCommitIdentity& c) { c.run_id = std::string(101, 'r'); },
         "invalid session store identifier"},
        {[](ContinuationCommitIdentity& c) { c.interrupted_run_id = ".."; },
         "invalid session store identifier"},
        {[](ContinuationCommitIdentity& c) {
             c.source_query_message_id = "m:0123456789abcdef0123";
         },
         "invalid session store identifier"},
        {[](ContinuationCommitIdentity& c) { c.run_id = c.interrupted_run_id; }, invalid},
        {[](ContinuationCommitIdentity& c) { c.response_language = " \t"; }, invalid},
        {[](ContinuationCommitIdentity& c) { c.workspace_mutations = {receipt()}; }, invalid},
    };
    for (const auto& k : cases) {
        ContinuationCommitIdentity identity = continuation();
        k.change(identity);
        EXPECT_EQ(identity.validate().error().message(), k.text) << direct(identity);
    }
}

const std::string kQueryOwned =
    "session event log is corrupt: query message identifier is owned by another durable "
    "submission";
const std::string kRunOwned =
    "session event log is corrupt: run identifier is owned by another durable submission";

TEST(Ownership, RepeatedQueriesPassAndOthersAreRefused) {
    WorkspaceIdentityIndex index;
    ASSERT_TRUE(identity::check_run_input_ownership(index, "s1", "q1", query()));
    ASSERT_TRUE(identity::check_run_input_ownership(index, "s1", "q1", query()));
    EXPECT_EQ(index.query_messages.size(), 1u);
    EXPECT_EQ(index.runs.size(), 1u);

    EXPECT_EQ(identity::check_run_input_ownership(index, "s1", "q1", query("r1", "Other?"))
                  .error()
                  .message(),
              kQueryOwned);
    EXPECT_EQ(identity::check_run_input_ownership(index, "s2", "q1", query()).error().message(),
              kQueryOwned);
    QueryCommitIdentity context_kind = query();
    context_kind.context = {1};
    ASSERT_TRUE(identity::check_run_input_ownership(index, "s1", "q9", query("r9")));
    EXPECT_EQ(
        identity::check_run_input_ownership(index, "s1", "q1", context_kind).error().message(),
        kQueryOwned);
    EXPECT_EQ(identity::check_run_input_ownership(index, "s1", "q2", query()).error().message(),
              kRunOwned);
}

TEST(Ownership, ARefusedSubmissionLeavesNothingSoACorrectedRetryPasses) {
    WorkspaceIdentityIndex index;
    ASSERT_TRUE(identity::check_run_input_ownership(index, "s1", "q1", query("r1")));
    // q2 reuses the run of q1: refused, and q2 must not stay recorded.
    EXPECT_EQ(identity::check_run_input_ownership(index, "s1", "q2", query("r1", "New?"))
                  .error()
                  .message(),
              kRunOwned);
    EXPECT_EQ(index.query_messages.count("q2"), 0u);
    // The client retries q2 with a fresh run and a corrected text.
    ASSERT_TRUE(identity::check_run_input_ownership(index, "s1", "q2", query("r2", "Newer?")));
    EXPECT_EQ(index.query_messages.at("q2").identity.text, "Newer?");
    EXPECT_EQ(index.runs.at("r2").input_id, "q2");

    // The same for continuations.
    ContinuationCommitIdentity c = continuation();
    c.run_id = "r1";
    EXPECT_EQ(identity::check_continuation_ownership(index, "s1", "c1", c).error().message(),
              kRunOwned);
    EXPECT_EQ(index.continuation_controls.count("c1"), 0u);
    c.run_id = "r3";
    ASSERT_TRUE(identity::check_continuation_ownership(index, "s1", "c1", c));
}

TEST(Ownership, ContinuationsIgnoreInheritedAndReceipts) {
    WorkspaceIdentityIndex index;
    ContinuationCommitIdentity c = continuation();
    ASSERT_TRUE(identity::check_continuation_ownership(index, "s1", "c1", c));
    c.inherited = true;
    c.workspace_mutations = {receipt()};
    EXPECT_TRUE(identity::check_continuation_ownership(index, "s1", "c1", c));
    c.workspace_write_enabled = false;
    EXPECT_EQ(identity::check_continuation_ownership(index, "s1", "c1", c).error().message(),
              "session event log is corrupt: continuation control identifier is owned by another "
              "durable submission");
    EXPECT_EQ(
        identity::check_continuation_ownership(index, "s1", "c2", continuation()).error().message(),
        kRunOwned);
}

TEST(Ownership, JsonValuesCompareByKindAndStructure) {
    struct Case {
        nlohmann::json a;
        nlohmann::json b;
        bool same;
    };
    const std::vector<Case> cases = {
        {1, 1u, true},
        {1, 1.0, false},
        {nlohmann::json::parse(R"({"a":[1,{"b":null}]})"),
         nlohmann::json::parse(R"({"a":[1,{"b":null}]})"), true},
        {nlohmann::json::parse(R"({"a":[1]})"), nlohmann::json::parse(R"({"a":[1,2]})"), false},
        {nlohmann::json::parse(R"({"a":1})"), nlohmann::json::parse(R"({"b":1})"), false},
        {"1", 1, false},
        {nullptr, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_json_value(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace kesto::store
