#include "kesto-models/model_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-models/content.h"

namespace kesto::models {
namespace {

using nlohmann::json;

AgentMessage request_user(std::string id, std::string content = "hi") {
    return {AgentMessage::User{std::move(id), std::move(content), {}}};
}
AgentMessage assistant(std::string id, std::vector<AgentToolCall> calls, std::string content = "") {
    return {AgentMessage::Assistant{std::move(id), std::move(content), std::move(calls)}};
}
AgentToolCall call(std::string id, json arguments = json::object()) {
    return {std::move(id), "read", std::move(arguments)};
}
AgentMessage tool(std::string call_id, std::string content = "ok") {
    return {AgentMessage::Tool{std::move(call_id), std::move(content)}};
}
AgentMessage checkpoint(std::string id) {
    ContextCheckpointV1 c;
    c.checkpoint_id = std::move(id);
    c.source_digest = "sha256:00";
    c.covered_through_message_id = "m0";
    return {AgentMessage::ContextCheckpoint{std::move(c)}};
}
AgentMessage notice(std::string id, std::string terminal = "failed",
                    std::string category = "model") {
    RuntimeNoticeMetadata n;
    n.run_id = "run";
    n.terminal = std::move(terminal);
    n.category = std::move(category);
    n.reason = "provider.timeout";
    return {AgentMessage::RuntimeNotice{std::move(id), "stopped", std::move(n)}};
}
AgentMessage control(std::string id, std::string run = "r1", std::string query = "m:1") {
    return {AgentMessage::ContinuationControl{std::move(id), run, query,
                                              agent_continuation_control_content(run, query)}};
}
AgentImage image(std::uint32_t width, std::uint32_t height, std::uint64_t size,
                 bool loaded = true) {
    AgentImage i;
    i.attachment_id = "att";
    i.media_type = "image/png";
    i.width = width;
    i.height = height;
    i.byte_size = size;
    i.sha256 = std::string(64, 'a');
    if (loaded) i.image_bytes.assign(size, 'x');
    return i;
}
AgentMessage user_with(AgentImage i) {
    return {AgentMessage::User{"u", "look", {std::move(i)}}};
}

TEST(ModelRequestTest, ValidatesTheConversation) {
    const std::string id129(129, 'i');
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"checkpoint then user", {checkpoint("c"), request_user("u")}, ""},
        {"checkpoint second",
         {request_user("u"), checkpoint("c")},
         "context checkpoint must be the unique first message"},
        {"user reuses the checkpoint id",
         {checkpoint("c"), request_user("c")},
         "duplicate message ID c"},
        {"blank checkpoint id", {checkpoint(" ")}, "context checkpoint metadata is invalid"},
        {"results out of order",
         {request_user("u"), assistant("a", {call("x"), call("y")}), tool("y"), tool("x")},
         "tool result y does not match expected call x"},
        {"answered in order",
         {request_user("u"), assistant("a", {call("x"), call("y")}), tool("x"), tool("y"),
          request_user("u2")},
         ""},
        {"user before the result",
         {request_user("u"), assistant("a", {call("x")}), request_user("u2")},
         "every tool call must have exactly one matching result"},
        {"missing result at the end",
         {request_user("u"), assistant("a", {call("x")})},
         "every tool call must have exactly one matching result"},
        {"orphan", {request_user("u"), tool("x")}, "orphan tool result x"},
        {"reused call id",
         {request_user("u"), assistant("a", {call("x")}), tool("x"), assistant("b", {call("x")}),
          tool("x")},
         "duplicate tool call x"},
        {"array arguments",
         {assistant("a", {call("x", json::array())}), tool("x")},
         "tool call x arguments must be an object"},
        {"string arguments",
         {assistant("a", {call("x", "{}")}), tool("x")},
         "tool call x arguments must be an object"},
        {"blank call id",
         {assistant("a", {call(" ")})},
         "tool call identifier or name is outside the supported bounds"},
        {"empty result",
         {assistant("a", {call("x")}), tool("x", "")},
         "tool result x content cannot be empty"},
        {"blank result id",
         {tool(" ")},
         "tool result call identifier is outside the supported bounds"},
        {"empty assistant", {assistant("a", {})}, "assistant message cannot be empty"},
        {"space is content", {request_user("u", " ")}, ""},
        {"empty user", {request_user("u", "")}, "user message content cannot be empty"},
        {"id of 129 bytes", {request_user(id129)}, "message ID is outside the supported bounds"},
        {"id of 128 spaces", {request_user(std::string(128, ' '))}, ""},
        {"8000 by 4000", {user_with(image(8'000, 4'000, 10))}, ""},
        {"8000 by 4001",
         {user_with(image(8'000, 4'001, 10))},
         "image attachment metadata is invalid"},
        {"10 MiB image", {user_with(image(1, 1, 10'485'760))}, ""},
        {"image above 10 MiB",
         {user_with(image(1, 1, 10'485'761))},
         "image attachment metadata is invalid"},
        {"image not loaded",
         {user_with(image(1, 1, 5, false))},
         "image attachment data is unavailable or has the wrong size"},
        {"notice", {notice("n")}, ""},
        {"notice completed",
         {notice("n", "completed")},
         "runtime notice is outside the supported bounds"},
        {"notice category with a space",
         {notice("n", "failed", "bad category")},
         "runtime notice is outside the supported bounds"},
        {"control", {request_user("m:1"), control("k")}, ""},
        {"control with other text",
         {AgentMessage{AgentMessage::ContinuationControl{"k", "r1", "m:1", "resume"}}},
         "continuation control is outside the supported bounds"},
        {"control with a duplicate id",
         {request_user("k"), control("k")},
         "duplicate message ID k"},
    };
    for (const auto& c : cases) {
        ModelRequest request;
        request.messages = c.messages;
        const auto checked = request.validate_messages();
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), ModelError::invalid_request(c.error)) << c.name;
            EXPECT_EQ(checked.error().message(), "model request history was invalid: " + c.error);
        }
    }
}

