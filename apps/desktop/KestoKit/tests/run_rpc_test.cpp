#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Agent/RunRPC.h"

namespace kesto {
namespace {

using nlohmann::json;

RunRPCConfiguration configuration() {
    RunRPCConfiguration c;
    c.sessionID = "S1";
    c.runID = "R1";
    c.overlayGeneration = 0;
    c.model = JSONValue(json{{"providerId", "orvanel"}});
    c.answerPreferences = JSONValue(json{{"verbosity", "concise"}});
    c.responseLanguage = "en";
    c.budget = JSONValue(json{{"maxModelTurns", 40}});
    c.exploration = JSONValue(json{{"maxConcurrent", 4}});
    c.requestPolicy = JSONValue(json{{"maxRequestRetries", 2}});
    return c;
}

std::set<std::string> keys(const JSONValue& value) {
    std::set<std::string> names;
    for (const auto& [key, member] : *value.objectValue()) names.insert(key);
    return names;
}

TEST(RunRPCTest, EachKindSendsExactlyItsKeysAndTheElevenSettings) {
    const std::set<std::string> settings = {"sessionId",
                                            "runId",
                                            "overlayGeneration",
                                            "model",
                                            "answerPreferences",
                                            "workspaceWriteEnabled",
                                            "responseLanguage",
                                            "recordLlmLog",
                                            "budget",
                                            "exploration",
                                            "requestPolicy"};
    auto with = [&](std::set<std::string> own) {
        own.insert(settings.begin(), settings.end());
        return own;
    };
    struct Case {
        RunRPCRequest request;
        std::string method;
        std::set<std::string> keys;
    };
    const Case cases[] = {
        {{RunRPCRequest::Start{configuration(), "q_1", "Why?", JSONValue::array(),
                               JSONValue(json{{"type", "none"}})}},
         "agent/run.start",
         with({"queryMessageId", "prompt", "imageInputs", "scope"})},
        {{RunRPCRequest::Revision{configuration(), "q_2", "q_1", "Why not?"}},
         "agent/query.revise",
         with({"queryMessageId", "targetMessageId", "prompt"})},
        {{RunRPCRequest::Continuation{configuration(), "c_1", "R0"}},
         "agent/run.continue",
         with({"controlId", "interruptedRunId"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.method(), c.method);
        EXPECT_EQ(c.request.timeout(), std::chrono::seconds(30));
        const auto params = c.request.params();
        EXPECT_EQ(keys(params), c.keys) << c.method;
        // Zero is sent, never left out.
        EXPECT_EQ(params.member("overlayGeneration")->dump(), "0");
    }
    const auto start = std::get<RunRPCRequest::Start>(cases[0].request.kind);
    EXPECT_EQ(cases[0].request.params().member("imageInputs")->dump(), "[]");
    EXPECT_EQ(*cases[0].request.params().member("answerPreferences"),
              start.configuration.answerPreferences.json());
}

TEST(RunRPCTest, MessageIdentifiersAreFreshLowerCaseHex) {
    const std::regex question("q_[0-9a-f]{20}");
    const std::regex control("c_[0-9a-f]{20}");
    const auto first = RunRPCRequest::newQueryMessageID();
    EXPECT_TRUE(std::regex_match(first, question)) << first;
    EXPECT_NE(first, RunRPCRequest::newQueryMessageID());
    const auto continuation = RunRPCRequest::newControlID();
    EXPECT_TRUE(std::regex_match(continuation, control)) << continuation;
}

}  // namespace
}  // namespace kesto
