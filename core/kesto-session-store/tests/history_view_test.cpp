#include "kesto-session-store/history_view.h"

#include <gtest/gtest.h>

#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-session-store/tests/support/store_records.h"

namespace kesto::store {
namespace {

using protocol::test_support::expect_faults;
using protocol::test_support::read_ok;
using test_support::text_fault;
using test_support::utc;

std::string written(const HistoryCheckpointRecord& record) {
    std::string out;
    write_history_checkpoint_record(record, out);
    return out;
}

std::string line_fault(std::string_view line) {
    auto record = read_history_checkpoint_line(line);
    return record ? std::string() : record.error().display();
}

const char* const kSummary =
    R"({"id":"s","title":"t","createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z","state":"idle"})";

TEST(HistoryCheckpointTest, WritesTypeFirstAndLeavesOutWhatTheHeaderMayOmit) {
    history_checkpoint::Header header;
    header.session = read_ok<StoredSessionSummary>(kSummary);
    header.title_source = "placeholder";
    EXPECT_EQ(written(header), std::string(R"({"type":"header","session":)") + kSummary +
                                   R"(,"title_source":"placeholder","deleted":false,)"
                                   R"("review":{"changes":[],"findings":[]}})");

    history_checkpoint::Terminal terminal{"r1", {}};
    terminal.digest[0] = 255;
    terminal.digest[31] = 7;
    std::string digest = "[255,";
    for (int i = 0; i < 30; ++i) digest += "0,";
    EXPECT_EQ(written(terminal), R"({"type":"terminal","run_id":"r1","digest":)" + digest + "7]}");
    EXPECT_EQ(written(history_checkpoint::Event{"e"}), R"({"type":"event","event_id":"e"})");
    EXPECT_EQ(written(history_checkpoint::Answer{"m:1", true}),
              R"({"type":"answer","answer_id":"m:1","complete":true})");
}

// Every record the writer produces reads back equal, and is written again byte for byte.
TEST(HistoryCheckpointTest, RandomRecordsSurviveWriteReadWrite) {
    test_support::RecordGenerator generate(3117);
    for (int i = 0; i < 300; ++i) {
        HistoryCheckpointRecord record;
        switch (generate.below(7)) {
            case 0: {
                history_checkpoint::Header header;
                header.session = generate.summary();
                header.title_source = generate.text();
                header.title_based_on_message_id = generate.maybe_text();
                for (auto n = generate.below(3); n > 0; --n) {
                    header.pending_workspace_mutations.push_back(generate.preparation());
                }
                header.deleted = generate.chance();
                record = header;
                break;
            }
            case 1:
                record = history_checkpoint::Turn{{generate.message()}};
                break;
            case 2: {
                const StoredMessage m = generate.message();
                QueryCommitIdentity identity{
                    m.run_id.value_or(""), m.text,          m.context,         m.images,
                    generate.maybe_text(), generate.text(), generate.chance(), generate.chance()};
                record = history_checkpoint::Query{generate.text(), identity};
                break;
            }
            case 3: {
                ContinuationCommitIdentity identity;
                identity.run_id = generate.text();
                identity.interrupted_run_id = generate.text();
                identity.source_query_message_id = generate.text();
                identity.context = generate.message().context;
                identity.response_language = generate.text();
                identity.workspace_write_enabled = generate.chance();
                identity.inherited = generate.chance();
                for (auto n = generate.below(3); n > 0; --n) {
                    identity.workspace_mutations.push_back(generate.receipt());
                }
                record = history_checkpoint::Continuation{generate.text(), identity};
                break;
            }
            case 4:
                record = history_checkpoint::Answer{generate.text(), generate.chance()};
                break;
            case 5: {
                history_checkpoint::Terminal terminal{generate.text(), {}};
                for (auto& b : terminal.digest) b = static_cast<std::uint8_t>(generate.below(256));
                record = terminal;
                break;
            }
            default:
                record = history_checkpoint::Event{generate.text()};
        }
        const std::string line = written(record);
        auto back = read_history_checkpoint_line(line);
        ASSERT_TRUE(back) << line << "\n" << back.error().display();
        EXPECT_EQ(*back, record) << line;
        EXPECT_EQ(written(*back), line);
    }
}

TEST(HistoryCheckpointTest, ReadingFaults) {
    const std::string header_tail = R"(,"review":{"changes":[],"findings":[]})";
    struct Case {
        std::string line;
        std::string fault;  // "" when it reads
    };
    const Case cases[] = {
        {R"({"type":"event","event_id":"e"})", ""},
        {R"({"event_id":"e","type":"event"})", ""},
        {"{\"type\":\"event\",\"event_id\":\"e\"}\r", ""},
        {R"({"type":"event","event_id":"e","eventId":"f"})",
         "unknown field `eventId`, expected `event_id`"},
        {R"({"type":"event","type":"event","event_id":"e"})",
         "duplicate field `type` at line 1 column 30"},
        {R"({"type":"Event","event_id":"e"})",
         "unknown variant `Event`, expected one of `header`, `turn`, `query`, `continuation`, "
         "`answer`, `terminal`, `event` at line 1 column 15"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"("event")",
         "invalid type: string \"event\", expected internally tagged enum "
         "HistoryCheckpointRecord at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["event","e"])", ""},
        {R"(["event","e","f"])", "invalid length 2, expected 1 element in sequence"},
        {std::string(R"({"type":"header","session":)") + kSummary +
             R"(,"title_source":"user","deleted":true)" + header_tail + "}",
         ""},
        {std::string(R"({"type":"header","session":)") + kSummary +
             R"(,"title_source":"user","pending_workspace_mutations":null,"deleted":true)" +
             header_tail + "}",
         "invalid type: unit value, expected a sequence"},
        {std::string(R"({"type":"header","session":)") + kSummary + R"(,"title_source":"user")" +
             header_tail + "}",
         "missing field `deleted`"},
        {std::string(R"(["header",)") + kSummary + R"(,"user"])",
         "invalid length 4, expected struct variant HistoryCheckpointRecord::Header with 6 "
         "elements"},
        {R"({"type":"terminal","run_id":"r","digest":[)" + std::string(60, ' ') + "]}",
         "invalid length 0, expected an array of length 32"},
        {R"({"type":"terminal","run_id":"r","digest":"00ff"})",
         "invalid type: string \"00ff\", expected an array of length 32"},
        {R"({"type":"answer","answer_id":"a","complete":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"turn","record":{}})", "missing field `turn`"},
        {R"({"type":"query","query_id":"q"})", "missing field `identity`"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_fault(c.line), c.fault) << c.line;

    std::string short_digest = R"({"type":"terminal","run_id":"r","digest":[)";
    for (int i = 0; i < 31; ++i) short_digest += i ? ",1" : "1";
    EXPECT_EQ(line_fault(short_digest + "]}"), "invalid length 31, expected an array of length 32");
}

TEST(HistoryViewTest, ManifestAndSummaryFaults) {
    const std::string s = kSummary;
    const std::string manifest_head =
        R"("schemaVersion":7,"historySequence":3,"historyBytes":900,"session":)" + s +
        R"(,"titleSource":"user","pendingWorkspaceMutations":[],"identityFileName":"i",)"
        R"("identityBytes":1,"checkpointFileName":"c","checkpointBytes":2,)"
        R"("checkpointSequence":3,"checkpointHistoryBytes":4)";
    const std::string manifest_tail = R"(,"pages":[],"deleted":false,"reviewFindings":[])";
    const std::string summary = R"("historySequence":1,"historyBytes":2,"session":)" + s +
                                R"(,"pendingWorkspaceMutations":[],"deleted":false)";
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case manifest_cases[] = {
        {"{" + manifest_head + manifest_tail + "}", ""},
        {"{" + manifest_head + R"(,"cursorBuckets":null)" + manifest_tail + "}",
         "invalid type: null, expected a sequence"},
        {"{" + manifest_head + R"(,"titleBasedOnMessageId":null)" + manifest_tail + "}", ""},
        {"{" + manifest_head + R"(,"pages":[],"deleted":false})", "missing field `reviewFindings`"},
        {"{" + manifest_head +
             R"(,"cursorBuckets":[{"bucket":256,"fileName":"b","bytes":1,"recordCount":1}])" +
             manifest_tail + "}",
         "invalid value: integer `256`, expected u8"},
        {"{" + manifest_head +
             R"(,"pages":[{"fileName":"p","turnCount":1,"bytes":1,"bytes":2}],"deleted":false,"reviewFindings":[]})",
         "duplicate field `bytes`"},
        {R"([7,1,1,)" + s + R"(,"user"])",
         "invalid length 6, expected struct HistoryViewManifest with 17 elements"},
        {R"([7,1,1,)" + s + R"(,"user",null,[],"i",1,"c",2,3,4])",
         "invalid length 14, expected struct HistoryViewManifest with 17 elements"},
    };
    for (const Case& c : manifest_cases) {
        EXPECT_EQ(text_fault<HistoryViewManifest>(c.text), c.fault) << c.text;
    }
    const Case summary_cases[] = {
        {R"({"schemaVersion":8,)" + summary + "}", ""},
        {R"({"schemaVersion":4294967296,)" + summary + "}",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":7,"titleSource":"user",)" + summary + "}",
         "unknown field `titleSource`, expected one of `schemaVersion`, `historySequence`, "
         "`historyBytes`, `session`, `pendingWorkspaceMutations`, `deleted`"},
    };
    for (const Case& c : summary_cases) {
        EXPECT_EQ(text_fault<HistorySummaryView>(c.text), c.fault) << c.text;
    }
}

TEST(HistoryViewTest, LineFaults) {
    EXPECT_EQ(text_fault<HistoryViewRecord>("{}"), "missing field `turn`");
    EXPECT_EQ(text_fault<HistoryViewRecord>(R"({"page":1})"),
              "unknown field `page`, expected `turn`");
    EXPECT_EQ(text_fault<HistoryViewRecord>("[]"),
              "invalid length 0, expected struct HistoryViewRecord with 1 element");
    expect_faults<HistoryCursorRecord>({
        {R"({"id":"m:1","turnIndex":0,"kind":"turn"})", ""},
        {R"({"id":"m:1","turnIndex":0,"kind":{"turn":null}})", ""},
        {R"({"id":"m:1","turnIndex":0,"kind":"page"})", "unknown variant `page`, expected `turn`"},
        {R"({"id":"m:1","turnIndex":-1,"kind":"turn"})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"id":"m:1","turnIndex":2.5,"kind":"turn"})",
         "invalid type: floating point `2.5`, expected usize"},
    });
    EXPECT_EQ(text_fault<HistoryCursorRecord>(R"({"id":"m:1","turnIndex":0,"kind":{"turn":null}})"),
              "");
    auto identity = read_history_identity_record(R"({"identity":{"kind":"query"}})");
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().has_position());
    EXPECT_EQ(identity.error().message, "missing field `identity`");
    auto no_input = read_history_identity_record(
        R"({"identity":{"kind":"continuation","identity":{"runId":"r","interruptedRunId":"i","sourceQueryMessageId":"q","context":[],"responseLanguage":"en","workspaceWriteEnabled":false}}})");
    ASSERT_FALSE(no_input);
    EXPECT_EQ(no_input.error().display(), "missing field `inputId` at line 1 column 178");
}

TEST(HistoryViewTest, PageLineSurvivesWriteRead) {
    test_support::RecordGenerator generate(857);
    for (int i = 0; i < 100; ++i) {
        const HistoryViewRecord record{generate.message()};
        const std::string line = protocol::write::to_direct(record);
        auto back = protocol::read::from_json_text<HistoryViewRecord>(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, record);
    }
}

}  // namespace
}  // namespace kesto::store