TEST(ModelRequestTest, LogMetadata) {
    ModelRequest request;
    request.max_output_tokens = 4096;
    request.request_timeout_ms = 600'000;
    request.stream_idle_timeout_ms = 90'000;
    request.max_request_retries = 2;
    request.purpose = ModelRequestPurpose::ContextCompaction;
    request.reasoning_effort = protocol::ModelReasoningEffort::XHigh;
    request.response_language = protocol::ResponseLanguage::ZhHans;
    request.api_key = SecretString(std::string("sk-secret"));
    EXPECT_EQ(request.log_metadata().dump(),
              R"({"maxOutputTokens":4096,"maxRequestRetries":2,"purpose":"contextCompaction",)"
              R"("reasoningEffort":"xhigh","requestTimeoutMs":600000,"responseLanguage":"zh-Hans",)"
              R"("streamIdleTimeoutMs":90000,"thinkingMode":"providerDefault",)"
              R"("workspaceToolsEnabled":false})");
    EXPECT_EQ(request.log_metadata().size(), 9u);

    ModelPromptMetadata prompt;
    prompt.prompt_version = "p1";
    prompt.skill_catalog_version = "s1";
    prompt.loaded_skill_ids = {"a"};
    prompt.loaded_skill_bytes = 12;
    prompt.answer_preferences.answer_register = protocol::AnswerRegister::Technical;
    request.prompt_metadata = prompt;
    const json metadata = request.log_metadata();
    EXPECT_EQ(metadata.size(), 16u);
    EXPECT_EQ(metadata["answerPreferences"].dump(),
              R"({"evidenceDepth":"balanced","register":"technical","verbosity":"balanced",)"
              R"("visualization":"automatic"})");
    EXPECT_EQ(metadata["loadedSkillIds"], json::array({"a"}));
    EXPECT_EQ(metadata["loadedSkillResourceIds"], json::array());
}

TEST(ModelRequestTest, OpenAiReasoningEffort) {
    using E = protocol::ModelReasoningEffort;
    const std::tuple<std::string, E, std::optional<std::string_view>> cases[] = {
        {"GPT-5", E::High, "high"},
        {"openai/gpt-4.1", E::Minimal, "minimal"},
        {"o3", E::High, std::nullopt},
        {"gpt-5", E::ProviderDefault, std::nullopt},
    };
    for (const auto& [model, effort, expected] : cases) {
        ModelRequest request;
        request.model = model;
        request.reasoning_effort = effort;
        EXPECT_EQ(request.openai_reasoning_effort(), expected) << model;
    }
}

TEST(ModelRequestTest, ImageLogMetadataHasNoBytes) {
    EXPECT_EQ(image(2, 3, 4).log_metadata().dump(),
              R"({"attachmentId":"att","byteSize":4,"height":3,"mediaType":"image/png",)"
              R"("sha256":")" +
                  std::string(64, 'a') + R"(","width":2})");
}

}  // namespace
}  // namespace kesto::models
