// The Anthropic provider end to end on the loopback server, its continuation carried between
// turns.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto-models/anthropic.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;

std::string answer_stream(const std::string& text, bool with_thinking) {
    std::vector<json> events = {
        {{"type", "message_start"},
         {"message",
          {{"id", "msg"}, {"content", json::array()}, {"usage", {{"input_tokens", 9}}}}}}};
    std::uint64_t index = 0;
    if (with_thinking) {
        events.push_back({{"type", "content_block_start"},
                          {"index", index},
                          {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
        events.push_back({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}});
        events.push_back({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "signature_delta"}, {"signature", "SIG"}}}});
        ++index;
    }
    events.push_back({{"type", "content_block_start"},
                      {"index", index},
                      {"content_block", {{"type", "text"}, {"text", ""}}}});
    events.push_back({{"type", "content_block_delta"},
                      {"index", index},
                      {"delta", {{"type", "text_delta"}, {"text", text}}}});
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", "end_turn"}}},
                      {"usage", {{"output_tokens", 3}}}});
    events.push_back({{"type", "message_stop"}});
    return testing::anthropic_event_stream(events);
}

ModelRequest turn(std::vector<AgentMessage> messages) {
    ModelRequest request = testing::simple_request();
    request.identity.session_id = "s";
    request.messages = std::move(messages);
    return request;
}

class AnthropicProviderTest : public ::testing::Test {
  protected:
    std::shared_ptr<AnthropicProvider> provider(std::string path = "") {
        return AnthropicProvider::create(server.base_url() + path).value();
    }
    LoopbackModelServer server;
};

TEST_F(AnthropicProviderTest, TwoTurnsReplayTheSignedThinking) {
    const auto anthropic = provider();
    server.enqueue(ScriptedResponse::ok_event_stream(answer_stream("Hello", true)));
    const std::vector<AgentMessage> first = {{AgentMessage::User{"u1", "hi", {}}}};
    auto channel = std::make_shared<ModelStreamChannel>(32);
    const auto result = anthropic->stream(turn(first), channel, support::CancellationToken(), true);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->answer, "Hello");
    EXPECT_EQ((*result->llm_log_payload)["body"]["content"][0]["signature"], "SIG");

    auto committed = first;
    committed.push_back({AgentMessage::Assistant{"a1", "Hello", {}}});
    ASSERT_TRUE(anthropic->continuation_handle()->accept_committed(committed));
    committed.push_back({AgentMessage::User{"u2", "more", {}}});
    server.enqueue(ScriptedResponse::ok_event_stream(answer_stream("More", false)));
    ASSERT_TRUE(anthropic->stream(turn(committed), channel, support::CancellationToken(), false));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-test");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    const json second = json::parse(requests[1].body);
    EXPECT_EQ(second["messages"][1].dump(),
              R"({"content":[{"signature":"SIG","thinking":"hm","type":"thinking"},)"
              R"({"text":"Hello","type":"text"}],"role":"assistant"})");

    // Another instruction text no longer matches: refused before sending, also in the log record.
    auto changed = turn(committed);
    changed.instructions = "other";
    const auto refused = anthropic->stream(changed, channel, support::CancellationToken(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ModelErrorKind::invalidRequest);
    EXPECT_EQ(anthropic->llm_log_request(changed).dump(),
              R"({"api":"anthropic.messages","errorCategory":"invalidRequest"})");
    EXPECT_EQ(server.requests().size(), 2u);
    anthropic->reset_continuation();
    EXPECT_TRUE(
        anthropic->continuation_token_overhead(changed, [](std::string_view) { return 1u; }));
}

TEST_F(AnthropicProviderTest, EndpointPaths) {
    const std::pair<std::string, std::string> cases[] = {{"", "/v1/messages"},
                                                         {"/v1", "/v1/messages"},
                                                         {"/proxy/messages", "/proxy/messages"},
                                                         {"/api", "/api/v1/messages"}};
    for (const auto& [path, target] : cases) {
        server.enqueue(ScriptedResponse::ok_event_stream(answer_stream("a", false)));
        auto channel = std::make_shared<ModelStreamChannel>(32);
        ASSERT_TRUE(provider(path)->stream(turn({{AgentMessage::User{"u1", "hi", {}}}}), channel,
                                           support::CancellationToken(), false));
        EXPECT_EQ(server.requests().back().target, target);
    }
    // Separate providers have separate continuations.
    EXPECT_NE(provider()->continuation_handle(), provider()->continuation_handle());
    const auto refused = AnthropicProvider::create("http://10.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError::invalid_configuration(
                                   "provider endpoint must use HTTPS or explicit loopback HTTP"));
}

TEST_F(AnthropicProviderTest, RefusedPreconditionsMakeNoConnection) {
    using E = protocol::ModelReasoningEffort;
    struct Case {
        std::function<void(ModelRequest&)> change;
        ModelError error;
    };
    const Case cases[] = {
        {[](ModelRequest& r) {
             r.messages.clear(), r.messages.push_back({AgentMessage::User{"u", "", {}}});
         },
         ModelError::invalid_request("user message content cannot be empty")},
        {[](ModelRequest& r) { r.thinking_mode = protocol::ModelThinkingMode::Enabled; },
         ModelError::invalid_configuration(
             "Responses and Anthropic models require provider-default thinking")},
        {[](ModelRequest& r) { r.reasoning_effort = E::XHigh; },
         ModelError::invalid_configuration(
             "Anthropic effort must be providerDefault, low, medium or high")},
        {[](ModelRequest& r) { r.api_key.reset(); }, ModelError::missing_credential()},
        {[](ModelRequest& r) { r.api_key = SecretString(std::string("sk\x7f")); },
         ModelError::transport("request failed")},
    };
    for (const auto& c : cases) {
        ModelRequest request = testing::simple_request();
        c.change(request);
        auto channel = std::make_shared<ModelStreamChannel>(4);
        const auto result =
            provider()->stream(std::move(request), channel, support::CancellationToken(), false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error) << result.error().message();
    }
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(AnthropicProviderTest, AnAnswerWithoutTerminalMarkerFails) {
    const std::string body = answer_stream("a", false);
    server.enqueue(
        ScriptedResponse::ok_event_stream(body.substr(0, body.find("event: message_stop"))));
    auto channel = std::make_shared<ModelStreamChannel>(32);
    const auto result =
        provider()->stream(testing::simple_request(), channel, support::CancellationToken(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::invalid_stream(stream_error::kNoTerminalMarker));
}
}  // namespace
}  // namespace kesto::models
