#include "kesto-session-store/stored_message.h"

#include <gtest/gtest.h>

#include "kesto-protocol/record_writing.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::test_support::expect_faults;
using protocol::test_support::read_ok;
using test_support::text_fault;
using test_support::utc;

std::string message_direct(const StoredMessage& m) {
    std::string out;
    m.to_json(out);
    return out;
}

StoredMessage minimal_message() {
    StoredMessage m;
    m.id = "q1";
    m.role = "user";
    m.text = "hi";
    m.created_at = utc("2024-05-01T08:00:00Z");
    m.state = "complete";
    return m;
}

StoredMessage full_message() {
    StoredMessage m = minimal_message();
    m.role = "assistant";
    m.text = "a \"quote\" \\ \n\t\x01 é";
    m.created_at = utc("2024-05-01T08:00:00.120Z");
    m.response_kind = "runtime";
    m.runtime_notice = RuntimeNoticeMetadata{
        "r1", "interrupted", "recovery", "processInterrupted",
        RuntimeRecoveryMetadata{true, true, RuntimeRecoveryAction::Continue, std::nullopt}};
    m.run_id = "r1";
    m.usage = nlohmann::json{{"z", 1}, {"a", 2}};
    m.warnings = {""};
    m.context = {nlohmann::json{{"b", 1}, {"a", nullptr}}, 3};
    m.images = {AgentImage{"img", "image/png", 2, 3, 4, "ab", {}}};
    m.workspace_write_enabled = true;
    WorkspaceMutationReceipt receipt;
    receipt.preparation = {
        "mu",  "r1",       "q1",         "t1", WorkspaceMutationOperation::Delete,
        "a/b", "sha256:x", std::nullopt, 7,    std::nullopt};
    receipt.committed_at = utc("2024-05-01T08:00:01Z");
    receipt.source = WorkspaceMutationCommitSource::Recovered;
    m.workspace_mutations = {receipt};
    return m;
}

TEST(StoredMessageTest, MinimalMessageWritesSixKeysInBothForms) {
    const StoredMessage m = minimal_message();
    EXPECT_EQ(message_direct(m),
              R"({"id":"q1","role":"user","text":"hi","createdAt":"2024-05-01T08:00:00Z",)"
              R"("state":"complete","workspaceWriteEnabled":false})");
    EXPECT_EQ(m.to_value().dump(),
              R"({"createdAt":"2024-05-01T08:00:00Z","id":"q1","role":"user","state":"complete",)"
              R"("text":"hi","workspaceWriteEnabled":false})");
}

TEST(StoredMessageTest, FullMessageKeepsDeclarationOrderDirectAndByteOrderAsValue) {
    const StoredMessage m = full_message();
    const std::string receipt_direct =
        R"({"mutationId":"mu","runId":"r1","runInputId":"q1","toolCallId":"t1",)"
        R"("operation":"delete","path":"a/b","beforeRevision":"sha256:x","afterRevision":null,)"
        R"("beforeByteSize":7,"afterByteSize":null,"committedAt":"2024-05-01T08:00:01Z",)"
        R"("source":"recovered"})";
    EXPECT_EQ(
        message_direct(m),
        R"({"id":"q1","role":"assistant","text":"a \"quote\" \\ \n\t\u0001 é",)"
        R"("createdAt":"2024-05-01T08:00:00.120Z","state":"complete","responseKind":"runtime",)"
        R"("runtimeNotice":{"runId":"r1","terminal":"interrupted","category":"recovery",)"
        R"("reason":"processInterrupted","recovery":{"resumable":true,"durable":true,)"
        R"("recommendedAction":"continue"}},"runID":"r1","usage":{"a":2,"z":1},"warnings":[""],)"
        R"("context":[{"a":null,"b":1},3],"images":[{"attachmentId":"img","mediaType":"image/png",)"
        R"("width":2,"height":3,"byteSize":4,"sha256":"ab"}],"workspaceWriteEnabled":true,)"
        R"("workspaceMutations":[)" +
            receipt_direct + "]}");

    std::vector<std::string> keys;
    const nlohmann::json value = m.to_value();
    for (const auto& item : value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"context", "createdAt", "id", "images",
                                              "responseKind", "role", "runID", "runtimeNotice",
                                              "state", "text", "usage", "warnings",
                                              "workspaceMutations", "workspaceWriteEnabled"}));
    EXPECT_EQ(value["workspaceMutations"][0].dump(),
              R"({"afterByteSize":null,"afterRevision":null,"beforeByteSize":7,)"
              R"("beforeRevision":"sha256:x","committedAt":"2024-05-01T08:00:01Z",)"
              R"("mutationId":"mu","operation":"delete","path":"a/b","runId":"r1",)"
              R"("runInputId":"q1","source":"recovered","toolCallId":"t1"})");
}

