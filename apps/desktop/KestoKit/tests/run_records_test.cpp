#include <gtest/gtest.h>

#include "Agent/RunRecords.h"

namespace kesto {
namespace {

using nlohmann::json;

TEST(RuntimeRecoveryTest, RecoveryAndNoticesReadAndWriteTheirKeys) {
    const json recovery = {
        {"resumable", true}, {"durable", false}, {"recommendedAction", "retryCore"}};
    const auto read = RuntimeRecoveryMetadata::fromStored(recovery);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->progress);
    EXPECT_EQ(read->stored(), recovery);
    auto withProgress = recovery;
    withProgress["progress"] = {{"elapsedMs", 65000}};
    const auto progressed = RuntimeRecoveryMetadata::fromStored(withProgress);
    EXPECT_EQ(progressed->progress, (RuntimeRecoveryProgress{65000u, std::nullopt, std::nullopt}));
    EXPECT_EQ(progressed->stored()["progress"], (json{{"elapsedMs", 65000}}));
    auto other = *read;
    other.durable = true;
    EXPECT_NE(other, *read);
    EXPECT_EQ(RuntimeRecoveryProgress::fromStored(json::object()), RuntimeRecoveryProgress{});

    const json refused[] = {
        {{"resumable", true}, {"durable", false}, {"recommendedAction", "retry_core"}},
        {{"resumable", true}, {"durable", false}, {"recommendedAction", "RetryCore"}},
        {{"resumable", "yes"}, {"durable", false}, {"recommendedAction", "resume"}},
        {{"resumable", true},
         {"durable", false},
         {"recommendedAction", "resume"},
         {"progress", {{"elapsedMs", -1}}}},
        {{"resumable", true},
         {"durable", false},
         {"recommendedAction", "resume"},
         {"progress", {{"elapsedMs", 1.5}}}},
        {{"durable", false}, {"recommendedAction", "resume"}},
    };
    for (const auto& r : refused) EXPECT_FALSE(RuntimeRecoveryMetadata::fromStored(r)) << r.dump();

    const json notice = {{"runId", "R"},
                         {"terminal", "cancelled"},
                         {"category", "runtime"},
                         {"reason", "stopped"},
                         {"recovery", recovery}};
    EXPECT_EQ(RuntimeNoticeMetadata::fromStored(notice)->stored(), notice);
    auto misspelt = notice;
    misspelt.erase("runId");
    misspelt["runID"] = "R";
    EXPECT_FALSE(RuntimeNoticeMetadata::fromStored(misspelt));
}

TEST(WorkspaceMutationReceiptTest, OptionalMembersStayOptional) {
    const json receipt = {{"mutationId", "M"},
                          {"runId", "R"},
                          {"runInputId", "I"},
                          {"toolCallId", "T"},
                          {"operation", "delete"},
                          {"path", "a.txt"},
                          {"committedAt", "2026-01-02T03:04:05.5Z"},
                          {"source", "normal"}};
    const auto read = WorkspaceMutationReceipt::fromStored(receipt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stored(), (json{{"mutationId", "M"},
                                    {"runId", "R"},
                                    {"runInputId", "I"},
                                    {"toolCallId", "T"},
                                    {"operation", "delete"},
                                    {"path", "a.txt"},
                                    {"committedAt", "2026-01-02T03:04:05.500Z"},
                                    {"source", "normal"}}));
    auto full = receipt;
    full["beforeRevision"] = "sha256:a";
    full["afterByteSize"] = 12;
    EXPECT_EQ(WorkspaceMutationReceipt::fromStored(full)->afterByteSize, 12u);
    auto recovered = *read;
    recovered.source = WorkspaceMutationCommitSource::recovered;
    EXPECT_NE(recovered, *read);
    EXPECT_EQ(recovered.id(), read->id());
    for (const auto& [key, bad] :
         std::vector<std::pair<std::string, json>>{{"operation", "Update"},
                                                   {"afterByteSize", -3},
                                                   {"committedAt", "yesterday"},
                                                   {"source", "manual"}}) {
        auto broken = receipt;
        broken[key] = bad;
        EXPECT_FALSE(WorkspaceMutationReceipt::fromStored(broken)) << key;
    }
}

TEST(EvidenceTest, KeysAreLowerCaseIdAndRevisionsCompareByValue) {
    const json evidence = {
        {"evidenceId", "E"},
        {"workspaceId", "W"},
        {"path", "a.swift"},
        {"range",
         {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 2}, {"character", 0}}}}},
        {"source", "bufferOverlay"},
        {"revision", {{"kind", "bufferRevision"}, {"value", 7}}},
        {"label", "a.swift:2"}};
    const auto read = Evidence::fromStored(evidence);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stored(), evidence);
    auto capital = evidence;
    capital.erase("evidenceId");
    capital["evidenceID"] = "E";
    EXPECT_FALSE(Evidence::fromStored(capital));
    EXPECT_EQ((Revision{"bufferRevision", JSONValue::integer(7)}),
              (Revision{"bufferRevision", JSONValue::number(7.0)}));
    EXPECT_NE((Revision{"bufferRevision", JSONValue::integer(7)}),
              (Revision{"contentHash", JSONValue::integer(7)}));
}

}  // namespace
}  // namespace kesto
