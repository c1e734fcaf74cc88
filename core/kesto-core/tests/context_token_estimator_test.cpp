#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kesto-core/context/token_estimator.h"
#include "kesto-models/content.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using nlohmann::json;
using token_estimator::O200kEstimator;
using token_estimator::TokenEstimate;

std::uint64_t count(std::string_view text) {
    return O200kEstimator::count(text);
}

AgentMessage estimator_user(std::string content,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {}) {
    AgentMessage::User value{"m:1", std::move(content), {}};
    for (const auto& [width, height] : sizes) {
        models::AgentImage image;
        image.width = width;
        image.height = height;
        value.images.push_back(image);
    }
    return AgentMessage{value};
}

TEST(TokenEstimator, MessageTermsFollowTheirRole) {
    AgentMessage::Assistant assistant{"m:2", "Let me look.", {}};
    assistant.tool_calls.push_back({"c1", "read_file", json{{"path", "a.cpp"}, {"line", 3}}});
    AgentMessage::RuntimeNotice notice;
    notice.message_id = "m:3";
    notice.content = "Resuming";
    const AgentMessage checkpoint{AgentMessage::ContextCheckpoint{}};
    const struct {
        const char* name;
        AgentMessage message;
        std::uint64_t tokens;
    } cases[] = {
        {"user", estimator_user("hello there"), count("user") + count("hello there")},
        {"image 0x0 and 56x29", estimator_user("x", {{0, 0}, {56, 29}}),
         count("user") + count("x") + count("Image 1") + 1 + count("Image 2") + 4},
        {"assistant", AgentMessage{assistant},
         count("assistant") + count("Let me look.") + count("read_file") +
             count(R"({"line":3,"path":"a.cpp"})")},
        {"tool", AgentMessage{AgentMessage::Tool{"c1", "result"}}, count("tool") + count("result")},
        {"notice", AgentMessage{notice},
         count("user") + count(models::runtime_notice_model_content(notice))},
        {"checkpoint", checkpoint,
         count("user") + count(models::ContextCheckpointV1{}.render_for_model())},
        {"continuation", AgentMessage{AgentMessage::ContinuationControl{"c", "r", "m", "go on"}},
         count("user") + count("go on")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_estimator::estimate_messages(std::span(&c.message, 1)), c.tokens) << c.name;
    }
}

TEST(TokenEstimator, FramingAndMultiplier) {
    const std::vector<AgentMessage> one = {estimator_user("hi")};
    const json two_tools = json::array({json{{"name", "a"}}, json{{"name", "b"}}});
    const std::uint64_t message = count("user") + count("hi");
    const struct {
        const char* name;
        json tools;
        std::size_t messages;
        const char* api;
        std::uint32_t multiplier;
        std::uint64_t base;
        std::uint64_t framing;
    } cases[] = {
        {"nothing", nullptr, 0, "openai", 10'000, count("sys") + count("null"), 16},
        {"object tools", json{{"k", 1}}, 0, "anthropic", 11'200, count("sys") + count(R"({"k":1})"),
         16},
        {"array tools", two_tools, 0, "openai", 10'000, count("sys") + count(two_tools.dump()),
         16 + 8},
        {"chat message", nullptr, 1, "openai", 10'000, count("sys") + count("null") + message,
         16 + 8},
        {"responses message", nullptr, 1, "openaiResponses", 10'000,
         count("sys") + count("null") + message, 16 + 10},
        {"anthropic message", nullptr, 1, "anthropic", 12'000,
         count("sys") + count("null") + message, 16 + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenEstimate estimate = O200kEstimator::estimate_request(
            "sys", c.tools, std::span(one).first(c.messages), c.api, c.multiplier);
        const std::uint32_t multiplier = std::max<std::uint32_t>(c.multiplier, 11'200);
        EXPECT_EQ(estimate.base_tokens, c.base);
        EXPECT_EQ(estimate.framing_tokens, c.framing);
        EXPECT_EQ(estimate.multiplier, multiplier);
        EXPECT_EQ(estimate.estimated_tokens, ((c.base + c.framing) * multiplier + 9'999) / 10'000);
        EXPECT_EQ(estimate.provider_overhead_tokens, 0u);
        EXPECT_EQ(estimate.estimator_revision, "o200k-base-continuation-v6");
    }
}

TEST(TokenEstimator, ToolsCountAsWrittenWhenEqualValuesAreWrittenApart) {
    // Each pair is equal as JSON; the second is estimated right after the first.
    const std::pair<json, json> pairs[] = {
        {json::array({{{"n", 1}}}), json::array({{{"n", 1.0}}})},
        {json{{"n", 0.0}}, json{{"n", -0.0}}},
        {json{{"n", 2}}, json{{"n", 2u}}},
        {json::array({json{{"n", "a"}}}), json::array({json{{"n", "a"}}})},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(second.dump());
        for (const json* tools : {&first, &second, &first}) {
            EXPECT_EQ(
                O200kEstimator::estimate_request("", *tools, {}, "openai", 10'000).base_tokens,
                count("") + count(tools->dump()));
        }
    }
}

TEST(TokenEstimator, ProviderOverheadIsScaledApartAndSaturates) {
    const TokenEstimate plain =
        O200kEstimator::estimate_request("sys", nullptr, {}, "openai", 11'200);
    const TokenEstimate with = TokenEstimate::with_provider_overhead(plain, 0, 100);
    EXPECT_EQ(with.estimated_tokens, plain.estimated_tokens + 112);
    EXPECT_EQ(with.provider_overhead_tokens, 100u);

    TokenEstimate raised = plain;
    raised.multiplier = 20'000;
    EXPECT_EQ(TokenEstimate::with_provider_overhead(raised, 0, 100).estimated_tokens -
                  TokenEstimate::with_provider_overhead(raised, 0, 0).estimated_tokens,
              112u);

    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const TokenEstimate huge = TokenEstimate::with_provider_overhead(plain, max, max);
    EXPECT_EQ(huge.base_tokens, max);
    EXPECT_EQ(huge.provider_overhead_tokens, max);
    EXPECT_GE(huge.estimated_tokens, max / 10'000);
}

TEST(TokenEstimator, NextUtf8CharDecodesOneCharacter) {
    const std::string text = "a\u00e9\u20ac\U0001F600";
    const std::pair<std::size_t, token_estimator::Utf8Char> cases[] = {
        {0, {U'a', 1}}, {1, {U'\u00e9', 2}}, {3, {U'\u20ac', 3}}, {6, {U'\U0001F600', 4}}};
    for (const auto& [at, expected] : cases) {
        EXPECT_EQ(token_estimator::next_utf8_char(text, at), expected);
    }
}

}  // namespace
}  // namespace kesto::core