TEST(StoredMessageTest, NullUsageIsWrittenButReadsBackAbsent) {
    StoredMessage m = minimal_message();
    m.usage = nlohmann::json(nullptr);
    const std::string written = message_direct(m);
    EXPECT_NE(written.find(R"("usage":null)"), std::string::npos);
    auto back = protocol::read::from_json_text<StoredMessage>(written);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->usage.has_value());
    EXPECT_EQ(message_direct(*back).find("usage"), std::string::npos);
}

TEST(StoredMessageTest, ReadsTheRequiredKeysAndDefaultsTheRest) {
    const StoredMessage m = read_ok<StoredMessage>(
        R"({"id":"q","role":"user","text":"t","createdAt":"2024-05-01T10:00:00+02:00",)"
        R"("state":"complete","runId":"ignored","extra":[1,{"x":2}]})");
    EXPECT_EQ(m.created_at, utc("2024-05-01T08:00:00Z"));
    EXPECT_FALSE(m.run_id);
    EXPECT_FALSE(m.usage);
    EXPECT_TRUE(m.warnings.empty() && m.context.empty() && m.images.empty());
    EXPECT_FALSE(m.workspace_write_enabled);

    const StoredMessage from_array = read_ok<StoredMessage>(
        R"(["q","user","t","2024-05-01T08:00:00Z","complete",null,null,null])");
    EXPECT_EQ(from_array.id, "q");
    EXPECT_FALSE(from_array.workspace_write_enabled);
}

TEST(StoredMessageTest, ReadingFaults) {
    const std::string head =
        R"("id":"q","role":"user","text":"t","createdAt":"2024-05-01T08:00:00Z","state":"s")";
    expect_faults<StoredMessage>({
        {R"({"text":"t"})", "missing field `id`"},
        {R"({"id":"q","role":"user","createdAt":"2024-05-01T08:00:00Z"})", "missing field `text`"},
        {"{" + head + R"(,"workspaceWriteEnabled":null})",
         "invalid type: null, expected a boolean"},
        {"{" + head + R"(,"warnings":null})", "invalid type: null, expected a sequence"},
        {"{" + head + R"(,"warnings":[1]})", "invalid type: integer `1`, expected a string"},
        {"{" + head + R"(,"responseKind":null,"runtimeNotice":null,"runID":null,"usage":null})",
         ""},
        {R"({"id":"q","role":"user","text":"t","createdAt":5,"state":"s"})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"({"id":"q","role":"user","text":"t","createdAt":"2024-05-01","state":"s"})",
         "premature end of input"},
        {R"(["q","user","t","2024-05-01T08:00:00Z","complete",null,null])",
         "invalid length 7, expected struct StoredMessage with 14 elements"},
        {R"(["q","user"])", "invalid length 2, expected struct StoredMessage with 14 elements"},
        {"7", "invalid type: integer `7`, expected struct StoredMessage"},
        {"{" + head + R"(,"images":[{"attachmentId":"a"}]})", "missing field `mediaType`"},
        {"{" + head +
             R"(,"runtimeNotice":{"runId":"r","terminal":"t","category":"c",)"
             R"("reason":"r","recovery":{"resumable":true,"durable":true,)"
             R"("recommendedAction":"pause"}}})",
         "unknown variant `pause`, expected one of `continue`, `resume`, `openProviderSettings`, "
         "`retryCore`, `reopenWorkspace`, `adjustSettings`, `startOver`"},
    });
    EXPECT_EQ(text_fault<StoredMessage>(R"({"id":"q","id":"r"})"), "duplicate field `id`");
    EXPECT_EQ(text_fault<StoredMessage>("{" + head + R"(,"workspaceWriteEnabled":null})",
                                        protocol::read::kUnitValueDialect),
              "invalid type: unit value, expected a boolean");
}

