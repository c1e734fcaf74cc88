#include "kesto-models/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesto::models {
namespace {

TEST(ModelResultTest, AnEmptyResultStillWritesAllFiveKeys) {
    EXPECT_EQ(ModelResult{}.serialize().dump(),
              R"({"answer":"","finishReason":"unknown","malformedToolCalls":0,)"
              R"("toolCalls":[],"usage":{}})");
}

TEST(ModelResultTest, WritesEveryFieldButBillingAndTheLogPayload) {
    ModelResult result;
    result.answer = "done";
    result.usage.input_tokens = 115;
    result.usage.output_tokens = 7;
    result.usage.output_duration_ms = 900;
    result.usage.cache_hit_input_tokens = 100;
    result.usage.cache_miss_input_tokens = 15;
    result.usage.cost = 0.0;
    result.usage.context = ContextUsage{1000, 200000, 150000};
    result.usage.billing = BillingUsage{10, 100, 5, true};
    result.tool_calls = {{"c1", "read", {{"path", "a"}}},
                         {"c2", "read", "not an object"},
                         {"c3", "list", nlohmann::json::array({1, 2})},
                         {"c4", "list", nullptr}};
    result.finish_reason = FinishReason::ToolCalls;
    result.malformed_tool_calls = 3;
    result.llm_log_payload = nlohmann::json{{"api", "x"}};
    EXPECT_EQ(result.serialize().dump(),
              R"({"answer":"done","finishReason":"toolCalls","malformedToolCalls":3,"toolCalls":[)"
              R"({"arguments":{"path":"a"},"callId":"c1","toolName":"read"},)"
              R"({"arguments":"not an object","callId":"c2","toolName":"read"},)"
              R"({"arguments":[1,2],"callId":"c3","toolName":"list"},)"
              R"({"arguments":null,"callId":"c4","toolName":"list"}],)"
              R"("usage":{"cacheHitInputTokens":100,"cacheMissInputTokens":15,)"
              R"("context":{"compactionThresholdTokens":150000,"usedTokens":1000,)"
              R"("windowTokens":200000},"cost":0.0,"inputTokens":115,"outputDurationMs":900,)"
              R"("outputTokens":7}})");
}

TEST(ModelResultTest, ACostThatIsNotFiniteIsWrittenAsNull) {
    for (double cost :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        ModelUsage usage;
        usage.cost = cost;
        EXPECT_EQ(usage.serialize().dump(), R"({"cost":null})");
    }
    ModelUsage priced;
    priced.cost = 0.25;
    EXPECT_EQ(priced.serialize().dump(), R"({"cost":0.25})");
}

TEST(ModelResultTest, FinishReasonsHaveFixedSpellings) {
    const std::pair<FinishReason, std::string_view> cases[] = {
        {FinishReason::Stop, "stop"},
        {FinishReason::ToolCalls, "toolCalls"},
        {FinishReason::Length, "length"},
        {FinishReason::ContentFilter, "contentFilter"},
        {FinishReason::Interrupted, "interrupted"},
        {FinishReason::Unknown, "unknown"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(as_str(reason), text);
        EXPECT_EQ(serialize(reason), nlohmann::json(text));
    }
}

TEST(ModelResultTest, DiagnosticTextNamesTheFields) {
    ModelResult result;
    result.answer = "a\xff";
    result.finish_reason = FinishReason::ContentFilter;
    result.usage.input_tokens = 3;
    const std::string text = describe(result);
    EXPECT_NE(text.find("ModelResult { answer: "), std::string::npos) << text;
    EXPECT_NE(text.find("input_tokens: Some(3), output_tokens: None"), std::string::npos) << text;
    EXPECT_NE(text.find("finish_reason: ContentFilter"), std::string::npos) << text;
    EXPECT_NE(text.find("llm_log_payload: None }"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesto::models
