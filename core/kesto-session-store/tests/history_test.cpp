#include "kesto-session-store/history.h"

#include <functional>

#include <gtest/gtest.h>

#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::test_support::expect_faults;
using protocol::test_support::read_ok;
using test_support::utc;
using test_support::value;

const char* const kMessage =
    R"({"id":"q","role":"user","text":"t","createdAt":"2024-01-01T00:00:00Z","state":"complete"})";

std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(HistoryPayloadTest, WrittenKeys) {
    QueryCommittedPayload committed;
    committed.run_id = "r";
    committed.response_language = "en";
    committed.message = read_ok<StoredMessage>(kMessage);
    EXPECT_EQ(keys_of(value(committed)),
              (std::vector<std::string>{"inherited", "message", "responseLanguage", "runId"}));
    EXPECT_EQ(value(committed)["inherited"], false);
    committed.fallback_title = "t";
    EXPECT_EQ(keys_of(value(committed)).front(), "fallbackTitle");

    QueryRevisedPayload revised;
    revised.replacement = committed.message;
    const nlohmann::json revised_value = value(revised);
    EXPECT_EQ(revised_value.size(), 9u);
    EXPECT_TRUE(revised_value["baseMessageId"].is_null());
    EXPECT_FALSE(revised_value.contains("fallbackTitle"));

    StoredSessionForkOrigin fork{"req",
                                 {"root", "parent", "m:1", utc("2024-01-01T00:00:00.5Z"), 2}};
    EXPECT_EQ(value(fork).dump(),
              R"({"depth":2,"forkedAt":"2024-01-01T00:00:00.500Z","forkedFromTurnId":"m:1",)"
              R"("parentSessionId":"parent","requestId":"req","rootSessionId":"root"})");
    ContinuationCommittedPayload continuation;
    continuation.control_id = "c";
    continuation.identity.run_id = "r2";
    continuation.identity.interrupted_run_id = "r1";
    continuation.identity.source_query_message_id = "q";
    continuation.identity.response_language = "en";
    EXPECT_EQ(value(continuation).dump(),
              R"({"controlId":"c","identity":{"context":[],"inherited":false,)"
              R"("interruptedRunId":"r1","responseLanguage":"en","runId":"r2",)"
              R"("sourceQueryMessageId":"q","workspaceWriteEnabled":false}})");
    EXPECT_EQ(value(WorkspaceMutationFailedPayload{"mu", true}).dump(),
              R"({"mutationId":"mu","recovered":true})");
}

TEST(HistoryPayloadTest, ReadingFaults) {
    const std::string m = kMessage;
    expect_faults<QueryCommittedPayload>({
        {R"({"runId":"r","responseLanguage":"en","message":)" + m + "}", ""},
        {R"({"runId":"r","responseLanguage":"en","message":)" + m + R"(,"inherited":null})",
         "invalid type: null, expected a boolean"},
        {R"({"runId":"r","responseLanguage":"en","message":)" + m + R"(,"note":1})",
         "unknown field `note`, expected one of `runId`, `responseLanguage`, `message`, "
         "`inherited`, `fallbackTitle`"},
        {R"({"runId":"r","responseLanguage":"en","message":{"id":"q","role":"user","text":"t","state":"s"}})",
         "missing field `createdAt`"},
        {R"(["r","en",)" + m + "]", ""},
        {R"(["r","en"])",
         "invalid length 2, expected struct QueryCommittedPayload with 5 elements"},
    });
    const std::string revised_head =
        R"("revisionId":"v","targetMessageId":"q","runId":"r","responseLanguage":"en","replacement":)" +
        m + R"(,"supersededThroughMessageId":"a","supersededMessageIdDigest":"sha256:x")";
    expect_faults<QueryRevisedPayload>({
        {"{" + revised_head + R"(,"supersededMessageCount":3})", ""},
        {"{" + revised_head + R"(,"supersededMessageCount":-1})",
         "invalid value: integer `-1`, expected usize"},
        {"{" + revised_head + R"(,"supersededMessageCount":2.0})",
         "invalid type: floating point `2.0`, expected usize"},
        {R"({"revisionId":"v","targetMessageId":"q","runId":"r","responseLanguage":"en","replacement":)" +
             m + R"(,"supersededMessageCount":1,"supersededThroughMessageId":"a"})",
         "missing field `supersededMessageIdDigest`"},
        {R"(["v","q",null,"r","en",)" + m + R"(,1,"a","sha256:x"])", ""},
        {R"(["v","q",null,"r","en",)" + m + R"(,1,"a"])",
         "invalid length 8, expected struct QueryRevisedPayload with 10 elements"},
    });
    expect_faults<ResponseCommittedPayload>({
        {R"({"runId":"r","terminal":"paused","assistant":)" + m + "}", ""},
        {R"({"runId":"r","terminal":"completed","assistant":)" + m + R"(,"note":1})",
         "unknown field `note`, expected one of `runId`, `terminal`, `assistant`"},
        {R"({"runId":"r","terminal":"completed","assistant":{"id":"q","role":"user","text":"t","createdAt":"2024-01-01T00:00:00Z","state":"s","note":1}})",
         ""},
        {R"(["r","completed",)" + m + "]", ""},
        {R"(["r","completed"])",
         "invalid length 2, expected struct ResponseCommittedPayload with 3 elements"},
    });
    expect_faults<ContinuationCommittedPayload>({
        {R"({"controlId":"c","identity":{"runId":"r2","interruptedRunId":"r1",)"
         R"("sourceQueryMessageId":"q","context":[],"responseLanguage":"en",)"
         R"("workspaceWriteEnabled":true}})",
         ""},
        {R"({"controlId":"c","identity":{},"aNote":1})",
         "unknown field `aNote`, expected `controlId` or `identity`"},
        {R"({"controlId":"c"})", "missing field `identity`"},
    });
    expect_faults<StoredSessionForkOrigin>({
        {R"({"rootSessionId":"a","parentSessionId":"b","forkedFromTurnId":"c","forkedAt":"2024-01-01T00:00:00Z","depth":1})",
         "missing field `requestId`"},
        {"null", "invalid type: null, expected struct StoredSessionForkOrigin"},
        {R"(["q","a","b","c","2024-01-01T00:00:00Z",1])", ""},
    });
}

