// Each wire format's request body, written as text, against texts recorded from the earlier
// tree-built bodies: one table of requests covering every message kind, replayed provider
// content, tools, efforts, thinking modes, purposes and text that needs escaping or replacing.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kesto-models/anthropic.h"
#include "kesto-models/content.h"
#include "kesto-models/openai.h"
#include "kesto-models/openai_responses.h"
#include "kesto-models/tests/request_body_goldens.h"
#include "kesto-models/tests/support/model_request_samples.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using protocol::ModelReasoningEffort;
using protocol::ModelThinkingMode;

struct BodyCase {
    std::string name;
    ModelRequest request;
    ContinuationProjection projection;
};

// Quotes, backslashes, every kind of control byte, non-ASCII text and malformed UTF-8 (a stray
// continuation byte, an overlong form, an encoded surrogate, a code point past U+10FFFF and a
// sequence cut short at the end).
const std::string kHard =
    "q\"b\\s/ \x01\x1f\x7f\b\f\n\r\t \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xe2\x80\xa8 "
    "\xff \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82";

// The same kinds of text, all well-formed UTF-8, with escapes at both ends and between runs.
const std::string kEscaped =
    "\n\"quoted\" back\\slash /\x01 \x1f\x7f \xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82 \xe2\x80\xa8\t";

ContinuationBlock block(std::vector<json> items) {
    return std::make_shared<const std::vector<json>>(std::move(items));
}

std::vector<AgentMessage> merging_messages() {
    return {
        {AgentMessage::User{"u1", "", {}}},
        {AgentMessage::Assistant{"a1", "one", {}}},
        {AgentMessage::Assistant{
            "a2", "", {{"c1", "f", json::object()}, {"c2", "g", json{{"n", -3}, {"x", 1.5}}}}}},
        {AgentMessage::Tool{"c1", "r1"}},
        {AgentMessage::Tool{"c2", "r2"}},
        {AgentMessage::User{"u2", "next", {}}},
        {AgentMessage::Assistant{"a3", "", {}}},
        {AgentMessage::User{"u3", "last", {}}},
    };
}

std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;

    cases.push_back({"every-role", testing::request_with_every_role(), {}});
    cases.back().request.reasoning_effort = ModelReasoningEffort::Medium;

    cases.push_back({"every-role-title", testing::request_with_every_role(), {}});
    cases.back().request.purpose = ModelRequestPurpose::SessionTitle;
    cases.back().request.tools = nullptr;

    {
        ModelRequest request;
        request.model = "gpt" + kHard;
        request.instructions = kHard;
        request.max_output_tokens = std::numeric_limits<std::uint64_t>::max();
        AgentImage image;
        image.attachment_id = "i" + kHard;
        image.media_type = "image/" + kHard;
        image.image_bytes = kHard;
        ContextCheckpointV1 checkpoint;
        checkpoint.objective = CheckpointSourceItem{kHard, {"m0"}};
        request.messages = {
            {AgentMessage::ContextCheckpoint{checkpoint}},
            {AgentMessage::User{"u" + kHard, kHard, {image}}},
            {AgentMessage::Assistant{"a" + kHard,
                                     kHard,
                                     {{"c" + kHard, "n" + kHard,
                                       json{{kHard, kHard}, {"list", {1, -2, 0.25, nullptr}}}}}}},
            {AgentMessage::Tool{"c" + kHard, kHard}},
            {AgentMessage::RuntimeNotice{
                "n" + kHard, kHard, {"r" + kHard, kHard, kHard, kHard, std::nullopt}}},
            {AgentMessage::ContinuationControl{
                "k", "r" + kHard, "u" + kHard,
                agent_continuation_control_content("r" + kHard, "u" + kHard)}},
        };
        request.tools = json::array({{{"type", "function"},
                                      {"function",
                                       {{"name", "t" + kHard},
                                        {"description", kHard},
                                        {"parameters", {{"type", "object"}, {"title", kHard}}}}}}});
        request.reasoning_effort = ModelReasoningEffort::High;
        cases.push_back({"hard-text", std::move(request), {}});
    }

    {
        ModelRequest request = testing::request_with_every_role();
        request.model = kEscaped;
        request.instructions = kEscaped;
        auto& user = std::get<AgentMessage::User>(request.messages[1].value);
        user.content = kEscaped;
        user.images[0].media_type = kEscaped;
        auto& assistant = std::get<AgentMessage::Assistant>(request.messages[2].value);
        assistant.content = kEscaped;
        assistant.tool_calls[0].arguments = json{{kEscaped, kEscaped}};
        assistant.tool_calls[0].call_id = kEscaped;
        auto& tool = std::get<AgentMessage::Tool>(request.messages[3].value);
        tool.call_id = kEscaped;
        tool.content = kEscaped;
        request.tools[0]["function"]["description"] = kEscaped;
        cases.push_back({"escaped-text", std::move(request), {}});
    }

    {
        ModelRequest request;
        request.model = "GPT-x";
        request.instructions = "sys";
        request.max_output_tokens = 7;
        request.purpose = ModelRequestPurpose::ContextCompaction;
        request.reasoning_effort = ModelReasoningEffort::High;
        request.messages = merging_messages();
        request.tools = json::parse(
            R"([{"function":{"name":"a","parameters":{}}},{"function":{"name":"b"}},{"type":"x"},7,)"
            R"({"function":{"name":"s","description":"d","parameters":{"type":"object"},"strict":true}},)"
            R"({"function":"not an object"},{"function":{"name":5,"description":null,"parameters":[]}}])");
        cases.push_back({"merges-and-odd-tools", request, {}});

        BodyCase replayed{"replay-blocks", request, {}};
        replayed.request.purpose = ModelRequestPurpose::Aside;
        replayed.request.reasoning_effort = ModelReasoningEffort::Low;
        auto& blocks = replayed.projection.state.replay_blocks;
        blocks[1] = {block({{{"type", "thinking"}, {"thinking", kHard}, {"signature", "s"}},
                            {{"type", "text"}, {"text", "one"}}}),
                     10};
        blocks[2] = {block({}), 0};
        blocks[6] = {
            block({{{"type", "reasoning"}, {"encrypted_content", "e"}, {"summary", json::array()}},
                   {{"type", "message"},
                    {"role", "assistant"},
                    {"content", {{{"type", "output_text"}, {"text", "done"}}}}}}),
            3};
        cases.push_back(std::move(replayed));

        BodyCase opening{"replay-first-message", request, {}};
        opening.projection.state.replay_blocks[0] = {
            block({{{"type", "text"}, {"text", "replayed"}}}), 1};
        cases.push_back(std::move(opening));
    }

    {
        ModelRequest request;
        request.tools = json::array();
        cases.push_back({"empty", request, {}});
        request.tools = json{{"function", {{"name", "a"}, {"parameters", json::object()}}}};
        request.messages = {{AgentMessage::Assistant{"a", "", {}}}};
        cases.push_back({"tools-not-a-list", request, {}});
    }

    for (const auto effort : {ModelReasoningEffort::None, ModelReasoningEffort::Minimal,
                              ModelReasoningEffort::XHigh, ModelReasoningEffort::Max}) {
        ModelRequest request = testing::simple_request();
        request.model = "gpt-5-mini";
        request.reasoning_effort = effort;
        cases.push_back({"effort-" + std::string(protocol::read::EnumTraits<ModelReasoningEffort>::
                                                     names[static_cast<std::size_t>(effort)]),
                         std::move(request),
                         {}});
    }
    for (const auto mode : {ModelThinkingMode::Enabled, ModelThinkingMode::Disabled}) {
        ModelRequest request = testing::simple_request();
        request.thinking_mode = mode;
        request.reasoning_effort = ModelReasoningEffort::Medium;  // not a "gpt" model: unsent
        cases.push_back(
            {mode == ModelThinkingMode::Enabled ? "thinking-enabled" : "thinking-disabled",
             std::move(request),
             {}});
    }
    return cases;
}

