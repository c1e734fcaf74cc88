#pragma once

// One whole-body HTTP exchange with the gateway on the calling thread: the request is sent, the
// head awaited and the body read into memory under a byte limit, every wait racing the caller's
// token. Sign-in requests, envelope answers and the model catalog use it; model turns stream
// through the providers' driver instead. Redirects are never followed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/http_client.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"
#include "orvanel-llm-provider/identity_headers.h"

namespace orvanel {

inline constexpr std::size_t kGatewayEnvelopeBodyLimit = 4'194'304;
inline constexpr std::size_t kModelErrorBodyLimit = 65'536;

// response::read_body_cancellable's failures, and the failure to get a head at all.
enum class ExchangeFailure { Cancelled, SendFailed, TooLarge, ReadFailed };

struct HttpExchange {
    std::string method;  // "GET" or "POST"
    std::string url;
    const HeaderMap* headers = nullptr;
    std::optional<std::string> json_body;  // sent with content type application/json
    // The most body bytes kept for a 2xx answer (more is TooLarge, an announced length above it
    // is refused unread) and for any other answer.
    std::size_t success_limit = kGatewayEnvelopeBodyLimit;
    std::size_t failure_limit = kGatewayEnvelopeBodyLimit;
    // For a non-2xx answer: a body past failure_limit is dropped (kept empty) instead of failing.
    bool failure_overflow_empties = false;
    long connect_timeout_ms = 15'000;
    long total_timeout_ms = 0;  // 0: none
};

struct HttpAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;  // the first Retry-After value
    std::string body;
};

kesto::support::Expected<HttpAnswer, ExchangeFailure> exchange(
    const kesto::models::HttpClient& client, const HttpExchange& request,
    const kesto::support::CancellationToken& token);

}  // namespace orvanel