TEST(HistoryPayloadTest, ForkOriginCheck) {
    struct Case {
        std::string name;
        std::function<void(StoredSessionForkOrigin&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"sound", [](auto&) {}, true},
        {"depth 64", [](auto& o) { o.lineage.depth = 64; }, true},
        {"depth 65", [](auto& o) { o.lineage.depth = 65; }, false},
        {"depth 0", [](auto& o) { o.lineage.depth = 0; }, false},
        {"request ..", [](auto& o) { o.request_id = ".."; }, false},
        {"root with a slash", [](auto& o) { o.lineage.root_session_id = "a/b"; }, false},
        {"parent empty", [](auto& o) { o.lineage.parent_session_id = ""; }, false},
        {"derived turn", [](auto& o) { o.lineage.forked_from_turn_id = "m:0123456789abcdef0123"; },
         true},
        {"turn with a space", [](auto& o) { o.lineage.forked_from_turn_id = "m 1"; }, false},
    };
    for (const Case& c : cases) {
        StoredSessionForkOrigin origin{"req",
                                       {"root", "parent", "q1", utc("2024-01-01T00:00:00Z"), 1}};
        c.change(origin);
        const auto result = history::validate_fork_origin(origin);
        EXPECT_EQ(result ? std::string() : result.error().message(),
                  c.accepted ? "" : "session event log is corrupt: session fork origin is invalid")
            << c.name;
    }
}

// Payloads travel as JSON values: writing one and reading the value back gives it unchanged.
TEST(HistoryPayloadTest, RandomPayloadsSurviveTheirValueForm) {
    test_support::RecordGenerator generate(99);
    for (int i = 0; i < 200; ++i) {
        QueryCommittedPayload committed{generate.text(), generate.text(), generate.message(),
                                        generate.chance(), generate.maybe_text()};
        auto c = protocol::read::from_json_value<QueryCommittedPayload>(value(committed));
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ(*c, committed);

        QueryRevisedPayload revised{
            generate.text(), generate.text(),      generate.maybe_text(),      generate.text(),
            generate.text(), generate.message(),   generate.below(UINT64_MAX), generate.text(),
            generate.text(), generate.maybe_text()};
        auto v = protocol::read::from_json_value<QueryRevisedPayload>(value(revised));
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(*v, revised);

        ResponseCommittedPayload response{generate.text(), generate.text(), generate.message()};
        auto r = protocol::read::from_json_value<ResponseCommittedPayload>(value(response));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, response);
    }
}

}  // namespace
}  // namespace kesto::store
