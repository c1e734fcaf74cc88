#include "kesto-models/context_checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kesto-support/json_reader.h"

namespace kesto::models {
namespace {

constexpr std::string_view kBare =
    R"({"checkpointId":"m:1","sourceDigest":"sha256:d","coveredThroughMessageId":"q",)"
    R"("userConstraints":[],"decisions":[],"rejectedAlternatives":[],"completedWork":[],)"
    R"("openQuestions":[],"nextActions":[],"evidenceReceipts":[],"lossNotes":[],)"
    R"("semanticFallback":true,"promptRevision":"101","estimatorRevision":"e"})";

ContextCheckpointV1 bare() {
    ContextCheckpointV1 c;
    c.checkpoint_id = "m:1";
    c.source_digest = "sha256:d";
    c.covered_through_message_id = "q";
    c.semantic_fallback = true;
    c.prompt_revision = "101";
    c.estimator_revision = "e";
    return c;
}

std::string compact(const ContextCheckpointV1& c) {
    std::string out;
    c.serialize(out);
    return out;
}

support::Expected<ContextCheckpointV1, support::JsonReadError> checkpoint_read(
    std::string_view json) {
    auto value = support::parse_json(json);
    EXPECT_TRUE(value) << json;
    return ContextCheckpointV1::deserialize(std::move(*value));
}

// `kBare` with `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
    std::string text(kBare);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ContextCheckpointCodec, BareRecordBytesAndAbsentOptionals) {
    EXPECT_EQ(compact(bare()), kBare);
    auto back = checkpoint_read(kBare);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, bare());
    auto nulls = checkpoint_read(
        edited(R"("userConstraints")", R"("activeQuery":null,"objective":null,"userConstraints")"));
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_EQ(*nulls, bare());
}

TEST(ContextCheckpointCodec, FullRecordBytesAndReceiptForms) {
    ContextCheckpointV1 c = bare();
    c.active_query = CheckpointActiveQuery{"q", "line\n\"quoted\" \xC3\xA9t\xC3\xA9"};
    c.objective = CheckpointSourceItem{"o", {"a", "b"}};
    c.decisions = {{"d", "pending", {}}};
    c.rejected_alternatives = {{"r", "why", {"a"}}};
    c.evidence_receipts = {
        {"t", "read", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"t2", "read", "src/a.cpp", R"({"endLine":2,"startLine":1})", "v", "sha256:x"}};
    c.loss_notes = {"semantic fallback: x"};
    const std::string text = compact(c);
    EXPECT_EQ(text,
              R"({"checkpointId":"m:1","sourceDigest":"sha256:d","coveredThroughMessageId":"q",)"
              R"("activeQuery":{"messageId":"q","exactContent":"line\n\"quoted\" )"
              "\xC3\xA9t\xC3\xA9"
              R"("},"objective":{"text":"o","sourceMessageIds":["a","b"]},"userConstraints":[],)"
              R"("decisions":[{"text":"d","status":"pending","sourceMessageIds":[]}],)"
              R"("rejectedAlternatives":[{"text":"r","reason":"why","sourceMessageIds":["a"]}],)"
              R"("completedWork":[],"openQuestions":[],"nextActions":[],"evidenceReceipts":[)"
              R"({"toolCallId":"t","toolName":"read"},{"toolCallId":"t2","toolName":"read",)"
              R"("workspaceRelativePath":"src/a.cpp","range":"{\"endLine\":2,\"startLine\":1}",)"
              R"("revision":"v","contentDigest":"sha256:x"}],"lossNotes":["semantic fallback: x"],)"
              R"("semanticFallback":true,"promptRevision":"101","estimatorRevision":"e"})");
    auto back = checkpoint_read(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c);
    EXPECT_EQ(compact(*back), text);

    // A receipt cut short after its two required members reads with the optionals absent.
    auto positional = checkpoint_read(edited(
        R"("evidenceReceipts":[])", R"("evidenceReceipts":[["t","read"],["u","grep",null,"r"]])"));
    ASSERT_TRUE(positional) << positional.error().display();
    ASSERT_EQ(positional->evidence_receipts.size(), 2u);
    EXPECT_EQ(positional->evidence_receipts[0], c.evidence_receipts[0]);
    EXPECT_EQ(positional->evidence_receipts[1].range, "r");
    EXPECT_FALSE(positional->evidence_receipts[1].workspace_relative_path);
}