std::string dumped(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <std::size_t N>
std::string golden(const testing::RequestBodyGolden (&goldens)[N], std::string_view name) {
    for (const auto& recorded : goldens) {
        if (recorded.name == name) return std::string(recorded.body);
    }
    ADD_FAILURE() << "no recorded body for " << name;
    return {};
}

// The projection with each replay block's text known, as a captured block carries it.
ContinuationProjection with_block_texts(ContinuationProjection projection) {
    for (auto& [index, replay] : projection.state.replay_blocks)
        replay.text = std::make_shared<const std::string>(dumped(json(*replay.block)));
    return projection;
}

// The text sent, and the value the model-call log records (read back from it), both give the
// recorded text; so does the text sent when the replay blocks' texts are known.
TEST(RequestBodyTextTest, AnthropicBodiesMatchTheRecordedTexts) {
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = golden(testing::kAnthropicBodies, c.name);
        EXPECT_EQ(anthropic_request_body_text(c.request, c.projection), expected);
        EXPECT_EQ(anthropic_request_body_text(c.request, with_block_texts(c.projection)), expected);
        EXPECT_EQ(dumped(anthropic_request_body_with_continuation(c.request, c.projection)),
                  expected);
    }
}

TEST(RequestBodyTextTest, ChatCompletionsBodiesMatchTheRecordedTexts) {
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = golden(testing::kChatBodies, c.name);
        EXPECT_EQ(chat_completions_request_body_text(c.request), expected);
        EXPECT_EQ(dumped(chat_completions_request_body(c.request)), expected);
    }
}

TEST(RequestBodyTextTest, ResponsesBodiesMatchTheRecordedTexts) {
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = golden(testing::kResponsesBodies, c.name);
        EXPECT_EQ(openai_responses_request_body_text(c.request, c.projection), expected);
        EXPECT_EQ(openai_responses_request_body_text(c.request, with_block_texts(c.projection)),
                  expected);
        EXPECT_EQ(dumped(openai_responses_request_body_with_projection(c.request, c.projection)),
                  expected);
    }
}

}  // namespace
}  // namespace kesto::models
