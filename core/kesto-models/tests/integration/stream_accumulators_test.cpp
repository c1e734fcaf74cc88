// The three stream accumulators behind the real driver and a loopback server: however the body is
// cut, the deltas and the result are those of the whole body fed line by line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesto-models/anthropic_stream.h"
#include "kesto-models/openai_responses_stream.h"
#include "kesto-models/openai_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::BodyFraming;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;

struct DriverRun {
    std::vector<std::string> deltas;
    support::Expected<ModelResult, ModelError> result =
        support::unexpected(ModelError::cancelled());
};

ModelResult result_of(AnthropicSseAccumulator&& a) {
    return std::move(a).finish_with_continuation(true).value().result;
}
ModelResult result_of(ResponsesSseAccumulator&& a) {
    return std::move(a).finish_with_log(true).value().result;
}
ModelResult result_of(ChatSseAccumulator&& a) {
    return std::move(a).finish_with_log().value();
}

class StreamAccumulatorsTest : public ::testing::Test {
  protected:
    template <class Accumulator>
    DriverRun through_driver(Accumulator accumulator, std::vector<testing::BodyStep> body,
                             std::size_t max_line_bytes = kMaxEventLineBytes,
                             BodyFraming framing = BodyFraming::chunked) {
        auto response = ScriptedResponse::ok_event_stream(std::move(body));
        response.framing = framing;
        server.enqueue(std::move(response));
        StreamPost post;
        post.url = server.base_url() + "/v1/chat/completions";
        post.body = "{}";
        post.idle_timeout_ms = 10'000;
        post.max_line_bytes = max_line_bytes;
        auto channel = std::make_shared<ModelStreamChannel>(1024);
        DriverRun out;
        auto streamed =
            stream_event_lines(*client, post, accumulator, channel, support::CancellationToken());
        while (auto delta = channel->try_receive())
            out.deltas.push_back(testing::render_delta(*delta));
        if (!streamed) {
            out.result = support::unexpected(streamed.error());
        } else {
            out.result = result_of(std::move(accumulator));
        }
        return out;
    }

    template <class Accumulator>
    void expect_every_cut_alike(const Accumulator& fresh, const std::string& body) {
        Accumulator whole = fresh;
        const auto fed = testing::feed_body(whole, body);
        ASSERT_FALSE(fed.error) << fed.error->message();
        const ModelResult expected = result_of(std::move(whole));
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            const auto framing = cut % 2 == 0 ? BodyFraming::chunked : BodyFraming::content_length;
            const auto run = through_driver(fresh, testing::split_body(body, {cut}),
                                            kMaxEventLineBytes, framing);
            ASSERT_TRUE(run.result) << cut << ": " << run.result.error().message();
            EXPECT_EQ(run.deltas, fed.deltas) << cut;
            EXPECT_EQ(*run.result, expected) << cut;
        }
    }

    LoopbackModelServer server;
    std::shared_ptr<const HttpClient> client = provider_http_client().value();
};

std::string with_crlf(const std::string& body) {
    std::string out;
    for (char c : body) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST_F(StreamAccumulatorsTest, AnthropicStreamCutAtEveryByte) {
    const std::string body = with_crlf(testing::anthropic_event_stream(
        {{{"type", "message_start"},
          {"message", {{"id", "m"}, {"content", json::array()}, {"usage", {{"input_tokens", 3}}}}}},
         {{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "text"}, {"text", ""}}}},
         {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", "h\xc3\xa9 \xe2\x82\xac"}}}},
         {{"type", "content_block_start"},
          {"index", 1},
          {"content_block",
           {{"type", "tool_use"}, {"id", "t"}, {"name", "read"}, {"input", json::object()}}}},
         {{"type", "content_block_delta"},
          {"index", 1},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"p\":"}}}},
         {{"type", "content_block_delta"},
          {"index", 1},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"\xe2\x82\xac\"}"}}}},
         {{"type", "message_delta"},
          {"delta", {{"stop_reason", "tool_use"}}},
          {"usage", {{"output_tokens", 9}}}},
         {{"type", "message_stop"}}}));
    expect_every_cut_alike(AnthropicSseAccumulator(), body);
}

