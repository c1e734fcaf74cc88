// The chat-completions provider end to end on the loopback server.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto-models/openai.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;

json chunk(json delta, json finish = nullptr) {
    return {
        {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

std::string data_line(const json& value) {
    return "data: " + value.dump() + "\n\n";
}

class ChatProviderTest : public ::testing::Test {
  protected:
    std::shared_ptr<OpenAICompatibleProvider> provider(std::string path = "/v1") {
        return OpenAICompatibleProvider::create(server.base_url() + path).value();
    }

    LoopbackModelServer server;
};

TEST_F(ChatProviderTest, ATurnPostsTheBodyAndReturnsTheResult) {
    server.enqueue(ScriptedResponse::ok_event_stream(testing::chat_completions_event_stream(
        {chunk({{"role", "assistant"}, {"reasoning_content", "hm"}}),
         chunk({{"content", "Hi"}}),
         chunk(json::object(), "stop"),
         {{"choices", json::array()},
          {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}}}})));
    const auto request = testing::request_with_every_role();
    auto channel = std::make_shared<ModelStreamChannel>(16);
    const auto result = provider()->stream(request, channel, support::CancellationToken(), true);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->answer, "Hi");
    EXPECT_EQ(result->finish_reason, FinishReason::Stop);
    EXPECT_EQ(result->usage.serialize().dump(), R"({"inputTokens":5,"outputTokens":1})");
    ASSERT_TRUE(result->llm_log_payload);
    EXPECT_EQ((*result->llm_log_payload)["api"], "openai.chat.completions");
    std::vector<std::string> deltas;
    while (auto delta = channel->try_receive()) deltas.push_back(testing::render_delta(*delta));
    EXPECT_EQ(deltas, (std::vector<std::string>{"reasoning:hm", "text:Hi",
                                                R"(usage:{"inputTokens":5,"outputTokens":1})"}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-golden");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(json::parse(requests[0].body), chat_completions_request_body(request));
}

TEST_F(ChatProviderTest, ThePathIsAppendedOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"/v1/chat/completions", "/v1/chat/completions"},
        {"/v1", "/v1/chat/completions"},
        {"", "/chat/completions"},
        {"/v1/Chat/Completions", "/v1/Chat/Completions/chat/completions"},
    };
    for (const auto& [path, target] : cases) {
        server.enqueue(ScriptedResponse::ok_event_stream(
            testing::chat_completions_event_stream({chunk({{"content", "a"}}, "stop")})));
        auto channel = std::make_shared<ModelStreamChannel>(16);
        ASSERT_TRUE(provider(path)->stream(testing::simple_request(), channel,
                                           support::CancellationToken(), false))
            << path;
        EXPECT_EQ(server.requests().back().target, target);
    }
}

TEST_F(ChatProviderTest, RefusedPreconditionsMakeNoConnection) {
    using E = protocol::ModelReasoningEffort;
    using T = protocol::ModelThinkingMode;
    struct Case {
        const char* name;
        std::function<void(ModelRequest&)> change;
        ModelError error;
    };
    const Case cases[] = {
        {"invalid history",
         [](ModelRequest& r) {
             r.messages.push_back({AgentMessage::Tool{"x", "y"}});
         },
         ModelError::invalid_request("orphan tool result x")},
        {"effort and thinking",
         [](ModelRequest& r) {
             r.reasoning_effort = E::Low;
             r.thinking_mode = T::Enabled;
         },
         ModelError::invalid_configuration(
             "Explicit reasoning effort and thinking cannot be combined")},
        {"no key", [](ModelRequest& r) { r.api_key.reset(); }, ModelError::missing_credential()},
        {"key with a line break",
         [](ModelRequest& r) { r.api_key = SecretString(std::string("sk\r\nX-Injected: 1")); },
         ModelError::transport("request failed")},
    };
    for (const auto& c : cases) {
        ModelRequest request = testing::simple_request();
        c.change(request);
        auto channel = std::make_shared<ModelStreamChannel>(4);
        const auto result =
            provider()->stream(std::move(request), channel, support::CancellationToken(), false);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
    }
    EXPECT_EQ(server.connection_count(), 0u);
    // Thinking alone, or effort alone, is allowed.
    for (const auto& [effort, thinking] :
         {std::pair{E::ProviderDefault, T::Disabled}, {E::Max, T::ProviderDefault}}) {
        server.enqueue(ScriptedResponse::ok_event_stream(
            testing::chat_completions_event_stream({chunk({{"content", "a"}}, "stop")})));
        ModelRequest request = testing::simple_request();
        request.reasoning_effort = effort;
        request.thinking_mode = thinking;
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EXPECT_TRUE(
            provider()->stream(std::move(request), channel, support::CancellationToken(), false));
    }
}

TEST_F(ChatProviderTest, AnAnswerWithoutTerminalMarkerFails) {
    server.enqueue(ScriptedResponse::ok_event_stream(data_line(chunk({{"content", "a"}}))));
    auto channel = std::make_shared<ModelStreamChannel>(16);
    const auto result =
        provider()->stream(testing::simple_request(), channel, support::CancellationToken(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::invalid_stream(stream_error::kNoTerminalMarker));
}
TEST_F(ChatProviderTest, HasNoContinuation) {
    const auto chat = provider();
    EXPECT_EQ(chat->continuation_handle(), nullptr);
    const auto overhead = chat->continuation_token_overhead(
        testing::request_with_every_role(), [](std::string_view) { return std::uint64_t{1}; });
    ASSERT_TRUE(overhead);
    EXPECT_EQ(overhead->visible_tokens, 0u);
    EXPECT_EQ(overhead->hidden_tokens, 0u);
    chat->reset_continuation();
    chat->discard_continuation_candidate();
    EXPECT_FALSE(chat->continuation_auth_identity(support::CancellationToken()));
}

}  // namespace
}  // namespace kesto::models
