// The chat-completions provider end to end on the loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesto-models/openai.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/prompt_cancellation.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::BodyStep;
using testing::Gate;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

support::Deadline soon() {
    return support::Deadline::after(10s);
}

json chunk(json delta, json finish = nullptr) {
    return {{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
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
        {chunk({{"role", "assistant"}, {"reasoning_content", "hm"}}), chunk({{"content", "Hi"}}),
         chunk(json::object(), "stop"),
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}}}})));
    const auto request = testing::request_with_every_role();
    auto channel = std::make_shared<ModelStreamChannel>(16);
    const auto result =
        provider()->stream(request, channel, support::CancellationToken(), true);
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
         [](ModelRequest& r) { r.messages.push_back({AgentMessage::Tool{"x", "y"}}); },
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
        const auto result = provider()->stream(std::move(request), channel,
                                               support::CancellationToken(), false);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().message();
    }
    EXPECT_EQ(server.connection_count(), 0u);
    // Thinking alone, or effort alone, is allowed.
    for (const auto& [effort, thinking] : {std::pair{E::ProviderDefault, T::Disabled}, {E::Max, T::ProviderDefault}}) {
        server.enqueue(ScriptedResponse::ok_event_stream(
            testing::chat_completions_event_stream({chunk({{"content", "a"}}, "stop")})));
        ModelRequest request = testing::simple_request();
        request.reasoning_effort = effort;
        request.thinking_mode = thinking;
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EXPECT_TRUE(provider()->stream(std::move(request), channel, support::CancellationToken(), false));
    }
}

TEST_F(ChatProviderTest, FailedStatusesAndBrokenStreams) {
    const std::string context_body =
        R"({"error":{"code":"context_length_exceeded","message":"This model's maximum context length is 128,000 tokens. However, you requested 130,000 tokens."}})";
    struct Case {
        ScriptedResponse response;
        ModelError expected;
    };
    const Case cases[] = {
        {ScriptedResponse::error(401, context_body), ModelError::authentication()},
        {ScriptedResponse::error(403, ""), ModelError::authentication()},
        {ScriptedResponse::error(429, "", {{"Retry-After", "7"}}), ModelError::rate_limited(7)},
        {ScriptedResponse::error(400, context_body), ModelError::context_window_exceeded(128000)},
        {ScriptedResponse::error(413, "Input exceeds the context window"),
         ModelError::context_window_exceeded(std::nullopt)},
        {ScriptedResponse::error(422, "{}"), ModelError::http(422, std::nullopt)},
        {ScriptedResponse::error(500, "", {{"Retry-After", "30"}}), ModelError::http(500, 30)},
        {ScriptedResponse::error(501, ""), ModelError::http(501, std::nullopt)},
        {ScriptedResponse::error(302, "", {{"Location", server.base_url() + "/x"}}),
         ModelError::http(302, std::nullopt)},
        {ScriptedResponse::ok_event_stream(data_line(chunk({{"content", "a"}}))),
         ModelError::invalid_stream(stream_error::kNoTerminalMarker)},
        {ScriptedResponse::ok_event_stream({BodyStep::bytes(data_line(chunk({{"content", "a"}}))),
                                            BodyStep::close_connection()}),
         ModelError::transport("response stream interrupted")},
    };
    for (const auto& c : cases) {
        server.enqueue(c.response);
        auto channel = std::make_shared<ModelStreamChannel>(16);
        const auto result = provider()->stream(testing::simple_request(), channel,
                                               support::CancellationToken(), false);
        ASSERT_FALSE(result) << c.response.status;
        EXPECT_EQ(result.error(), c.expected) << c.response.status << ": " << result.error().message();
    }
}

TEST_F(ChatProviderTest, CancellationEndsTheTurnWithinASecond) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Gate>(LoopbackModelServer&)> script;
        std::size_t capacity;
        // Waits until the turn is where the case cancels it.
        std::function<void(const std::shared_ptr<Gate>&, ModelStreamChannel&)> ready;
    };
    const std::string line = data_line(chunk({{"content", "a"}}));
    const Case cases[] = {
        {"at the head",
         [](LoopbackModelServer& s) {
             auto response = ScriptedResponse::ok_event_stream("data: [DONE]\n");
             response.read_gate = std::make_shared<Gate>();
             auto gate = response.read_gate;
             s.enqueue(std::move(response));
             return gate;
         },
         4, [](const std::shared_ptr<Gate>& gate, ModelStreamChannel&) { ASSERT_TRUE(gate->wait_reached(soon())); }},
        {"mid-body",
         [line](LoopbackModelServer& s) {
             auto stall = std::make_shared<Gate>();
             s.enqueue(ScriptedResponse::ok_event_stream({BodyStep::bytes(line), BodyStep::stall(stall)}));
             return stall;
         },
         4,
         [](const std::shared_ptr<Gate>&, ModelStreamChannel& channel) {
             ASSERT_TRUE(channel.receive(soon(), support::CancellationToken::none()));
         }},
        {"on a full channel",
         [line](LoopbackModelServer& s) {
             s.enqueue(ScriptedResponse::ok_event_stream(line + line + line));
             return std::shared_ptr<Gate>();
         },
         1,
         [](const std::shared_ptr<Gate>&, ModelStreamChannel& channel) {
             ASSERT_TRUE(channel.receive(soon(), support::CancellationToken::none()));
         }},
    };
    std::size_t closed = 0;
    for (const auto& c : cases) {
        auto gate = c.script(server);
        auto channel = std::make_shared<ModelStreamChannel>(c.capacity);
        SCOPED_TRACE(c.name);
        testing::expect_prompt_cancellation(
            server, ++closed, [&] { c.ready(gate, *channel); },
            [&](const support::CancellationToken& token) {
                return provider()->stream(testing::simple_request(), channel, token, false);
            });
        if (gate) gate->open();
    }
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
