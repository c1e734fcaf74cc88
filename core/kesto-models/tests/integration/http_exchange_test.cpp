#include "kesto-models/http_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-models/stream_driver.h"
#include "kesto-models/tests/support/loopback_model_server.h"

namespace kesto::models {
namespace {

using testing::BodyFraming;
using testing::LoopbackModelServer;
using testing::ScriptedResponse;

class HttpExchangeTest : public ::testing::Test {
  protected:
    support::Expected<HttpAnswer, WholeAnswerFailure> read(const BodyLimits& limits) {
        HttpRequest request;
        request.url = server.base_url() + "/catalog";
        return read_whole_answer(*client, request, limits, support::CancellationToken());
    }

    // The same answer as a model stream sees it.
    support::Expected<void, ModelError> stream() {
        StreamPost post;
        post.url = server.base_url() + "/v1/messages";
        post.body = "{}";
        post.idle_timeout_ms = 10'000;
        auto channel = std::make_shared<ModelStreamChannel>(4);
        return stream_event_lines(
            *client, post, [](std::string_view) { return LineResult(); }, channel,
            support::CancellationToken());
    }

    LoopbackModelServer server;
    std::shared_ptr<const HttpClient> client = provider_http_client().value();
};

TEST_F(HttpExchangeTest, RetryAfterGivesWholeSecondsOnlyAndOnlyFromTheFirstHeader) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"seconds", {{"Retry-After", "7"}}, 7},
        {"zero", {{"Retry-After", "0"}}, 0},
        {"plus sign", {{"Retry-After", "+7"}}, 7},
        {"lower-case name", {{"retry-after", "30"}}, 30},
        {"white space around", {{"Retry-After", " \t7\t "}}, 7},
        {"largest", {{"Retry-After", "18446744073709551615"}}, 18446744073709551615u},
        {"past the largest", {{"Retry-After", "18446744073709551616"}}, std::nullopt},
        {"blank", {{"Retry-After", ""}}, std::nullopt},
        {"only white space", {{"Retry-After", " \t "}}, std::nullopt},
        {"HTTP date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {"negative", {{"Retry-After", "-7"}}, std::nullopt},
        {"fraction", {{"Retry-After", "7.5"}}, std::nullopt},
        {"lone sign", {{"Retry-After", "+"}}, std::nullopt},
        {"unit", {{"Retry-After", "7 s"}}, std::nullopt},
        {"not ASCII", {{"Retry-After", "7\xc2\xa0"}}, std::nullopt},
        {"none", {}, std::nullopt},
        {"a blank first header hides a later one",
         {{"Retry-After", ""}, {"Retry-After", "7"}},
         std::nullopt},
        {"junk first hides a later one",
         {{"Retry-After", "soon"}, {"Retry-After", "7"}},
         std::nullopt},
        {"the first of two", {{"Retry-After", "7"}, {"Retry-After", "9"}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(ScriptedResponse::error(503, "busy", c.headers));
        const auto answer = read({1024, 1024, false});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->head.status, 503);
        EXPECT_EQ(answer->head.retry_after, c.expected);
        EXPECT_EQ(answer->body, "busy");

        server.enqueue(ScriptedResponse::error(429, "", c.headers));
        const auto streamed = stream();
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error(), ModelError::rate_limited(c.expected));
    }
}

TEST_F(HttpExchangeTest, WholeBodiesAreKeptUpToTheirLimit) {
    enum class Expect { body, emptied, too_large };
    struct Case {
        const char* name;
        std::uint16_t status;
        std::size_t size;
        BodyFraming framing;
        BodyLimits limits;
        Expect expected;
    };
    const BodyLimits refuse{100, 50, false};
    const BodyLimits empty_failures{100, 50, true};
    const Case cases[] = {
        {"success at the limit", 200, 100, BodyFraming::chunked, refuse, Expect::body},
        {"success past an announced limit", 200, 101, BodyFraming::content_length, refuse,
         Expect::too_large},
        {"success growing past the limit", 200, 101, BodyFraming::chunked, refuse,
         Expect::too_large},
        {"success past it even where failures empty", 200, 101, BodyFraming::chunked,
         empty_failures, Expect::too_large},
        {"failure at its limit", 500, 50, BodyFraming::content_length, refuse, Expect::body},
        {"failure past its limit", 500, 51, BodyFraming::chunked, refuse, Expect::too_large},
        {"failure past an announced limit, emptied", 500, 51, BodyFraming::content_length,
         empty_failures, Expect::emptied},
        {"failure growing past its limit, emptied", 500, 51, BodyFraming::chunked, empty_failures,
         Expect::emptied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.size, 'b');
        // Two pieces, so that a chunked body grows past its limit only with the second.
        auto response = ScriptedResponse::error(c.status, body.substr(0, c.size / 2));
        response.body.push_back(testing::BodyStep::bytes(body.substr(c.size / 2)));
        response.framing = c.framing;
        server.enqueue(std::move(response));
        const auto answer = read(c.limits);
        if (c.expected == Expect::too_large) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), WholeAnswerFailure::too_large);
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->head.status, c.status);
        EXPECT_EQ(answer->body, c.expected == Expect::body ? body : "");
    }
}

}  // namespace
}  // namespace kesto::models
