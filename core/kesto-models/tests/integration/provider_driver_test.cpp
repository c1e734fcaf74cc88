// What every provider does the same way on the wire, run for each API type on the loopback
// server: failed statuses, broken streams, cancellation wherever the call waits, and no
// connection when a precondition fails.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto-models/provider_factory.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "kesto-models/tests/support/prompt_cancellation.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using protocol::ModelApiType;
using testing::BodyStep;
using testing::Gate;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

support::Deadline soon() {
    return support::Deadline::after(10s);
}

// Event lines that each yield one text delta "a", in the API's format, and the lines that
// finish the answer.
std::string text_line(ModelApiType api) {
    switch (api) {
        case ModelApiType::OpenAi:
            return "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
        case ModelApiType::OpenAiResponses:
            return "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n";
        case ModelApiType::Anthropic:
            break;
    }
    return "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"a\"}}\n\n";
}

std::string ending(ModelApiType api) {
    switch (api) {
        case ModelApiType::OpenAi:
            return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
                   "[DONE]\n\n";
        case ModelApiType::OpenAiResponses:
            return "data: {\"type\":\"response.completed\",\"response\":{}}\n\n";
        case ModelApiType::Anthropic:
            break;
    }
    return "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
           "data: {\"type\":\"message_stop\"}\n\n";
}

class ProviderDriverTest : public ::testing::TestWithParam<ModelApiType> {
  protected:
    std::shared_ptr<ModelProvider> provider() {
        protocol::ModelSelection selection;
        selection.api_type = GetParam();
        selection.endpoint = server.base_url() + "/v1";
        return DefaultModelProviderFactory().create(selection).value();
    }

    support::Expected<ModelResult, ModelError> stream(
        const std::shared_ptr<ModelStreamChannel>& channel,
        const support::CancellationToken& token = support::CancellationToken()) {
        return provider()->stream(testing::simple_request(), channel, token, false);
    }

    LoopbackModelServer server;
};

TEST_P(ProviderDriverTest, AStreamEndsWithItsResult) {
    const std::string body = text_line(GetParam()) + text_line(GetParam()) + ending(GetParam());
    for (std::size_t cut = 0; cut <= body.size(); cut += 7) {
        server.enqueue(ScriptedResponse::ok_event_stream(testing::split_body(body, {cut})));
        auto channel = std::make_shared<ModelStreamChannel>(16);
        const auto result = stream(channel);
        ASSERT_TRUE(result) << cut << ": " << result.error().message();
        EXPECT_EQ(result->answer, "aa");
    }
}