TEST(StoredMessageTest, NewMessageBecomesAStoredMessageWithoutReceipts) {
    NewMessage n;
    n.id = "q";
    n.role = "user";
    n.text = "t";
    n.state = "complete";
    n.run_id = "r";
    n.response_language = "zh-Hans";
    n = std::move(n).with_images({AgentImage{"i", "image/png", 1, 1, 1, "s", {}}});
    n = std::move(n).with_context({nlohmann::json("c")});
    const StoredMessage m = std::move(n).into_stored(utc("2024-01-01T00:00:00Z"));
    EXPECT_EQ(m.created_at, utc("2024-01-01T00:00:00Z"));
    EXPECT_EQ(m.images.size(), 1u);
    EXPECT_EQ(m.context, std::vector<nlohmann::json>{"c"});
    EXPECT_TRUE(m.workspace_mutations.empty());
    EXPECT_EQ(m.run_id, "r");
}

TEST(StoredMessageTest, RuntimeNoticeMessageRecommendsContinueAfterAnInterruption) {
    const NewMessage n = NewMessage::runtime_notice_message(
        "m:0123456789abcdef0123", "r9", "gone", "interrupted", "recovery", "processInterrupted");
    EXPECT_EQ(n.role, "assistant");
    EXPECT_EQ(n.state, "complete");
    EXPECT_EQ(n.response_kind, "runtime");
    EXPECT_EQ(n.run_id, "r9");
    EXPECT_EQ(n.response_language, "en");
    EXPECT_FALSE(n.workspace_write_enabled);
    ASSERT_TRUE(n.runtime_notice && n.runtime_notice->recovery);
    EXPECT_EQ(n.runtime_notice->run_id, "r9");
    const RuntimeRecoveryMetadata& r = *n.runtime_notice->recovery;
    EXPECT_EQ(r.recommended_action, RuntimeRecoveryAction::Continue);
    EXPECT_TRUE(r.resumable);
    EXPECT_TRUE(r.durable);
    EXPECT_FALSE(r.progress);
}

TEST(StoredMessageTest, RecoveryAdviceByTerminalAndCategory) {
    struct Case {
        std::string_view terminal, category;
        bool durable;
        RuntimeRecoveryAction action;
        bool resumable;
    };
    using A = RuntimeRecoveryAction;
    const Case cases[] = {
        {"cancelled", "sessionStore", true, A::Resume, false},
        {"failed", "runtime", true, A::RetryCore, true},
        {"failed", "context", true, A::ReopenWorkspace, true},
        {"failed", "workspace", false, A::ReopenWorkspace, false},
        {"failed", "authentication", true, A::OpenProviderSettings, true},
        {"failed", "sessionStore", true, A::StartOver, false},
        {"failed", "Runtime", true, A::Continue, true},
    };
    for (const Case& c : cases) {
        const auto r = RuntimeRecoveryMetadata::for_notice(c.terminal, c.category, c.durable);
        EXPECT_EQ(r.recommended_action, c.action) << c.terminal << " " << c.category;
        EXPECT_EQ(r.resumable, c.resumable) << c.terminal << " " << c.category;
        EXPECT_EQ(r.durable, c.durable);
    }
}

TEST(StoredMessageTest, AgentMessageEventOutlivesItsStoredEvent) {
    AgentMessageEvent copy;
    {
        StoredEvent event = StoredEvent::make_at(utc("2024-01-01T00:00:00Z"), 4, "message.appended",
                                                 nlohmann::json{{"role", "user"}, {"n", {1, 2}}});
        copy = AgentMessageEvent::from(event);
        EXPECT_EQ(copy.event_id, event.event_id);
    }
    EXPECT_EQ(copy.storage_version, kStorageVersion);
    EXPECT_EQ(copy.sequence, 4u);
    EXPECT_EQ(copy.timestamp, utc("2024-01-01T00:00:00Z"));
    EXPECT_EQ(copy.type, "message.appended");
    EXPECT_EQ(copy.payload.dump(), R"({"n":[1,2],"role":"user"})");
}

