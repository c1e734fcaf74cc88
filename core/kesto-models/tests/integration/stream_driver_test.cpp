#include "kesto-models/stream_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/prompt_cancellation.h"

namespace kesto::models {
namespace {

using testing::BodyFraming;
using testing::BodyStep;
using testing::Gate;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

support::Deadline driver_soon() {
    return support::Deadline::after(10s);
}

// A small accumulator: each "data:" payload becomes a text delta; "fail" ends the stream.
struct EchoAccumulator {
    std::vector<std::string> lines;
    LineResult process_line_events(std::string_view line) {
        lines.emplace_back(line);
        const auto payload = sse_data_payload(line);
        if (!payload) return std::vector<ModelStreamDelta>{};
        if (*payload == "fail")
            return support::unexpected(ModelError::invalid_stream(stream_error::kNotUtf8));
        std::vector<ModelStreamDelta> deltas;
        deltas.push_back(ModelStreamDelta::text(std::string(*payload)));
        return deltas;
    }
};

std::vector<std::string> texts(ModelStreamChannel& channel) {
    std::vector<std::string> out;
    while (auto delta = channel.try_receive())
        out.push_back(std::get<ModelStreamDelta::Text>(delta->value).text);
    return out;
}

class StreamDriverTest : public ::testing::Test {
  protected:
    StreamPost post(std::string key = "sk-test", std::uint64_t idle_ms = 10'000) const {
        StreamPost p;
        p.url = server.base_url() + "/v1/messages";
        p.headers = {"anthropic-version: 2023-06-01"};
        p.credential.emplace("x-api-key", SecretString(std::move(key)));
        p.body = R"({"model":"m"})";
        p.idle_timeout_ms = idle_ms;
        return p;
    }

    support::Expected<void, ModelError> run(
        const StreamPost& p, EchoAccumulator& accumulator,
        const std::shared_ptr<ModelStreamChannel>& channel,
        const support::CancellationToken& token = support::CancellationToken()) {
        return stream_event_lines(*client, p, accumulator, channel, token);
    }

