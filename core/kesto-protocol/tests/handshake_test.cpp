#include "kesto-protocol/handshake.h"

#include <string>

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

RuntimeRecoveryMetadata recovery(std::optional<RuntimeRecoveryProgress> progress) {
    return RuntimeRecoveryMetadata{true, false, RuntimeRecoveryAction::OpenProviderSettings,
                                   std::move(progress)};
}

TEST(AgentInitializeResult, WritesNullBuildAndCapabilitiesUnchanged) {
    const nlohmann::json capabilities = {{"semanticServers", nlohmann::json::array()},
                                         {"zeta", {{"b", 1}, {"a", nullptr}}}};
    const AgentInitializeResult result{
        "1", {"kesto-agent", "0.4.2", std::nullopt}, 16777216, capabilities};

    EXPECT_EQ(result.to_json_value().dump(),
              R"({"capabilities":{"semanticServers":[],"zeta":{"a":null,"b":1}},)"
              R"("maxMessageBytes":16777216,"protocolVersion":"1",)"
              R"("server":{"build":null,"name":"kesto-agent","version":"0.4.2"}})");
}

TEST(AgentInitializeResult, WritesBuildWhenKnown) {
    const AgentInitializeResult result{"1", {"kesto-agent", "0.4.2", "abc123"}, 1024, nullptr};

    const nlohmann::json out = result.to_json_value();

    EXPECT_EQ(out.at("server").at("build"), "abc123");
    EXPECT_TRUE(out.at("capabilities").is_null());
}

TEST(SemanticServerDescriptor, WritesEmptyLanguageListAsArray) {
    const SemanticServerDescriptor descriptor{"gopls", "Go", {}, true};

    EXPECT_EQ(descriptor.to_json_value().dump(),
              R"({"displayName":"Go","id":"gopls","languageIds":[],)"
              R"("managedInstallSupported":true})");
}

TEST(RuntimeRecoveryAction, NamesEveryActionInOrder) {
    const std::pair<RuntimeRecoveryAction, std::string_view> names[] = {
        {RuntimeRecoveryAction::Continue, "continue"},
        {RuntimeRecoveryAction::Resume, "resume"},
        {RuntimeRecoveryAction::OpenProviderSettings, "openProviderSettings"},
        {RuntimeRecoveryAction::RetryCore, "retryCore"},
        {RuntimeRecoveryAction::ReopenWorkspace, "reopenWorkspace"},
        {RuntimeRecoveryAction::AdjustSettings, "adjustSettings"},
        {RuntimeRecoveryAction::StartOver, "startOver"},
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
        EXPECT_EQ(to_string(names[i].first), names[i].second);
    }
}

TEST(RuntimeNoticeMetadata, WithoutRecoveryWritesFourMembersOnly) {
    const RuntimeNoticeMetadata notice{"r-1", "failed", "provider", "rate limited", std::nullopt};

    EXPECT_EQ(notice.to_json_value().dump(),
              R"({"category":"provider","reason":"rate limited","runId":"r-1",)"
              R"("terminal":"failed"})");
}

TEST(RuntimeNoticeMetadata, NestsRecoveryAndProgressThroughTheirWriters) {
    RuntimeRecoveryProgress progress;
    progress.elapsed_ms = 1500;
    progress.model_turns = 2;
    progress.completed_tool_calls = 0;
    const RuntimeNoticeMetadata notice{"r-1", "interrupted", "core", "restart", recovery(progress)};

    EXPECT_EQ(notice.to_json_value().at("recovery").dump(),
              R"({"durable":false,"progress":{"completedToolCalls":0,"elapsedMs":1500,)"
              R"("modelTurns":2},"recommendedAction":"openProviderSettings","resumable":true})");
}

TEST(RuntimeRecoveryMetadata, WithoutProgressHasNoProgressKey) {
    const nlohmann::json out = recovery(std::nullopt).to_json_value();

    EXPECT_FALSE(out.contains("progress"));
    EXPECT_EQ(out.size(), 3u);
}

TEST(RuntimeRecoveryProgress, WritesOnlyKnownValues) {
    RuntimeRecoveryProgress elapsed_only;
    elapsed_only.elapsed_ms = 250;

    EXPECT_EQ(elapsed_only.to_json_value().dump(), R"({"elapsedMs":250})");
    EXPECT_EQ(RuntimeRecoveryProgress{}.to_json_value().dump(), "{}");
}

TEST(AgentImage, WritesAllMembers) {
    const AgentImage image{"att-1", "image/png", 640, 480, 5000000000ULL, "ab12"};

    EXPECT_EQ(image.to_json_value().dump(),
              R"({"attachmentId":"att-1","byteSize":5000000000,"height":480,)"
              R"("mediaType":"image/png","sha256":"ab12","width":640})");
}

TEST(LlmLogTrace, TopLevelRunHasNoParentKey) {
    LlmLogTrace trace{std::nullopt, "orvanel", "ws-1", "s-1", "r-1", "q-1", 0};

    EXPECT_EQ(trace.to_json_value().dump(),
              R"({"providerId":"orvanel","requestId":"q-1","runId":"r-1","sessionId":"s-1",)"
              R"("turn":0,"workspaceId":"ws-1"})");

    trace.parent_run_id = "r-0";
    EXPECT_EQ(trace.to_json_value().at("parentRunId"), "r-0");
}

}  // namespace
}  // namespace kesto::protocol