TEST(SessionSummaryTest, WritesOnlyWhatIsPresent) {
    StoredSessionSummary s;
    s.id = "s1";
    s.title = "New conversation";
    s.created_at = utc("2024-01-01T00:00:00Z");
    s.updated_at = utc("2024-01-01T00:00:00.5Z");
    s.state = "empty";
    std::string out;
    s.to_json(out);
    EXPECT_EQ(out, R"({"id":"s1","title":"New conversation","createdAt":"2024-01-01T00:00:00Z",)"
                   R"("updatedAt":"2024-01-01T00:00:00.500Z","state":"empty"})");

    s.active_run_id = "r";
    s.pinned_at = utc("2024-01-02T00:00:00Z");
    s.lineage = SessionLineage{"root", "parent", "m:1", utc("2024-01-01T00:00:00Z"), 1};
    out.clear();
    s.to_json(out);
    EXPECT_EQ(out, R"({"id":"s1","title":"New conversation","createdAt":"2024-01-01T00:00:00Z",)"
                   R"("updatedAt":"2024-01-01T00:00:00.500Z","pinnedAt":"2024-01-02T00:00:00Z",)"
                   R"("activeRunID":"r","state":"empty","lineage":{"rootSessionId":"root",)"
                   R"("parentSessionId":"parent","forkedFromTurnId":"m:1",)"
                   R"("forkedAt":"2024-01-01T00:00:00Z","depth":1}})");
    EXPECT_EQ(s.to_value().dump(),
              R"({"activeRunID":"r","createdAt":"2024-01-01T00:00:00Z","id":"s1",)"
              R"("lineage":{"depth":1,"forkedAt":"2024-01-01T00:00:00Z","forkedFromTurnId":"m:1",)"
              R"("parentSessionId":"parent","rootSessionId":"root"},)"
              R"("pinnedAt":"2024-01-02T00:00:00Z","state":"empty","title":"New conversation",)"
              R"("updatedAt":"2024-01-01T00:00:00.500Z"})");
}

TEST(SessionSummaryTest, ReadingFaults) {
    const std::string head =
        R"("id":"s","title":"t","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z")";
    expect_faults<StoredSessionSummary>({
        {"{" + head + R"(,"state":""})", ""},
        {"{" + head +
             R"(,"pinnedAt":null,"archivedAt":null,"activeRunID":null,"lineage":null,"state":"x"})",
         ""},
        {"{" + head + R"(,"state":"x","activeRunId":"r"})",
         "unknown field `activeRunId`, expected one of `id`, `title`, `createdAt`, `updatedAt`, "
         "`pinnedAt`, `archivedAt`, `activeRunID`, `state`, `lineage`"},
        {"{" + head + R"(,"state":"x","pinnedAt":""})", "premature end of input"},
        {R"(["s","t","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",null,null,null,"idle"])", ""},
        {R"(["s","t","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",null])",
         "invalid length 7, expected struct StoredSessionSummary with 9 elements"},
        {R"(["s","t","2024-01-01T00:00:00Z"])",
         "invalid length 3, expected struct StoredSessionSummary with 9 elements"},
    });
    const std::string lineage_head =
        R"("rootSessionId":"a","parentSessionId":"b","forkedFromTurnId":"c")";
    expect_faults<SessionLineage>({
        {"{" + lineage_head + R"(,"forkedAt":"2024-01-01T00:00:00Z","depth":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"{" + lineage_head + R"(,"forkedAt":"2024-01-01T00:00:00Z","depth":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{" + lineage_head + R"(,"depth":1})", "missing field `forkedAt`"},
        {R"(["a","b","c","2024-01-01T00:00:00Z",2])", ""},
    });
}

// Writing and reading back must agree for every record the writers can produce.
TEST(StoredRecordRoundTripTest, RandomRecordsSurviveWriteReadWrite) {
    test_support::RecordGenerator generate(20240501);
    for (int i = 0; i < 400; ++i) {
        const StoredMessage m = generate.message();
        const std::string text = message_direct(m);
        auto from_text = protocol::read::from_json_text<StoredMessage>(text);
        ASSERT_TRUE(from_text) << text << "\n" << from_text.error().display();
        EXPECT_EQ(*from_text, m) << text;
        EXPECT_EQ(message_direct(*from_text), text);
        auto from_value = protocol::read::from_json_value<StoredMessage>(m.to_value());
        ASSERT_TRUE(from_value) << from_value.error().display();
        EXPECT_EQ(*from_value, m);

        const StoredSessionSummary s = generate.summary();
        std::string summary_text;
        s.to_json(summary_text);
        auto summary = protocol::read::from_json_text<StoredSessionSummary>(summary_text);
        ASSERT_TRUE(summary) << summary_text << "\n" << summary.error().display();
        EXPECT_EQ(*summary, s);
        auto summary_value = protocol::read::from_json_value<StoredSessionSummary>(s.to_value());
        ASSERT_TRUE(summary_value);
        EXPECT_EQ(*summary_value, s);
    }
}

}  // namespace
}  // namespace kesto::store