    LoopbackModelServer server;
    std::shared_ptr<const HttpClient> client = provider_http_client().value();
};

TEST_F(StreamDriverTest, PostsTheRequestAndForwardsEveryLine) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: one\n\ndata: two\r\n\r\ndata: three"));
    auto channel = std::make_shared<ModelStreamChannel>(16);
    EchoAccumulator accumulator;
    ASSERT_TRUE(run(post(), accumulator, channel).has_value());
    EXPECT_EQ(texts(*channel), (std::vector<std::string>{"one", "two", "three"}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-test");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

TEST_F(StreamDriverTest, AStreamCutAnywhereGivesTheSameLines) {
    // A multi-byte character, CRLF endings and a last line without a line feed.
    const std::string stream = "data: h\xc3\xa9\r\n\r\ndata: \xe2\x82\xac!\r\ndata: end";
    const std::vector<std::string> expected_texts = {"h\xc3\xa9", "\xe2\x82\xac!", "end"};
    std::vector<std::string> expected_lines;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (BodyFraming framing : {BodyFraming::chunked, BodyFraming::content_length}) {
            auto response = ScriptedResponse::ok_event_stream(testing::split_body(stream, {cut}));
            response.framing = framing;
            server.enqueue(std::move(response));
            auto channel = std::make_shared<ModelStreamChannel>(16);
            EchoAccumulator accumulator;
            ASSERT_TRUE(run(post(), accumulator, channel).has_value()) << cut;
            EXPECT_EQ(texts(*channel), expected_texts) << cut;
            if (expected_lines.empty()) expected_lines = accumulator.lines;
            EXPECT_EQ(accumulator.lines, expected_lines) << cut;
        }
    }
    // One client keeps one connection for all of them.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(StreamDriverTest, ABodyEndedByClosingIsComplete) {
    auto response =
        ScriptedResponse::ok_event_stream(testing::split_body("data: a\ndata: b", {3, 9}));
    response.framing = BodyFraming::close;
    server.enqueue(std::move(response));
    auto channel = std::make_shared<ModelStreamChannel>(16);
    EchoAccumulator accumulator;
    // An idle time-out too long for the clock means none.
    ASSERT_TRUE(run(post("sk-test", UINT64_MAX), accumulator, channel).has_value());
    EXPECT_EQ(texts(*channel), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StreamDriverTest, CallsOnOneClientRunSideBySide) {
    auto first_gate = std::make_shared<Gate>();
    auto second_gate = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream({BodyStep::bytes("data: 1a\n"),
                                                      BodyStep::stall(first_gate),
                                                      BodyStep::bytes("data: 1b\n")}));
    server.enqueue(ScriptedResponse::ok_event_stream({BodyStep::bytes("data: 2a\n"),
                                                      BodyStep::stall(second_gate),
                                                      BodyStep::bytes("data: 2b\n")}));
    auto first_channel = std::make_shared<ModelStreamChannel>(16);
    auto second_channel = std::make_shared<ModelStreamChannel>(16);
    EchoAccumulator first_accumulator;
    EchoAccumulator second_accumulator;
    // Futures of std::async join on destruction, also when an assertion leaves early.
    auto first_future = std::async(std::launch::async,
                                   [&] { return run(post(), first_accumulator, first_channel); });
    // Both calls are open at once before either may finish.
    const bool first_reached = first_gate->wait_reached(driver_soon());
    auto second_future = std::async(
        std::launch::async, [&] { return run(post(), second_accumulator, second_channel); });
    const bool second_reached = second_gate->wait_reached(driver_soon());
    second_gate->open();
    first_gate->open();
    const auto first_result = first_future.get();
    const auto second_result = second_future.get();
    EXPECT_TRUE(first_reached);
    EXPECT_TRUE(second_reached);
    ASSERT_TRUE(first_result.has_value());
    ASSERT_TRUE(second_result.has_value());
    const auto first_texts = texts(*first_channel);
    const auto second_texts = texts(*second_channel);
    // Which call got which script depends on arrival; each got one whole stream.
    EXPECT_EQ(first_texts.size(), 2u);
    EXPECT_EQ(second_texts.size(), 2u);
    EXPECT_NE(first_texts, second_texts);
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(StreamDriverTest, EventLinesUpToOneMebibytePass) {
    const std::string payload(kMaxEventLineBytes - 6, 'x');  // "data: " makes it exactly the limit
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"data: " + payload + "\n", true},
        {"data: " + payload, true},
        {"data: " + payload + "x\n", false},
        {"data: " + payload + "x", false},
    };
    for (const auto& c : cases) {
        // Spread over many chunks, as a large event arrives.
        std::vector<std::size_t> cuts;
        for (std::size_t at = 65'536; at < c.body.size(); at += 65'536) cuts.push_back(at);
        server.enqueue(ScriptedResponse::ok_event_stream(testing::split_body(c.body, cuts)));
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EchoAccumulator accumulator;
        const auto result = run(post(), accumulator, channel);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(texts(*channel), std::vector<std::string>{payload});
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), ModelError::invalid_stream(stream_error::kOversizedEvent));
        }
    }
}

TEST_F(StreamDriverTest, NoChunkWithinTheIdleTimeoutEndsTheStream) {
    auto stall = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream(
        {BodyStep::bytes("data: a\n"), BodyStep::bytes("data: b\n"), BodyStep::stall(stall),
         BodyStep::bytes("data: c\n")}));
    auto channel = std::make_shared<ModelStreamChannel>(16);
    EchoAccumulator accumulator;
    const auto result = run(post("sk-test", 150), accumulator, channel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ModelError::stream_idle_timeout());
    EXPECT_EQ(texts(*channel), (std::vector<std::string>{"a", "b"}));
    stall->open();
}

