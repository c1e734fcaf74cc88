#include "kesto-session-store/agent_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kesto-models/tests/support/agent_message_samples.h"
#include "kesto-support/json_reader.h"

namespace kesto::store {
namespace {

nlohmann::json parsed(std::string_view json) {
    auto value = support::parse_json(json);
    EXPECT_TRUE(value) << json;
    return value ? std::move(*value) : nlohmann::json();
}

template <class T, class Read>
std::string fault_of(std::string_view json, Read read) {
    auto result = read(parsed(json));
    return result ? std::string() : result.error().display();
}

AgentContextRebasedPayload payload_for(std::string reason) {
    AgentContextRebasedPayload payload;
    payload.reason = std::move(reason);
    return payload;
}

std::string message_fault(std::string_view json) {
    return fault_of<AgentMessage>(
        json, [](nlohmann::json&& v) { return agent_message_from_value(std::move(v)); });
}

TEST(StoredAgentMessages, TwoFormsOfOneMessage) {
    AgentMessage user{AgentMessage::User{"q1", "hi", {}}};
    EXPECT_EQ(user.to_json_value().dump(), R"({"content":"hi","messageId":"q1","role":"user"})");
    EXPECT_EQ(user.to_compact_json(), R"({"role":"user","messageId":"q1","content":"hi"})");

    // Every nested record in the value form: keys in byte order at every depth, absent values
    // left out, "toolCalls" kept when empty, an empty progress kept as {}.
    ContextCheckpointV1 checkpoint;
    checkpoint.checkpoint_id = "m:00000000000000000001";
    checkpoint.evidence_receipts = {{"t", "read", std::nullopt, "r", std::nullopt, std::nullopt}};
    checkpoint.decisions = {{"d", "active", {"q1"}}};
    const std::pair<AgentMessage, std::string_view> cases[] = {
        {{AgentMessage::ContextCheckpoint{checkpoint}},
         R"({"checkpoint":{"checkpointId":"m:00000000000000000001","completedWork":[],)"
         R"("coveredThroughMessageId":"","decisions":[{"sourceMessageIds":["q1"],)"
         R"("status":"active","text":"d"}],"estimatorRevision":"","evidenceReceipts":[)"
         R"({"range":"r","toolCallId":"t","toolName":"read"}],"lossNotes":[],"nextActions":[],)"
         R"("openQuestions":[],"promptRevision":"","rejectedAlternatives":[],)"
         R"("semanticFallback":false,"sourceDigest":"","userConstraints":[]},)"
         R"("role":"contextCheckpoint"})"},
        {{AgentMessage::User{"q1", "hi", {{"a", "image/png", 2, 3, 4, "s", "bytes"}}}},
         R"({"content":"hi","images":[{"attachmentId":"a","byteSize":4,"height":3,)"
         R"("mediaType":"image/png","sha256":"s","width":2}],"messageId":"q1","role":"user"})"},
        {{AgentMessage::Assistant{"m:1", "", {}}},
         R"({"content":"","messageId":"m:1","role":"assistant","toolCalls":[]})"},
        {{AgentMessage::Assistant{"m:1", "", {{"c", "n", parsed(R"({"z":1,"a":2})")}}}},
         R"({"content":"","messageId":"m:1","role":"assistant","toolCalls":[{"arguments":)"
         R"({"a":2,"z":1},"callId":"c","name":"n"}]})"},
        {{AgentMessage::RuntimeNotice{
             "m:2",
             "n",
             {"r", "failed", "runtime", "x",
              RuntimeRecoveryMetadata{true, true, RuntimeRecoveryAction::RetryCore,
                                      RuntimeRecoveryProgress{}}}}},
         R"({"content":"n","messageId":"m:2","notice":{"category":"runtime","reason":"x",)"
         R"("recovery":{"durable":true,"progress":{},"recommendedAction":"retryCore",)"
         R"("resumable":true},"runId":"r","terminal":"failed"},"role":"runtimeNotice"})"},
        {{AgentMessage::ContinuationControl{"k", "r", "q", "c"}},
         R"({"content":"c","controlId":"k","interruptedRunId":"r","role":"continuationControl",)"
         R"("sourceQueryMessageId":"q"})"},
        {{AgentMessage::Tool{"c1", "ok"}}, R"({"callId":"c1","content":"ok","role":"tool"})"},
    };
    for (const auto& [message, text] : cases) {
        EXPECT_EQ(message.to_json_value().dump(), text);
        auto back = agent_message_from_value(parsed(text));
        ASSERT_TRUE(back) << text << ": " << back.error().display();
        AgentMessage expected = message;
        if (auto* u = std::get_if<AgentMessage::User>(&expected.value))
            u->images[0].image_bytes.clear();
        EXPECT_EQ(*back, expected) << text;
    }
}

TEST(StoredAgentMessages, ReaderTexts) {
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"({"content":"hi","messageId":"q1","role":"user"})", ""},
        {R"(["tool","c1","done"])", ""},
        {R"({"role":"assistant","messageId":"m","content":"","toolCalls":[{"callId":"c","name":"n","arguments":"abc"}]})",
         ""},
        {R"({"role":"user","messageId":"q1","content":"hi","images":null})",
         "invalid type: unit value, expected a sequence"},
        {R"(["user","q1"])",
         "invalid length 1, expected struct variant AgentMessage::User with 3 elements"},
        {"[]", "missing field `role`"},
        {R"({"role":"assistant","messageId":"m","content":"c"})", "missing field `toolCalls`"},
        {R"({"role":"user","messageId":"q","content":"c","role2":1})",
         "unknown field `role2`, expected one of `messageId`, `content`, `images`"},
        {R"({"role":"assistant","messageId":"m","content":"","toolCalls":[{"callId":"c","name":"n","arguments":1,"x":2}]})",
         "unknown field `x`, expected one of `callId`, `name`, `arguments`"},
        {R"({"role":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"role":"User"})",
         "unknown variant `User`, expected one of `contextCheckpoint`, `user`, "
         "`continuationControl`, `assistant`, `runtimeNotice`, `tool`"},
        {R"("tool")",
         "invalid type: string \"tool\", expected internally tagged enum AgentMessage"},
        // The checkpoint's positional form: a short array stops at the first required element.
        {R"({"role":"contextCheckpoint","checkpoint":["m","d","c",null,null,[],[],[],[],[],[],[],[],true,"p","e"]})",
         ""},
        {R"({"role":"contextCheckpoint","checkpoint":["m","d","c",null]})",
         "invalid length 5, expected struct ContextCheckpointV1 with 16 elements"},
        {R"({"role":"contextCheckpoint","checkpoint":{"sourceDigest":"d"}})",
         "missing field `checkpointId`"},
        {R"({"role":"contextCheckpoint","checkpoint":{"version":1}})",
         "unknown field `version`, expected one of `checkpointId`, `sourceDigest`, "
         "`coveredThroughMessageId`, `activeQuery`, `objective`, `userConstraints`, `decisions`, "
         "`rejectedAlternatives`, `completedWork`, `openQuestions`, `nextActions`, "
         "`evidenceReceipts`, `lossNotes`, `semanticFallback`, `promptRevision`, "
         "`estimatorRevision`"},
        // Notices read from a message: arrays that stop before their optional tail.
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","interrupted","recovery","processInterrupted"]})",
         ""},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true,true,"resume",null,1]]})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true]]})",
         "invalid length 1, expected struct RuntimeRecoveryMetadata with 4 elements"},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":{"runID":"r"}})",
         "unknown field `runID`, expected one of `runId`, `terminal`, `category`, `reason`, "
         "`recovery`"},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true,true,null]]})",
         "invalid type: unit value, expected string or map"},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true,true,{"resume":null}]]})",
         ""},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true,true,"resume",[]]]})",
         ""},
        {R"({"role":"runtimeNotice","messageId":"m","content":"c","notice":["r","t","c","x",[true,true,"resume",[null,4294967296]]]})",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_fault(c.json), c.fault) << c.json;

    auto receipt = agent_message_from_value(parsed(
        R"({"role":"contextCheckpoint","checkpoint":["m","d","c",null,null,[],[],[],[],[],[],[["t","read"]],[],true,"p","e"]})"));
    ASSERT_TRUE(receipt);
    const auto& read = std::get<AgentMessage::ContextCheckpoint>(receipt->value).checkpoint;
    EXPECT_EQ(read.evidence_receipts.at(0),
              (CheckpointEvidenceReceipt{"t", "read", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt}));
}

