#include "kesto-models/error.h"

#include <gtest/gtest.h>

#include <string>

namespace kesto::models {
namespace {

TEST(ModelErrorTest, CodesAndMessagesAreFixed) {
    struct Case {
        ModelError error;
        std::string_view code;
        std::string message;
    };
    const Case cases[] = {
        {ModelError::cancelled(), "cancelled", "model request cancelled"},
        {ModelError::missing_credential(), "missingCredential",
         "provider authentication is unavailable"},
        {ModelError::rate_limited(7), "rateLimited", "provider rate limited the request"},
        {ModelError::authentication(), "authentication", "provider rejected authentication"},
        {ModelError::http(502, 30), "http", "provider returned HTTP 502"},
        {ModelError::context_window_exceeded(200000), "contextWindowExceeded",
         "provider rejected the request because it exceeds the context window"},
        {ModelError::transport("request failed"), "transport",
         "provider transport failed: request failed"},
        {ModelError::request_timeout(), "requestTimeout",
         "model request exceeded its total timeout"},
        {ModelError::stream_idle_timeout(), "streamIdleTimeout",
         "provider stream exceeded its inactivity timeout"},
        {ModelError::invalid_stream(stream_error::kOversizedEvent), "invalidStream",
         "provider stream was invalid: provider emitted an oversized event"},
        {ModelError::invalid_request("duplicate id"), "invalidRequest",
         "model request history was invalid: duplicate id"},
        {ModelError::invalid_configuration("provider endpoint has no host"), "invalidConfiguration",
         "provider configuration was invalid: provider endpoint has no host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message) << c.code;
    }
    EXPECT_EQ(ModelError::http(502, 30).retry_after_seconds(), 30u);
    EXPECT_EQ(ModelError::context_window_exceeded(200000).context_limit_tokens(), 200000u);
}

TEST(ContextLimitTest, ClassifiesFailedResponses) {
    using R = std::optional<ContextLimitRejection>;
    const R none;
    const R unknown = ContextLimitRejection{};
    const auto limit = [](std::uint64_t tokens) { return R(ContextLimitRejection{tokens}); };
    struct Case {
        std::uint16_t status;
        std::string body;
        R expected;
    };
    const Case cases[] = {
        // The limit is found before the last anchor when nothing follows it.
        {400,
         R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum"}})",
         limit(200000)},
        {400,
         R"({"error":{"code":"context_length_exceeded","message":"This model's maximum context length is 128,000 tokens. However, you requested 130,000 tokens."}})",
         limit(128000)},
        {413, R"({"type":"error","error":{"type":"request_too_large"}})", none},
        {422, "Input exceeds the context window", unknown},
        {400, R"({"error":{"code":"CONTEXT_LENGTH_EXCEEDED"}})", unknown},
        {500, R"({"error":{"code":"context_length_exceeded"}})", none},
        {429, R"({"error":{"code":"context_length_exceeded"}})", none},
        {400, "", none},
        {400, "maximum context length is 2048 tokens, exceeded", unknown},
        // 1,2,8 reads as 128 (too small); commas alone do not read at all.
        {400, "maximum context length 1,2,8 ,,, exceeded", unknown},
        {400, "context window of 1,000,000 tokens exceeded", limit(1000000)},
        {400, "\xff maximum context length exceeded", none},
        // Top-level members stand in when there is no error object.
        {400, R"({"code":"prompt_too_long","message":"no number"})", unknown},
        {400, R"({"type":"context_window_exceeded"})", unknown},
        // A non-string at the pointer does not fall back to the top-level member.
        {400, R"({"error":{"code":5},"code":"prompt_too_long","message":"fine"})", none},
        // A message that is not a string leaves the whole body as the text.
        {400, R"({"error":{"message":7},"note":"maximum context length 50000 exceeded"})",
         limit(50000)},
        // Trailing text after a JSON value makes the body plain text.
        {400, R"({"message":"ok"} the context window was exceeded, 900)", unknown},
        // The first run in range after the anchor; earlier small numbers are skipped.
        {400, "context window 12 then 32768 and 65536 is too long", limit(32768)},
        // Nothing in range after "maximum context length": the bytes before it are tried,
        // then the next anchor.
        {400, "sent 70000 tokens, maximum context length exceeded", limit(70000)},
        {400, "maximum context length exceeded; the context window is 8192", limit(8192)},
        {400, "context window 8192; " + std::string(90, 'x') + " maximum context length exceeded",
         limit(8192)},
        // Above ten million, or beyond 64 bits, is no limit.
        {400, "maximum context length 10,000,001 exceeded", unknown},
        {400, "maximum context length 99999999999999999999999 exceeded", unknown},
        {400, "context window 10,000,000 exceeded", limit(10000000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_context_limit_for_status(c.status, c.body), c.expected)
            << c.status << " " << c.body;
    }
}

TEST(ContextLimitTest, WindowBeforeAnchorMayStartInsideACharacter) {
    // The 80 bytes before the anchor start on the second byte of a two-byte character; the
    // number before that is out of reach.
    std::string body = "50000";
    for (int i = 0; i < 40; ++i) body += "\xc3\xa9";
    body += "z maximum context length exceeded";
    const auto result = classify_context_limit_for_status(400, body);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->limit_tokens.has_value());
}

TEST(RetryAfterTest, ReadsWholeSecondsOnly) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {" 120 ", 120},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-7", std::nullopt},
        {"7.5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++7", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"7\x01", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace kesto::models