TEST_F(StreamDriverTest, ASlowReceiverIsNoTimeOut) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: 1\ndata: 2\ndata: 3\ndata: 4\n"));
    auto channel = std::make_shared<ModelStreamChannel>(1);
    std::vector<std::string> received;
    std::thread receiver([&] {
        // Holding back longer than the idle time-out is what this test is about: the driver
        // waits on the full channel meanwhile, and that wait is no idle time.
        std::this_thread::sleep_for(400ms);
        while (auto delta = channel->receive(driver_soon(), support::CancellationToken::none())) {
            received.push_back(std::get<ModelStreamDelta::Text>(delta->value).text);
        }
    });
    EchoAccumulator accumulator;
    const auto result = run(post("sk-test", 100), accumulator, channel);
    channel->close();
    receiver.join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(received, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(StreamDriverTest, CancellationWhileWaitingForTheHead) {
    auto response = ScriptedResponse::ok_event_stream("data: never\n");
    response.read_gate = std::make_shared<Gate>();
    auto gate = response.read_gate;
    server.enqueue(std::move(response));
    auto channel = std::make_shared<ModelStreamChannel>(4);
    EchoAccumulator accumulator;
    testing::expect_prompt_cancellation(
        server, 1, [&] { ASSERT_TRUE(gate->wait_reached(driver_soon())); },
        [&](const support::CancellationToken& token) {
            return run(post(), accumulator, channel, token);
        });
    EXPECT_TRUE(accumulator.lines.empty());
}

TEST_F(StreamDriverTest, CancellationInTheMiddleOfTheBody) {
    auto stall = std::make_shared<Gate>();
    server.enqueue(
        ScriptedResponse::ok_event_stream({BodyStep::bytes("data: a\n"), BodyStep::stall(stall)}));
    auto channel = std::make_shared<ModelStreamChannel>(4);
    EchoAccumulator accumulator;
    testing::expect_prompt_cancellation(
        server, 1,
        [&] {
            ASSERT_TRUE(
                channel->receive(driver_soon(), support::CancellationToken::none()).has_value());
        },
        [&](const support::CancellationToken& token) {
            return run(post(), accumulator, channel, token);
        });
}

TEST_F(StreamDriverTest, CancellationWhileTheChannelIsFull) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: a\ndata: b\ndata: c\n"));
    auto channel = std::make_shared<ModelStreamChannel>(1);
    EchoAccumulator accumulator;
    // After "a" is taken nobody receives: "b" fills the channel and the driver waits at "c"
    // until it is cancelled.
    testing::expect_prompt_cancellation(
        server, 1,
        [&] {
            ASSERT_TRUE(
                channel->receive(driver_soon(), support::CancellationToken::none()).has_value());
        },
        [&](const support::CancellationToken& token) {
            return run(post(), accumulator, channel, token);
        });
    const auto left = texts(*channel);
    EXPECT_LE(left.size(), 1u);
}

TEST_F(StreamDriverTest, AReceiverThatLeftCancelsTheCall) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: a\ndata: b\n"));
    auto channel = std::make_shared<ModelStreamChannel>(4);
    channel->close();
    EchoAccumulator accumulator;
    const auto result = run(post(), accumulator, channel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ModelError::cancelled());
}

TEST_F(StreamDriverTest, AnAccumulatorErrorEndsTheCall) {
    server.enqueue(ScriptedResponse::ok_event_stream("data: a\ndata: fail\ndata: b\n"));
    auto channel = std::make_shared<ModelStreamChannel>(4);
    EchoAccumulator accumulator;
    const auto result = run(post(), accumulator, channel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ModelError::invalid_stream(stream_error::kNotUtf8));
    EXPECT_EQ(texts(*channel), std::vector<std::string>{"a"});
    EXPECT_EQ(accumulator.lines.size(), 2u);
}

