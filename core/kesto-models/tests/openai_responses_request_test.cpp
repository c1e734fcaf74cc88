#include <gtest/gtest.h>

#include <string>

#include "kesto-models/content.h"
#include "kesto-models/openai_responses.h"
#include "kesto-models/provider_factory.h"
#include "kesto-models/tests/support/model_request_samples.h"

namespace kesto::models {
namespace {

using nlohmann::json;

TEST(ResponsesRequestBodyTest, GoldenBodyWithEveryRoleTwoImagesAndTools) {
    ModelRequest request = testing::request_with_every_role();
    request.reasoning_effort = protocol::ModelReasoningEffort::XHigh;
    json expected = json::parse(R"({
      "include": ["reasoning.encrypted_content"],
      "input": [
        {"content": "CHECKPOINT", "role": "user"},
        {"content": [
           {"text": "Image 1", "type": "input_text"},
           {"detail": "auto", "image_url": "data:image/png;base64,iVBORw==", "type": "input_image"},
           {"text": "Image 2", "type": "input_text"},
           {"detail": "auto", "image_url": "data:image/jpeg;base64,/9j/", "type": "input_image"},
           {"text": "Compare \"these\"", "type": "input_text"}],
         "role": "user"},
        {"content": "Reading.", "role": "assistant"},
        {"arguments": "{\"path\":\"a.rs\"}", "call_id": "c1", "name": "read", "type": "function_call"},
        {"call_id": "c1", "output": "fn main() {}", "type": "function_call_output"},
        {"content": "NOTICE", "role": "user"},
        {"content": "CONTROL", "role": "user"}],
      "instructions": "You are Kesto.",
      "max_output_tokens": 1024,
      "model": "gpt-5",
      "reasoning": {"effort": "xhigh"},
      "store": false,
      "stream": true,
      "tool_choice": "auto",
      "tools": [{"description": "Read a file", "name": "read",
                 "parameters": {"properties": {"path": {"type": "string"}}, "type": "object"},
                 "strict": false, "type": "function"}]})");
    expected["input"][0]["content"] =
        (std::get<AgentMessage::ContextCheckpoint>(request.messages[0].value).checkpoint)
            .render_for_model();
    expected["input"][5]["content"] = runtime_notice_model_content(
        std::get<AgentMessage::RuntimeNotice>(request.messages[4].value));
    expected["input"][6]["content"] = agent_continuation_control_model_content("r1", "u1");
    EXPECT_EQ(
        openai_responses_request_body_with_projection(request, ContinuationProjection{}).dump(),
        expected.dump());

    const auto provider = OpenAIResponsesProvider::create("https://api.example.com/v1").value();
    const json record = provider->llm_log_request(request);
    const auto& images = std::get<AgentMessage::User>(request.messages[1].value).images;
    auto& parts = expected["input"][1]["content"];
    parts[1]["image_url"] = "[redacted image data]";
    parts[1]["_kestoAttachment"] = images[0].log_metadata();
    parts[3]["image_url"] = "[redacted image data]";
    parts[3]["_kestoAttachment"] = images[1].log_metadata();
    EXPECT_EQ(record.dump(), json({{"api", "openai.responses"},
                                   {"method", "POST"},
                                   {"body", expected},
                                   {"_kesto", request.log_metadata()}})
                                 .dump());
    EXPECT_EQ(record.dump().find("sk-golden"), std::string::npos);
}

TEST(ResponsesRequestBodyTest, ToolsReplayAndEmptyInput) {
    ModelRequest request;
    request.model = "o3";
    request.reasoning_effort = protocol::ModelReasoningEffort::High;
    request.tools = json::parse(
        R"([{"function":{"name":"a","parameters":{}}},{"function":{"name":"b","strict":true}},7,{"x":1}])");
    json body = openai_responses_request_body_with_projection(request, ContinuationProjection{});
    EXPECT_EQ(body["input"], json::array());
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_EQ(body["tools"].dump(),
              R"([{"name":"a","parameters":{},"strict":false,"type":"function"},)"
              R"({"name":"b","strict":true,"type":"function"}])");
    request.tools = json::array({7});
    body = openai_responses_request_body_with_projection(request, ContinuationProjection{});
    EXPECT_EQ(body["tools"], json::array());
    EXPECT_EQ(body["tool_choice"], "auto");

    request.messages = {{AgentMessage::User{"u1", "q", {}}},
                        {AgentMessage::Assistant{
                            "a1", "", {{"c1", "f", json::object()}, {"c2", "f", json::object()}}}},
                        {AgentMessage::Tool{"c1", "r"}},
                        {AgentMessage::Tool{"c2", "r"}},
                        {AgentMessage::Assistant{"a2", "", {}}}};
    EXPECT_EQ(
        openai_responses_request_body_with_projection(request, ContinuationProjection{})["input"]
            .size(),
        5u);
    ContinuationProjection projection;
    projection.state.replay_blocks[1] = {
        std::make_shared<const std::vector<json>>(
            std::vector<json>{{{"type", "reasoning"}, {"encrypted_content", "E"}}}),
        5};
    projection.state.replay_blocks[3] = {std::make_shared<const std::vector<json>>(), 0};
    EXPECT_EQ(openai_responses_request_body_with_projection(request, projection)["input"].dump(),
              R"([{"content":"q","role":"user"},{"encrypted_content":"E","type":"reasoning"},)"
              R"({"call_id":"c1","output":"r","type":"function_call_output"}])");
}

TEST(ProviderFactoryTest, BuildsByApiTypeAndRefusesOAuth) {
    using A = protocol::ModelApiType;
    DefaultModelProviderFactory factory;
    protocol::ModelSelection selection;
    selection.endpoint = "https://api.example.com/v1";
    for (const auto type : {A::OpenAi, A::OpenAiResponses, A::Anthropic}) {
        selection.api_type = type;
        auto provider = factory.create(selection);
        ASSERT_TRUE(provider);
        EXPECT_EQ((*provider)->continuation_handle() == nullptr, type == A::OpenAi);
    }
    selection.api_type = A::Anthropic;
    EXPECT_NE(factory.create(selection).value()->continuation_handle(),
              factory.create(selection).value()->continuation_handle());

    selection.endpoint = "http://example.com";
    auto refused = factory.create(selection);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError::invalid_configuration(
                                   "provider endpoint must use HTTPS or explicit loopback HTTP"));
    selection.endpoint = "not a url";
    selection.authentication_mode = protocol::ModelAuthenticationMode::OAuth;
    refused = factory.create(selection);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ModelError::invalid_configuration(
                  "OAuth authentication is not supported by this provider endpoint"));
}

}  // namespace
}  // namespace kesto::models
