#pragma once

// The one error type of the model providers, and the reading of failed HTTP responses that the
// turn loop needs: was the request too large for the model's context, and when may it retry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::models {

// In this order; the order is part of the log format.
enum class ModelErrorKind : std::uint8_t {
    cancelled,
    missingCredential,
    rateLimited,
    authentication,
    http,
    contextWindowExceeded,
    transport,
    requestTimeout,
    streamIdleTimeout,
    invalidStream,
    invalidRequest,
    invalidConfiguration,
};

// The fixed details of invalidStream. They live for the whole program, so the error holds a view.
namespace stream_error {
inline constexpr std::string_view kOversizedEvent = "provider emitted an oversized event";
inline constexpr std::string_view kNotUtf8 = "provider stream was not UTF-8";
inline constexpr std::string_view kAnswerTooLarge = "provider answer exceeded the supported limit";
inline constexpr std::string_view kInvalidJson = "provider event was invalid JSON";
inline constexpr std::string_view kStreamingError = "provider emitted a streaming error";
inline constexpr std::string_view kTooManyContentBlocks =
    "provider emitted too many content blocks";
inline constexpr std::string_view kTooManyOutputItems = "provider emitted too many output items";
inline constexpr std::string_view kTooManyToolCalls = "provider emitted too many tool calls";
inline constexpr std::string_view kToolCallTooLarge =
    "provider tool call exceeded the supported limit";
inline constexpr std::string_view kToolCallBounds =
    "provider tool call identifier or name exceeded the supported bounds";
inline constexpr std::string_view kNoTerminalMarker =
    "provider stream ended before a terminal marker";
inline constexpr std::string_view kNoTerminalResponse =
    "provider stream ended before a terminal response";
inline constexpr std::string_view kNoTextOrToolCall = "provider returned no text or tool call";
inline constexpr std::string_view kContentMismatch =
    "provider content does not match the accepted text and tool calls";
inline constexpr std::string_view kFailedResponse = "provider reported a failed response";
inline constexpr std::string_view kTerminalWithoutResponse =
    "terminal response event had no response";
inline constexpr std::string_view kTerminalTextMismatch =
    "provider terminal text did not match streamed text";
inline constexpr std::string_view kInvalidContinuationCall =
    "provider continuation contained an invalid function call";
inline constexpr std::string_view kContinuationMismatch =
    "provider continuation did not match the emitted tool calls";
}  // namespace stream_error

class ModelError {
  public:
    static ModelError cancelled() { return ModelError(ModelErrorKind::cancelled); }
    static ModelError missing_credential() { return ModelError(ModelErrorKind::missingCredential); }
    static ModelError rate_limited(std::optional<std::uint64_t> retry_after_seconds);
    static ModelError authentication() { return ModelError(ModelErrorKind::authentication); }
    static ModelError http(std::uint16_t status, std::optional<std::uint64_t> retry_after_seconds);
    static ModelError context_window_exceeded(std::optional<std::uint64_t> limit_tokens);
    static ModelError transport(std::string detail);
    static ModelError request_timeout() { return ModelError(ModelErrorKind::requestTimeout); }
    static ModelError stream_idle_timeout() {
        return ModelError(ModelErrorKind::streamIdleTimeout);
    }
    // `detail` must be one of the constants of stream_error (or another text of static storage).
    static ModelError invalid_stream(std::string_view detail);
    static ModelError invalid_request(std::string detail);
    static ModelError invalid_configuration(std::string detail);

    ModelErrorKind kind() const noexcept { return kind_; }
    // The lower camel case category written into the model-call log ("rateLimited", ...).
    std::string_view code() const noexcept;
    // The fixed English text; never holds the retry hint or the context limit.
    std::string message() const;

    std::optional<std::uint64_t> retry_after_seconds() const noexcept { return retry_after_; }
    // The HTTP status of an `http` error, else 0.
    std::uint16_t status() const noexcept { return status_; }
    std::optional<std::uint64_t> context_limit_tokens() const noexcept { return context_limit_; }
    // The detail text of transport, invalidStream, invalidRequest and invalidConfiguration.
    std::string_view detail() const noexcept;

    friend bool operator==(const ModelError& a, const ModelError& b);

  private:
    explicit ModelError(ModelErrorKind kind) noexcept : kind_(kind) {}

    ModelErrorKind kind_;
    std::uint16_t status_ = 0;
    std::optional<std::uint64_t> retry_after_;
    std::optional<std::uint64_t> context_limit_;
    std::string owned_detail_;
    std::string_view static_detail_;
};

std::string_view model_error_code(ModelErrorKind kind) noexcept;

// A failed response recognised as a context-window rejection; the limit when the text names one.
struct ContextLimitRejection {
    std::optional<std::uint64_t> limit_tokens;
    friend bool operator==(const ContextLimitRejection&, const ContextLimitRejection&) = default;
};

// Nothing when the response is not a context-window rejection. Never fails.
std::optional<ContextLimitRejection> classify_context_limit_for_status(std::uint16_t status,
                                                                       std::string_view body);

// The retry hint of a Retry-After header value: whole seconds, written as an unsigned decimal
// with an optional "+". Dates, negative or fractional numbers and anything else give nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace kesto::models