TEST_F(StreamDriverTest, FailedStatusesAreClassified) {
    const std::string context_body =
        R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum"}})";
    // A body of exactly 65,536 bytes is classified on its text; one of 70,000 as if empty.
    std::string at_cap = "maximum context length is 32000 tokens, exceeded ";
    at_cap.resize(65'536, ' ');
    std::string over_cap = at_cap;
    over_cap.resize(70'000, ' ');
    struct Case {
        std::uint16_t status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        ModelError expected;
    };
    const Case cases[] = {
        {401, context_body, {}, ModelError::authentication()},
        {403, "", {}, ModelError::authentication()},
        {429, context_body, {{"Retry-After", "7"}}, ModelError::rate_limited(7)},
        {429, "", {{"retry-after", "+7"}}, ModelError::rate_limited(7)},
        {429,
         "",
         {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         ModelError::rate_limited(std::nullopt)},
        {429, "", {{"Retry-After", "-7"}}, ModelError::rate_limited(std::nullopt)},
        {429, "", {}, ModelError::rate_limited(std::nullopt)},
        {400, context_body, {}, ModelError::context_window_exceeded(200000)},
        {413,
         "Input exceeds the context window",
         {},
         ModelError::context_window_exceeded(std::nullopt)},
        {422, R"({"error":{"code":"bad"}})", {}, ModelError::http(422, std::nullopt)},
        {400, at_cap, {}, ModelError::context_window_exceeded(32000)},
        {400, over_cap, {}, ModelError::http(400, std::nullopt)},
        {500, context_body, {{"Retry-After", "30"}}, ModelError::http(500, 30)},
        {501, "", {}, ModelError::http(501, std::nullopt)},
        {302,
         "",
         {{"Location", server.base_url() + "/elsewhere"}},
         ModelError::http(302, std::nullopt)},
    };
    for (const auto& c : cases) {
        server.enqueue(ScriptedResponse::error(c.status, c.body, c.headers));
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EchoAccumulator accumulator;
        const auto result = run(post(), accumulator, channel);
        ASSERT_FALSE(result.has_value()) << c.status;
        EXPECT_EQ(result.error(), c.expected) << c.status << ": " << result.error().message();
        EXPECT_TRUE(accumulator.lines.empty());
    }
    // The redirect was not followed.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(StreamDriverTest, ABrokenStreamIsATransportFailure) {
    auto short_body = ScriptedResponse::ok_event_stream(
        {BodyStep::bytes("data: a\n"), BodyStep::close_connection()});
    auto short_length = short_body;
    short_length.framing = BodyFraming::content_length;
    short_length.declared_length = 100;
    for (auto response : {short_body, short_length}) {
        server.enqueue(std::move(response));
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EchoAccumulator accumulator;
        const auto result = run(post(), accumulator, channel);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ModelError::transport("response stream interrupted"));
        EXPECT_EQ(texts(*channel), std::vector<std::string>{"a"});
    }
}

TEST_F(StreamDriverTest, NoServerIsARequestFailure) {
    // A port that was free a moment ago: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    StreamPost p = post();
    p.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/messages";
    auto channel = std::make_shared<ModelStreamChannel>(4);
    EchoAccumulator accumulator;
    const auto result = run(p, accumulator, channel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ModelError::transport("request failed"));
}

TEST_F(StreamDriverTest, RefusedPreconditionsMakeNoConnection) {
    support::CancellationToken cancelled;
    cancelled.cancel();
    struct Case {
        std::string key;
        bool cancel;
        ModelError expected;
    };
    const Case cases[] = {
        {"sk-one\r\nX-Injected: 1", false, ModelError::transport("request failed")},
        {"sk\x01", false, ModelError::transport("request failed")},
        {"sk\x7f", false, ModelError::transport("request failed")},
        {"sk-fine", true, ModelError::cancelled()},
    };
    for (const auto& c : cases) {
        auto channel = std::make_shared<ModelStreamChannel>(4);
        EchoAccumulator accumulator;
        const auto result = run(post(c.key), accumulator, channel,
                                c.cancel ? cancelled : support::CancellationToken());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
    }
    // A tab is allowed inside a value.
    server.enqueue(ScriptedResponse::ok_event_stream("data: ok\n"));
    auto channel = std::make_shared<ModelStreamChannel>(4);
    EchoAccumulator accumulator;
    EXPECT_TRUE(run(post("sk\tkey"), accumulator, channel).has_value());
    EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
}  // namespace kesto::models
