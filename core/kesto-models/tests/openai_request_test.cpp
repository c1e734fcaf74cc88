#include <gtest/gtest.h>

#include <string>

#include "kesto-models/content.h"
#include "kesto-models/openai.h"
#include "kesto-models/tests/support/model_request_samples.h"

namespace kesto::models {
namespace {

using nlohmann::json;

const std::string kNotice =
    "[Kesto runtime: notice]\nThe preceding run ended before producing a model final answer.\n"
    "Terminal: interrupted\nCategory: runtime\nReason: core.exit\nUser-visible response: "
    "Stopped.\nPreviously completed tool observations remain available. If the user asks to "
    "continue, resume the unfinished task; do not treat it as completed.";

TEST(ChatRequestBodyTest, GoldenBodyWithEveryRoleTwoImagesAndTools) {
    const ModelRequest request = testing::request_with_every_role();
    json expected = json::parse(R"({
      "max_completion_tokens": 1024,
      "messages": [
        {"content": "You are Kesto.", "role": "system"},
        {"content": "CHECKPOINT", "role": "user"},
        {"content": [
           {"text": "Image 1", "type": "text"},
           {"image_url": {"detail": "auto", "url": "data:image/png;base64,iVBORw=="}, "type": "image_url"},
           {"text": "Image 2", "type": "text"},
           {"image_url": {"detail": "auto", "url": "data:image/jpeg;base64,/9j/"}, "type": "image_url"},
           {"text": "Compare \"these\"", "type": "text"}],
         "role": "user"},
        {"content": "Reading.", "role": "assistant",
         "tool_calls": [{"function": {"arguments": "{\"path\":\"a.rs\"}", "name": "read"},
                         "id": "c1", "type": "function"}]},
        {"content": "fn main() {}", "role": "tool", "tool_call_id": "c1"},
        {"content": "NOTICE", "role": "user"},
        {"content": "CONTROL", "role": "user"}],
      "model": "gpt-5",
      "reasoning_effort": "high",
      "stream": true,
      "stream_options": {"include_usage": true},
      "tool_choice": "auto",
      "tools": [{"function": {"description": "Read a file", "name": "read",
                              "parameters": {"properties": {"path": {"type": "string"}}, "type": "object"}},
                 "type": "function"}]})");
    expected["messages"][1]["content"] =
        (std::get<AgentMessage::ContextCheckpoint>(request.messages[0].value).checkpoint)
            .render_for_model();
    expected["messages"][5]["content"] = kNotice;
    expected["messages"][6]["content"] = agent_continuation_control_model_content("r1", "u1");
    ModelRequest with_effort = request;
    with_effort.reasoning_effort = protocol::ModelReasoningEffort::High;
    EXPECT_EQ(chat_completions_request_body(with_effort).dump(), expected.dump());

    // The log record: the same body, image data replaced by the images' metadata, no key.
    const auto provider = OpenAICompatibleProvider::create("https://api.example.com/v1").value();
    const json record = provider->llm_log_request(with_effort);
    json logged_body = expected;
    auto& parts = logged_body["messages"][2]["content"];
    parts[1]["image_url"] = {
        {"detail", "auto"},
        {"url", "[redacted image data]"},
        {"_kestoAttachment",
         std::get<AgentMessage::User>(request.messages[1].value).images[0].log_metadata()}};
    parts[3]["image_url"] = {
        {"detail", "auto"},
        {"url", "[redacted image data]"},
        {"_kestoAttachment",
         std::get<AgentMessage::User>(request.messages[1].value).images[1].log_metadata()}};
    EXPECT_EQ(record.dump(), json({{"api", "openai.chat.completions"},
                                   {"method", "POST"},
                                   {"body", logged_body},
                                   {"_kesto", with_effort.log_metadata()}})
                                 .dump());
    const std::string text = record.dump();
    EXPECT_EQ(text.find("base64"), std::string::npos);
    EXPECT_EQ(text.find("sk-golden"), std::string::npos);
}

TEST(ChatRequestBodyTest, EffortThinkingToolsAndEmptyMessages) {
    using E = protocol::ModelReasoningEffort;
    using T = protocol::ModelThinkingMode;
    struct Case {
        const char* name;
        std::string model;
        E effort;
        T thinking;
        json tools;
        std::string expected_without_messages;
    };
    const Case cases[] = {
        {"gpt without effort", "gpt-4o", E::ProviderDefault, T::ProviderDefault, json::array(),
         R"({"max_tokens":7,"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})"},
        {"upper-case GPT with xhigh", "My-GPT", E::XHigh, T::ProviderDefault, nullptr,
         R"({"max_completion_tokens":7,"model":"My-GPT","reasoning_effort":"xhigh","stream":true,"stream_options":{"include_usage":true}})"},
        {"effort dropped without gpt", "llama", E::High, T::ProviderDefault, json::object(),
         R"({"max_tokens":7,"model":"llama","stream":true,"stream_options":{"include_usage":true}})"},
        {"thinking enabled", "gpt-5", E::ProviderDefault, T::Enabled, json::array({1}),
         R"({"max_tokens":7,"model":"gpt-5","stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"enabled"},"tool_choice":"auto","tools":[1]})"},
        {"thinking disabled", "x", E::ProviderDefault, T::Disabled, nullptr,
         R"({"max_tokens":7,"model":"x","stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
    };
    for (const auto& c : cases) {
        ModelRequest request;
        request.model = c.model;
        request.max_output_tokens = 7;
        request.reasoning_effort = c.effort;
        request.thinking_mode = c.thinking;
        request.tools = c.tools;
        json body = chat_completions_request_body(request);
        EXPECT_EQ(body["messages"], json::parse(R"([{"content":"","role":"system"}])")) << c.name;
        body.erase("messages");
        EXPECT_EQ(body.dump(), c.expected_without_messages) << c.name;
    }

    ModelRequest request;
    request.messages.push_back({AgentMessage::User{"u1", "", {}}});
    request.messages.push_back({AgentMessage::Assistant{
        "a1", "", {{"c1", "f", json::object()}, {"c2", "g", json{{"b", 1}, {"a", "x"}}}}}});
    request.messages.push_back({AgentMessage::Tool{"c1", ""}});
    request.messages.push_back({AgentMessage::Assistant{"a2", "", {}}});
    EXPECT_EQ(
        chat_completions_request_body(request)["messages"].dump(),
        R"([{"content":"","role":"system"},{"content":"","role":"user"},)"
        R"({"content":null,"role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},)"
        R"({"function":{"arguments":"{\"a\":\"x\",\"b\":1}","name":"g"},"id":"c2","type":"function"}]},)"
        R"({"content":"","role":"tool","tool_call_id":"c1"},{"content":null,"role":"assistant"}])");
}

TEST(ChatRequestBodyTest, ImagesAreNumberedPerMessage) {
    ModelRequest request = testing::request_with_every_role();
    auto user = std::get<AgentMessage::User>(request.messages[1].value);
    user.message_id = "u2";
    user.content = "";
    request.messages.push_back({user});
    const json body = chat_completions_request_body(request);
    const json& parts = body["messages"][7]["content"];
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0]["text"], "Image 1");
    EXPECT_EQ(parts[2]["text"], "Image 2");
    EXPECT_EQ(parts[4], json({{"type", "text"}, {"text", ""}}));
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
}

}  // namespace
}  // namespace kesto::models
