// The Responses provider end to end on the loopback server, its continuation carried between
// turns.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesto-models/openai_responses.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;

const json kReasoning = {
    {"type", "reasoning"}, {"id", "rs"}, {"encrypted_content", "ENC"}, {"summary", json::array()}};
const json kCall = {{"type", "function_call"},
                    {"call_id", "c1"},
                    {"name", "read"},
                    {"arguments", R"({"path":"a"})"}};

std::string tool_call_stream() {
    return testing::responses_event_stream(
        {{{"type", "response.output_item.added"}, {"output_index", 1}, {"item", kCall}},
         {{"type", "response.completed"},
          {"response",
           {{"output", json::array({kReasoning, kCall})},
            {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}}}}}});
}

std::string text_stream(const std::string& text) {
    return testing::responses_event_stream(
        {{{"type", "response.output_text.delta"}, {"delta", text}},
         {{"type", "response.completed"}, {"response", {{"status", "completed"}}}}});
}

class ResponsesProviderTest : public ::testing::Test {
  protected:
    std::shared_ptr<OpenAIResponsesProvider> provider(std::string path = "/v1") {
        return OpenAIResponsesProvider::create(server.base_url() + path).value();
    }
    LoopbackModelServer server;
};

TEST_F(ResponsesProviderTest, TwoTurnsReplayTheEncryptedReasoning) {
    const auto responses = provider();
    server.enqueue(ScriptedResponse::ok_event_stream(tool_call_stream()));
    ModelRequest first = testing::simple_request();
    first.model = "gpt-5";
    first.reasoning_effort = protocol::ModelReasoningEffort::XHigh;
    auto channel = std::make_shared<ModelStreamChannel>(32);
    const auto result = responses->stream(first, channel, support::CancellationToken(), false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->finish_reason, FinishReason::ToolCalls);

    auto messages = first.messages;
    messages.push_back({AgentMessage::Assistant{"a1", "", {{"c1", "read", {{"path", "a"}}}}}});
    messages.push_back({AgentMessage::Tool{"c1", "contents"}});
    ASSERT_TRUE(responses->continuation_handle()->accept_committed(messages));
    ModelRequest second = first;
    second.messages = messages;
    server.enqueue(ScriptedResponse::ok_event_stream(text_stream("done")));
    const auto answered = responses->stream(second, channel, support::CancellationToken(), false);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->answer, "done");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/responses");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(json::parse(requests[0].body)["reasoning"], json({{"effort", "xhigh"}}));
    EXPECT_EQ(json::parse(requests[1].body)["input"],
              json::array(
                  {{{"role", "user"}, {"content", "hello"}},
                   kReasoning,
                   kCall,
                   {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "contents"}}}));

    // The encrypted reasoning makes the block opaque: its output tokens beyond what is visible
    // are hidden.
    const auto overhead = responses->continuation_token_overhead(second, [](std::string_view text) {
        return static_cast<std::uint64_t>(text.size() / 100);
    });
    ASSERT_TRUE(overhead);
    EXPECT_EQ(overhead->hidden_tokens, 1u);  // 2 output tokens, 1 visible

    auto changed = second;
    changed.instructions = "other";
    EXPECT_EQ(responses->llm_log_request(changed).dump(),
              R"({"api":"openai.responses","errorCategory":"invalidRequest"})");
}

TEST_F(ResponsesProviderTest, PathsPreconditionsAndLineLimit) {
    const std::pair<std::string, std::string> paths[] = {{"", "/v1/responses"},
                                                         {"/v1", "/v1/responses"},
                                                         {"/x/responses", "/x/responses"},
                                                         {"/api", "/api/v1/responses"}};
    for (const auto& [path, target] : paths) {
        server.enqueue(ScriptedResponse::ok_event_stream(text_stream("a")));
        auto channel = std::make_shared<ModelStreamChannel>(32);
        ASSERT_TRUE(provider(path)->stream(testing::simple_request(), channel,
                                           support::CancellationToken(), false));
        EXPECT_EQ(server.requests().back().target, target);
    }
    const std::size_t connections = server.connection_count();
    ModelRequest thinking = testing::simple_request();
    thinking.thinking_mode = protocol::ModelThinkingMode::Disabled;
    thinking.api_key.reset();
    auto channel = std::make_shared<ModelStreamChannel>(32);
    auto refused = provider()->stream(thinking, channel, support::CancellationToken(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ModelError::invalid_configuration(
                  "Responses and Anthropic models require provider-default thinking"));
    thinking.thinking_mode = protocol::ModelThinkingMode::ProviderDefault;
    refused = provider()->stream(thinking, channel, support::CancellationToken(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError::missing_credential());
    EXPECT_EQ(server.connection_count(), connections);

    // A line longer than 10 MiB is refused.
    const std::string line = "data: {\"type\":\"x\",\"pad\":\"" +
                             std::string(kMaxResponsesEventLineBytes, 'p') + "\"}\n";
    server.enqueue(ScriptedResponse::ok_event_stream(line + text_stream("a")));
    refused =
        provider()->stream(testing::simple_request(), channel, support::CancellationToken(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError::invalid_stream(stream_error::kOversizedEvent));
}

TEST_F(ResponsesProviderTest, AFailedResponseEndsTheTurn) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: {\"type\":\"response.failed\"}\n"));
    auto channel = std::make_shared<ModelStreamChannel>(32);
    const auto result =
        provider()->stream(testing::simple_request(), channel, support::CancellationToken(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::invalid_stream(stream_error::kFailedResponse));
}
}  // namespace
}  // namespace kesto::models
