#include "kesto-protocol/workspace_results.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kesto-protocol/responses.h"

namespace kesto::protocol {
namespace {

TEST(WorkspaceOpenResult, WritesSortedKeysAndKeepsCapabilityOrder) {
    WorkspaceOpenResult result;
    result.workspace_id = "ws-1";
    result.overlay_generation = 7;

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"agentAccessMode":"readOnlyByDefault",)"
              R"("agentMutationCapabilities":["replaceText","createFile","deleteFile"],)"
              R"("backend":"localFs","grantKind":"nativePath","overlayGeneration":7,)"
              R"("workspaceId":"ws-1"})");
}

TEST(OverlayUpdateResult, WritesLargestGenerationUnsigned) {
    const OverlayUpdateResult result{std::numeric_limits<std::uint64_t>::max(), 0};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"acceptedGeneration":18446744073709551615,"documentCount":0})");
}

TEST(FileSearchResult, WritesNullLimitReasonAndPathOnlyMatches) {
    const FileSearchResult result{{{"src/a.rs"}, {"b.txt"}}, 12, false, std::nullopt};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"entriesScanned":12,"limitReason":null,)"
              R"("matches":[{"path":"src/a.rs"},{"path":"b.txt"}],"truncated":false})");
}

TEST(SearchResults, WriteEachLimitReasonByItsOwnEnumeration) {
    const std::pair<FileSearchLimitReason, std::string_view> file_reasons[] = {
        {FileSearchLimitReason::Matches, "matches"},
        {FileSearchLimitReason::Entries, "entries"},
        {FileSearchLimitReason::WallTime, "wallTime"},
    };
    for (const auto& [reason, name] : file_reasons) {
        const FileSearchResult result{{}, 0, true, reason};
        EXPECT_EQ(result.to_json_value().at("limitReason"), name);
    }

    const std::pair<WorkspaceContentSearchLimitReason, std::string_view> content_reasons[] = {
        {WorkspaceContentSearchLimitReason::Matches, "matches"},
        {WorkspaceContentSearchLimitReason::OutputBytes, "outputBytes"},
        {WorkspaceContentSearchLimitReason::WallTime, "wallTime"},
    };
    for (const auto& [reason, name] : content_reasons) {
        const WorkspaceContentSearchResult result{{}, 0, true, reason};
        EXPECT_EQ(result.to_json_value().at("limitReason"), name);
    }
}

TEST(WorkspaceContentSearchResult, WritesMatchWithFullRangeAndNullLimitReason) {
    const WorkspaceContentSearchResult result{
        {{"src/main.rs", {{3, 4}, {3, 9}}, "let value = 1;", false}}, 40, false, std::nullopt};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"filesScanned":40,"limitReason":null,"matches":[{"lineText":"let value = 1;",)"
              R"("lineTextTruncated":false,"path":"src/main.rs",)"
              R"("range":{"end":{"character":9,"line":3},"start":{"character":4,"line":3}}}],)"
              R"("truncated":false})");
}

TEST(ReferenceResolveResult, WithoutCandidatesStillReportsCountsAndMatchKinds) {
    EXPECT_EQ((ReferenceResolveResult{{}, 5, true}.to_json_value().dump()),
              R"({"candidates":[],"filesScanned":5,"truncated":true})");

    const ReferenceResolveResult result{{{"a.rs", CodeReferenceMatchKind::Exact},
                                         {"x/a.rs", CodeReferenceMatchKind::Suffix},
                                         {"b/a.rs", CodeReferenceMatchKind::FileName},
                                         {"ab.rs", CodeReferenceMatchKind::Fuzzy}},
                                        9,
                                        false};
    EXPECT_EQ(result.to_json_value().at("candidates").dump(),
              R"([{"matchKind":"exact","path":"a.rs"},{"matchKind":"suffix","path":"x/a.rs"},)"
              R"({"matchKind":"fileName","path":"b/a.rs"},{"matchKind":"fuzzy","path":"ab.rs"}])");
}

TEST(WorkspaceResults, AreWrittenAsTheResultOfASuccessResponse) {
    const auto message = rpc::success_response("req-3", OverlayUpdateResult{4, 2});
    const auto encoded = RpcMessage::encode(message);

    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(
        *encoded,
        R"({"id":"req-3","jsonrpc":"2.0","result":{"acceptedGeneration":4,"documentCount":2}})");
}

}  // namespace
}  // namespace kesto::protocol