TEST(StoredAgentMessages, RecoveryActionFromValue) {
    using protocol::read::from_json_value;
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"("resume")", ""},
        {R"({"resume":null})", ""},
        {R"({"resume":1})", "invalid type: integer `1`, expected unit"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"resume":null,"retryCore":null})",
         "invalid value: map, expected map with a single key"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {R"("Resume")",
         "unknown variant `Resume`, expected one of `continue`, `resume`, `openProviderSettings`, "
         "`retryCore`, `reopenWorkspace`, `adjustSettings`, `startOver`"},
    };
    for (const auto& c : cases) {
        auto action = from_json_value<RuntimeRecoveryAction>(parsed(c.json));
        EXPECT_EQ(action ? std::string() : action.error().display(), c.fault) << c.json;
        if (action) {
            EXPECT_EQ(*action, RuntimeRecoveryAction::Resume);
        }
    }
}

TEST(StoredAgentMessages, ImageReaderOnTextAndValue) {
    const std::string_view valid =
        R"({"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("byteSize":1024,"height":480,"width":640,"mediaType":"image/png","attachmentId":"img-1"})";
    auto image = AgentImage::from_json_text(valid);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(image->byte_size, 1024u);
    auto by_value = AgentImage::from_json_value(parsed(valid));
    ASSERT_TRUE(by_value);
    EXPECT_EQ(*by_value, *image);

    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"(["a","image/gif",0,1,18446744073709551615,"x"])", ""},
        {R"(["a","m",1,2,3])",
         "invalid length 5, expected struct AgentImage with 6 elements at line 1 column 15"},
        {R"(["a","m",1,2,3,"s",7])", "trailing characters at line 1 column 20"},
        {R"({"attachmentId":"a","attachmentId":"b"})",
         "duplicate field `attachmentId` at line 1 column 38"},
        {R"({"attachmentId":"a","mediaType":null})",
         "invalid type: null, expected a string at line 1 column 36"},
        {R"({"attachmentId":"a","mediaType":"m","height":1,"byteSize":1})",
         "missing field `width` at line 1 column 60"},
        {R"({"note":1})",
         "unknown field `note`, expected one of `attachmentId`, `mediaType`, `width`, `height`, "
         "`byteSize`, `sha256` at line 1 column 9"},
        {R"({"width":2.5})",
         "invalid type: floating point `2.5`, expected u32 at line 1 column 12"},
        {R"({"height":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {R"({"byteSize":-1})", "invalid value: integer `-1`, expected usize at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto read = AgentImage::from_json_text(c.json);
        EXPECT_EQ(read ? std::string() : read.error().display(), c.fault) << c.json;
    }
}

