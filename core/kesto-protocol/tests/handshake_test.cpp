#include "kesto-protocol/handshake.h"

#include <string>

#include <gtest/gtest.h>

namespace kesto::protocol {
namespace {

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