TEST(ContextCheckpointCodec, FaultTexts) {
    struct Case {
        std::string json;
        std::string_view fault;
    };
    const Case cases[] = {
        {edited(R"(,"lossNotes":[])", ""), "missing field `lossNotes`"},
        {edited(R"("semanticFallback":true)", R"("semanticFallback":"false")"),
         "invalid type: string \"false\", expected a boolean"},
        {edited(R"(,"semanticFallback":true)", ""), "missing field `semanticFallback`"},
        {edited(R"("lossNotes":[])", R"("lossNotes":null)"),
         "invalid type: null, expected a sequence"},
        {edited(R"("checkpointId")", R"("zzz":1,"checkpointId")"),
         "unknown field `zzz`, expected one of `checkpointId`, `sourceDigest`, "
         "`coveredThroughMessageId`, `activeQuery`, `objective`, `userConstraints`, `decisions`, "
         "`rejectedAlternatives`, `completedWork`, `openQuestions`, `nextActions`, "
         "`evidenceReceipts`, `lossNotes`, `semanticFallback`, `promptRevision`, "
         "`estimatorRevision`"},
        {edited(R"("nextActions":[])",
                R"("nextActions":[{"text":"t","sourceMessageIds":[],"x":1}])"),
         "unknown field `x`, expected `text` or `sourceMessageIds`"},
        {edited(R"("userConstraints":[])", R"("userConstraints":[{"text":"t"}])"),
         "missing field `sourceMessageIds`"},
        {edited(R"("userConstraints":[])",
                R"("userConstraints":[{"text":"t","sourceMessageIds":null}])"),
         "invalid type: null, expected a sequence"},
        {edited(R"("userConstraints":[])",
                R"("userConstraints":[{"text":"t","sourceMessageIds":[1]}])"),
         "invalid type: integer `1`, expected a string"},
        {edited(
             R"("userConstraints")",
             R"("activeQuery":{"messageId":"m","exactContent":"c","text":"t"},"userConstraints")"),
         "unknown field `text`, expected `messageId` or `exactContent`"},
        {edited(R"("userConstraints")", R"("objective":"o","userConstraints")"),
         "invalid type: string \"o\", expected struct CheckpointSourceItem"},
        {edited(R"("decisions":[])", R"("decisions":[["d","active"]])"),
         "invalid length 2, expected struct CheckpointDecision with 3 elements"},
        {edited(R"("decisions":[])", R"("decisions":[["d","active",[],"x"]])"),
         "invalid length 4, expected fewer elements in array"},
        {edited(R"("rejectedAlternatives":[])",
                R"("rejectedAlternatives":[{"text":"t","sourceMessageIds":[]}])"),
         "missing field `reason`"},
        {edited(R"("evidenceReceipts":[])", R"("evidenceReceipts":[["t"]])"),
         "invalid length 1, expected struct CheckpointEvidenceReceipt with 6 elements"},
        {edited(R"("evidenceReceipts":[])",
                R"("evidenceReceipts":[{"toolCallId":"t","toolName":"n","range":3}])"),
         "invalid type: integer `3`, expected a string"},
        {edited(R"("evidenceReceipts":[])",
                R"("evidenceReceipts":[{"toolCallId":"t","ToolName":"n"}])"),
         "unknown field `ToolName`, expected one of `toolCallId`, `toolName`, "
         "`workspaceRelativePath`, `range`, `revision`, `contentDigest`"},
        {"[]", "invalid length 0, expected struct ContextCheckpointV1 with 16 elements"},
        {"true", "invalid type: boolean `true`, expected struct ContextCheckpointV1"},
    };
    for (const auto& c : cases) {
        auto result = checkpoint_read(c.json);
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().display(), c.fault) << c.json;
    }
}

}  // namespace
}  // namespace kesto::models