TEST(AgentContextRebasedPayloadReader, Texts) {
    struct Case {
        std::string_view json;
        std::string_view fault;
    };
    const Case cases[] = {
        {R"({"reason":"queryRevision","messages":[]})", ""},
        {R"({"reason":"queryRevision","messages":[],"compactionId":null})", ""},
        {R"({"reason":"queryRevision","messages":[],"replacedMessageIdentities":null})",
         "invalid type: null, expected a sequence"},
        {R"({"messages":[]})", "missing field `reason`"},
        {R"({"reason":"x"})", "missing field `messages`"},
        {R"({"reason":"x","messages":[],"extra":1})",
         "unknown field `extra`, expected one of `reason`, `sourceThroughSequence`, "
         "`sourceMessageId`, `historyCommitMessageId`, `sourceDigest`, `compactionId`, "
         "`compactionRecord`, `replacedMessageIdentities`, `messages`"},
        {R"(["sessionFork"])",
         "invalid length 8, expected struct AgentContextRebasedPayload with 9 elements"},
        {"[]", "invalid length 0, expected struct AgentContextRebasedPayload with 9 elements"},
        {R"(["r",null,null,null,null,null,null,[],[],1])",
         "invalid length 10, expected fewer elements in array"},
        {"7", "invalid type: integer `7`, expected struct AgentContextRebasedPayload"},
        {R"({"reason":"x","messages":[],"sourceThroughSequence":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"reason":"x","messages":[],"compactionRecord":{"checkpointVersion":"v1",)"
         R"("semanticFallback":false,"promptRevision":"p","estimatorRevision":"e",)"
         R"("messagesCovered":1.5,"messagesRetained":1,"evidenceReceiptsRetained":1}})",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"reason":"x","messages":[],"compactionRecord":{"checkpointVersion":"v1",)"
         R"("semanticFallback":false,"promptRevision":"p","estimatorRevision":"e",)"
         R"("messagesCovered":1,"messagesRetained":1}})",
         "missing field `evidenceReceiptsRetained`"},
        {R"({"reason":"x","messages":[],"compactionRecord":{"checkpointVersion":"v1",)"
         R"("semanticFallback":"false"}})",
         "invalid type: string \"false\", expected a boolean"},
        {R"({"reason":"x","messages":[],"compactionRecord":["v1",false,"p"]})",
         "invalid length 3, expected struct AgentCompactionRecord with 7 elements"},
        {R"({"reason":"x","messages":[{"role":"tool","callId":"c"}]})", "missing field `content`"},
    };
    for (const auto& c : cases) {
        auto payload = AgentContextRebasedPayload::from_json_value(parsed(c.json));
        EXPECT_EQ(payload ? std::string() : payload.error().display(), c.fault) << c.json;
    }
    auto minimal = AgentContextRebasedPayload::from_json_value(
        parsed(R"({"reason":"queryRevision","messages":[]})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, payload_for("queryRevision"));
}

TEST(AgentContextRebasedPayloadWriter, WritesSetFieldsInByteOrderAndReadsBack) {
    AgentContextRebasedPayload minimal = payload_for("sessionFork");
    minimal.source_through_sequence = 0;
    EXPECT_EQ(minimal.to_value().dump(),
              R"({"messages":[],"reason":"sessionFork","sourceThroughSequence":0})");

    models::testing::AgentMessageSamples samples(99);
    for (int i = 0; i < 200; ++i) {
        AgentContextRebasedPayload payload = payload_for("contextCompaction");
        if (samples.coin()) payload.source_through_sequence = samples.below(1000);
        if (samples.coin()) payload.source_message_id = samples.text();
        if (samples.coin()) payload.history_commit_message_id = samples.text();
        if (samples.coin()) payload.source_digest = samples.text();
        if (samples.coin()) payload.compaction_id = samples.text();
        if (samples.coin())
            payload.compaction_record =
                AgentCompactionRecord{"v1", samples.coin(), "101", "e", 3, 2, samples.below(129)};
        for (std::size_t n = samples.below(3); n > 0; --n)
            payload.replaced_message_identities.push_back(samples.text());
        for (std::size_t n = samples.below(4); n > 0; --n)
            payload.messages.push_back(samples.message());

        // Through the text of a log line and back.
        const std::string line = payload.to_value().dump();
        auto back = AgentContextRebasedPayload::from_json_value(parsed(line));
        ASSERT_TRUE(back) << line << ": " << back.error().display();
        EXPECT_EQ(*back, payload) << line;
        if (payload.replaced_message_identities.empty()) {
            EXPECT_EQ(line.find("replacedMessageIdentities"), std::string::npos);
        }
    }
}

// Damaged log payloads give a payload or an error, never a crash; a payload read writes a line
// that reads back the same.
TEST(AgentContextRebasedPayloadReader, DamagedPayloadsNeverBreakIt) {
    models::testing::AgentMessageSamples samples(11);
    int read_back = 0;
    for (int i = 0; i < 3000; ++i) {
        AgentContextRebasedPayload payload = payload_for("contextCompaction");
        payload.source_through_sequence = samples.below(9);
        payload.replaced_message_identities = {samples.text()};
        payload.messages = {samples.message(), samples.message()};
        auto value = support::parse_json(samples.damaged(payload.to_value().dump()));
        if (!value) continue;
        auto read = AgentContextRebasedPayload::from_json_value(std::move(*value));
        if (!read) continue;
        ++read_back;
        auto again = AgentContextRebasedPayload::from_json_value(parsed(read->to_value().dump()));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *read);
    }
    EXPECT_GT(read_back, 0);
}

// Stored messages go to disk in the value form and come back through the store's reader.
TEST(StoredAgentMessages, ValueFormLinesReadBackEqual) {
    models::testing::AgentMessageSamples samples(4242);
    for (int i = 0; i < 1200; ++i) {
        AgentMessage message = samples.message(static_cast<std::size_t>(i % 6));
        const std::string line = message.to_json_value().dump();
        auto back = agent_message_from_value(parsed(line));
        ASSERT_TRUE(back) << line << ": " << back.error().display();
        ASSERT_EQ(*back, message) << line;
    }
}

}  // namespace
}  // namespace kesto::store
