#include <gtest/gtest.h>

#include <string>

#include "kesto-models/anthropic.h"
#include "kesto-models/content.h"
#include "kesto-models/tests/support/model_request_samples.h"

namespace kesto::models {
namespace {

using nlohmann::json;

TEST(AnthropicRequestBodyTest, GoldenBodyWithEveryRoleTwoImagesAndTools) {
    ModelRequest request = testing::request_with_every_role();
    request.reasoning_effort = protocol::ModelReasoningEffort::Medium;
    const auto& checkpoint =
        std::get<AgentMessage::ContextCheckpoint>(request.messages[0].value).checkpoint;
    json expected = json::parse(R"({
      "cache_control": {"type": "ephemeral"},
      "max_tokens": 1024,
      "messages": [
        {"content": [
           {"text": "CHECKPOINT", "type": "text"},
           {"text": "Image 1", "type": "text"},
           {"source": {"data": "iVBORw==", "media_type": "image/png", "type": "base64"}, "type": "image"},
           {"text": "Image 2", "type": "text"},
           {"source": {"data": "/9j/", "media_type": "image/jpeg", "type": "base64"}, "type": "image"},
           {"text": "Compare \"these\"", "type": "text"}],
         "role": "user"},
        {"content": [{"text": "Reading.", "type": "text"},
                     {"id": "c1", "input": {"path": "a.rs"}, "name": "read", "type": "tool_use"}],
         "role": "assistant"},
        {"content": [{"content": "fn main() {}", "tool_use_id": "c1", "type": "tool_result"},
                     {"text": "NOTICE", "type": "text"},
                     {"text": "CONTROL", "type": "text"}],
         "role": "user"}],
      "model": "gpt-5",
      "output_config": {"effort": "medium"},
      "stream": true,
      "system": "You are Kesto.",
      "tool_choice": {"type": "auto"},
      "tools": [{"description": "Read a file", "input_schema": {"properties": {"path": {"type": "string"}}, "type": "object"},
                 "name": "read"}]})");
    expected["messages"][0]["content"][0]["text"] = checkpoint.render_for_model();
    expected["messages"][2]["content"][1]["text"] = runtime_notice_model_content(
        std::get<AgentMessage::RuntimeNotice>(request.messages[4].value));
    expected["messages"][2]["content"][2]["text"] =
        agent_continuation_control_model_content("r1", "u1");
    const ContinuationProjection none;
    json body = anthropic_request_body_with_continuation(request, none);
    EXPECT_EQ(body.dump(), expected.dump());

    const auto provider = AnthropicProvider::create("https://api.example.com").value();
    const json record = provider->llm_log_request(request);
    const auto& images = std::get<AgentMessage::User>(request.messages[1].value).images;
    auto& parts = expected["messages"][0]["content"];
    for (const auto& [at, image] : {std::pair{2, 0}, {4, 1}}) {
        parts[at]["source"]["data"] = "[redacted image data]";
        parts[at]["source"]["_kestoAttachment"] = images[image].log_metadata();
    }
    EXPECT_EQ(record.dump(), json({{"api", "anthropic.messages"},
                                   {"method", "POST"},
                                   {"body", expected},
                                   {"_kesto", request.log_metadata()}})
                                 .dump());
    EXPECT_EQ(record.dump().find("sk-golden"), std::string::npos);
}

TEST(AnthropicRequestBodyTest, MessagesMergeAndReplayedContentReplacesItsMessage) {
    ModelRequest request;
    request.purpose = ModelRequestPurpose::SessionTitle;
    request.tools = json::parse(
        R"([{"function":{"name":"a","parameters":{}}},{"function":{"name":"b"}},{"type":"x"},7])");
    request.messages = {
        {AgentMessage::User{"u1", "", {}}},
        {AgentMessage::Assistant{"a1", "one", {}}},
        {AgentMessage::Assistant{
            "a2", "", {{"c1", "f", json::object()}, {"c2", "g", json::object()}}}},
        {AgentMessage::Tool{"c1", "r1"}},
        {AgentMessage::Tool{"c2", "r2"}},
        {AgentMessage::User{"u2", "next", {}}},
        {AgentMessage::Assistant{"a3", "", {}}},
    };
    json body = anthropic_request_body_with_continuation(request, ContinuationProjection{});
    EXPECT_FALSE(body.contains("cache_control"));
    EXPECT_FALSE(body.contains("output_config"));
    EXPECT_EQ(body["tools"], json::parse(R"([{"description":"","input_schema":{},"name":"a"}])"));
    EXPECT_EQ(
        body["messages"].dump(),
        R"([{"content":[{"text":"","type":"text"}],"role":"user"},)"
        R"({"content":[{"text":"one","type":"text"},{"id":"c1","input":{},"name":"f","type":"tool_use"},)"
        R"({"id":"c2","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},)"
        R"({"content":"r2","tool_use_id":"c2","type":"tool_result"},{"text":"next","type":"text"}],"role":"user"}])");

    // Replayed raw content stands in for message 1; an empty replay removes message 2.
    ContinuationProjection projection;
    projection.state.replay_blocks[1] = {
        std::make_shared<const std::vector<json>>(
            std::vector<json>{{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}},
                              {{"type", "text"}, {"text", "one"}}}),
        10};
    projection.state.replay_blocks[2] = {std::make_shared<const std::vector<json>>(), 0};
    body = anthropic_request_body_with_continuation(request, projection);
    EXPECT_EQ(
        body["messages"][1].dump(),
        R"({"content":[{"signature":"s","thinking":"t","type":"thinking"},{"text":"one","type":"text"}],"role":"assistant"})");
    EXPECT_EQ(body["messages"][2]["role"], "user");
    EXPECT_EQ(body["messages"].size(), 3u);
}

}  // namespace
}  // namespace kesto::models