TEST_F(StreamAccumulatorsTest, ResponsesStreamCutAtEveryByte) {
    const json call = {{"type", "function_call"},
                       {"call_id", "c"},
                       {"name", "n"},
                       {"arguments", "{\"a\":\"\xc3\xa9\"}"}};
    const std::string body = testing::responses_event_stream(
        {{{"type", "response.reasoning_summary_text.delta"}, {"delta", "r\xc3\xa9"}},
         {{"type", "response.output_text.delta"}, {"delta", "A\xf0\x9f\x98\x80"}},
         {{"type", "response.output_item.added"}, {"output_index", 1}, {"item", call}},
         {{"type", "response.completed"},
          {"response",
           {{"output", json::array({{{"type", "message"},
                                     {"content", json::array({{{"type", "output_text"},
                                                               {"text", "A\xf0\x9f\x98\x80"}}})}},
                                    call})},
            {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}}}});
    expect_every_cut_alike(ResponsesSseAccumulator(), body + "data: [DONE]");
}

TEST_F(StreamAccumulatorsTest, ChatStreamCutAtEveryByte) {
    const auto chunk = [](json delta, json finish = nullptr) {
        return json{{"choices",
                     json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    };
    const std::string body = testing::chat_completions_event_stream(
        {chunk({{"role", "assistant"}, {"reasoning_content", "\xe2\x80\xa6"}}),
         chunk({{"content", "\xc3\xa9t\xc3\xa9"}}),
         chunk(
             {{"tool_calls", json::array({{{"index", 0},
                                           {"id", "x"},
                                           {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}}),
         chunk(json::object(), "tool_calls"),
         {{"choices", json::array()},
          {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 1}}}}});
    expect_every_cut_alike(ChatSseAccumulator(true), body);
}

TEST_F(StreamAccumulatorsTest, LineLimitsAtTheBoundary) {
    // A chunk line padded by a member the accumulator ignores, to exactly `size` bytes.
    const auto padded_line = [](std::size_t size, json event) {
        event["pad"] = "";
        const std::size_t base = ("data: " + event.dump()).size();
        event["pad"] = std::string(size - base, 'p');
        return "data: " + event.dump() + "\n";
    };
    const auto spread = [](const std::string& body) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 65'536; at < body.size(); at += 65'536) cuts.push_back(at);
        return testing::split_body(body, cuts);
    };
    const std::string chat_end =
        "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n";
    for (const auto& [size, ok] :
         {std::pair{kMaxEventLineBytes, true}, {kMaxEventLineBytes + 1, false}}) {
        const auto run =
            through_driver(ChatSseAccumulator(false),
                           spread(padded_line(size, {{"choices", json::array()}}) + chat_end));
        if (ok) {
            ASSERT_TRUE(run.result) << run.result.error().message();
            EXPECT_EQ(run.result->answer, "ok");
        } else {
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error(),
                      ModelError::invalid_stream(stream_error::kOversizedEvent));
        }
    }
    const std::size_t responses_limit = 10'485'760;
    const std::string responses_end =
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n"
        "data: {\"type\":\"response.completed\",\"response\":{}}\n";
    for (const auto& [size, ok] :
         {std::pair{responses_limit, true}, {responses_limit + 1, false}}) {
        const auto run = through_driver(
            ResponsesSseAccumulator(),
            spread(padded_line(size, {{"type", "response.in_progress"}}) + responses_end),
            responses_limit);
        if (ok) {
            ASSERT_TRUE(run.result) << run.result.error().message();
            EXPECT_EQ(run.result->answer, "ok");
        } else {
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error(),
                      ModelError::invalid_stream(stream_error::kOversizedEvent));
        }
    }
}

}  // namespace
}  // namespace kesto::models