TEST_P(ProviderDriverTest, FailedStatusesAndBrokenStreams) {
    const std::string context_body =
        R"({"error":{"code":"context_length_exceeded","message":"This model's maximum context length is 128,000 tokens. However, you requested 130,000 tokens."}})";
    std::string at_cap = "maximum context length is 32000 tokens, exceeded ";
    at_cap.resize(65'536, ' ');
    std::string over_cap = at_cap;
    over_cap.resize(70'000, ' ');
    const std::vector<std::pair<ScriptedResponse, ModelError>> cases = {
        {ScriptedResponse::error(401, context_body), ModelError::authentication()},
        {ScriptedResponse::error(403, ""), ModelError::authentication()},
        {ScriptedResponse::error(429, "", {{"Retry-After", "7"}}), ModelError::rate_limited(7)},
        {ScriptedResponse::error(400, context_body), ModelError::context_window_exceeded(128000)},
        {ScriptedResponse::error(400, at_cap), ModelError::context_window_exceeded(32000)},
        {ScriptedResponse::error(400, over_cap), ModelError::http(400, std::nullopt)},
        {ScriptedResponse::error(413, "Input exceeds the context window"),
         ModelError::context_window_exceeded(std::nullopt)},
        {ScriptedResponse::error(422, "{}"), ModelError::http(422, std::nullopt)},
        {ScriptedResponse::error(500, "", {{"Retry-After", "30"}}), ModelError::http(500, 30)},
        {ScriptedResponse::error(501, ""), ModelError::http(501, std::nullopt)},
        {ScriptedResponse::error(302, "", {{"Location", server.base_url() + "/x"}}),
         ModelError::http(302, std::nullopt)},
        {ScriptedResponse::ok_event_stream(
             {BodyStep::bytes(text_line(GetParam())), BodyStep::close_connection()}),
         ModelError::transport("response stream interrupted")},
    };
    for (const auto& [response, error] : cases) {
        server.enqueue(response);
        auto channel = std::make_shared<ModelStreamChannel>(16);
        const auto result = stream(channel);
        ASSERT_FALSE(result) << response.status;
        EXPECT_EQ(result.error(), error) << response.status << ": " << result.error().message();
    }
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_P(ProviderDriverTest, NoChunkWithinTheIdleTimeout) {
    auto stall = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream(
        {BodyStep::bytes(text_line(GetParam())), BodyStep::stall(stall)}));
    ModelRequest request = testing::simple_request();
    request.stream_idle_timeout_ms = 100;
    auto channel = std::make_shared<ModelStreamChannel>(16);
    const auto result =
        provider()->stream(std::move(request), channel, support::CancellationToken(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ModelError::stream_idle_timeout());
    stall->open();
}

TEST_P(ProviderDriverTest, CancellationWhereverTheCallWaits) {
    const std::string line = text_line(GetParam());
    std::size_t closed = 0;
    {
        SCOPED_TRACE("at the head");
        auto response = ScriptedResponse::ok_event_stream(line);
        response.read_gate = std::make_shared<Gate>();
        auto gate = response.read_gate;
        server.enqueue(std::move(response));
        auto channel = std::make_shared<ModelStreamChannel>(4);
        testing::expect_prompt_cancellation(
            server, ++closed, [&] { ASSERT_TRUE(gate->wait_reached(soon())); },
            [&](const support::CancellationToken& token) { return stream(channel, token); });
        gate->open();
    }
    {
        SCOPED_TRACE("mid-body");
        auto stall = std::make_shared<Gate>();
        server.enqueue(
            ScriptedResponse::ok_event_stream({BodyStep::bytes(line), BodyStep::stall(stall)}));
        auto channel = std::make_shared<ModelStreamChannel>(4);
        testing::expect_prompt_cancellation(
            server, ++closed,
            [&] { ASSERT_TRUE(channel->receive(soon(), support::CancellationToken::none())); },
            [&](const support::CancellationToken& token) { return stream(channel, token); });
        stall->open();
    }
    {
        SCOPED_TRACE("on a full channel");
        server.enqueue(ScriptedResponse::ok_event_stream(line + line + line + ending(GetParam())));
        auto channel = std::make_shared<ModelStreamChannel>(1);
        testing::expect_prompt_cancellation(
            server, ++closed,
            [&] { ASSERT_TRUE(channel->receive(soon(), support::CancellationToken::none())); },
            [&](const support::CancellationToken& token) { return stream(channel, token); });
    }
}

TEST_P(ProviderDriverTest, RefusedPreconditionsMakeNoConnection) {
    const std::vector<std::function<void(ModelRequest&)>> changes = {
        [](ModelRequest& r) {
            r.messages.push_back({AgentMessage::Tool{"x", "y"}});
        },
        [](ModelRequest& r) { r.api_key.reset(); },
        [](ModelRequest& r) { r.api_key = SecretString(std::string("sk\nX-Injected: 1")); },
    };
    for (const auto& change : changes) {
        ModelRequest request = testing::simple_request();
        change(request);
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EXPECT_FALSE(
            provider()->stream(std::move(request), channel, support::CancellationToken(), false));
    }
    EXPECT_EQ(server.connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryApi, ProviderDriverTest,
    ::testing::Values(ModelApiType::OpenAi, ModelApiType::OpenAiResponses, ModelApiType::Anthropic),
    [](const ::testing::TestParamInfo<ModelApiType>& info) {
        return std::string(
            protocol::read::EnumTraits<ModelApiType>::names[static_cast<std::size_t>(info.param)]);
    });

}  // namespace
}  // namespace kesto::models
