#pragma once

// The streaming request driver that every provider's stream runs: one POST, the event stream
// read line by line under a per-line limit and an idle time-out, each line folded by the
// provider's accumulator, and the accumulator's live deltas forwarded over the bounded channel.
// The call runs on the caller's thread; the caller's token ends it at any wait.
//
// A provider checks its preconditions, builds the post, calls stream_event_lines with its
// accumulator and, on success, finishes the accumulator and checks the token once more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-models/error.h"
#include "kesto-models/event_lines.h"
#include "kesto-models/http_client.h"
#include "kesto-models/http_exchange.h"
#include "kesto-models/provider.h"
#include "kesto-models/secret.h"
#include "kesto-models/stream_events.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::models {

struct StreamPost {
    std::string url;  // a normalised endpoint with the API's path
    // "Name: value" lines without secrets; the JSON content type is added by the driver.
    std::vector<std::string> headers;
    // The credential header, e.g. {"x-api-key", key} or {"Authorization", "Bearer " + key}.
    std::optional<std::pair<std::string, SecretString>> credential;
    std::string body;
    std::uint64_t idle_timeout_ms = 0;
    std::size_t max_line_bytes = kMaxEventLineBytes;
    // When set, receives the status of the final response head (0 when none arrived), so that a
    // caller can tell a 401 from a 403 behind the same authentication error.
    std::uint16_t* head_status = nullptr;
};

// What the driver needs of an accumulator: the deltas of one line, or the error that ends the call.
template <class A>
concept EventLineAccumulator = requires(A& accumulator, std::string_view line) {
    { accumulator.process_line_events(line) } -> std::same_as<LineResult>;
};

// Posts and reads the whole stream, the unterminated tail at the end included. Success means the
// body ended properly and every line was processed and its deltas sent; the accumulator then
// holds the stream. Errors: transport "request failed" before the head (also for a header the
// transport would send wrongly: a byte below 0x20 other than tab, or 0x7F, refused before
// connecting), authentication (401, 403), rateLimited (429), contextWindowExceeded or http for
// other statuses, streamIdleTimeout, transport "response stream interrupted", the accumulator's
// errors, oversized lines, and cancelled (token, or a closed channel).
support::Expected<void, ModelError> stream_event_lines(
    const HttpClient& client, const StreamPost& post,
    const std::function<LineResult(std::string_view)>& process_line,
    const ModelStreamSender& events, const support::CancellationToken& token);

template <EventLineAccumulator A>
support::Expected<void, ModelError> stream_event_lines(const HttpClient& client,
                                                       const StreamPost& post, A& accumulator,
                                                       const ModelStreamSender& events,
                                                       const support::CancellationToken& token) {
    return stream_event_lines(
        client, post,
        [&accumulator](std::string_view line) { return accumulator.process_line_events(line); },
        events, token);
}

// The error of a non-2xx answer: authentication for 401 and 403, rateLimited with the Retry-After
// hint for 429; any other status is contextWindowExceeded when its body reports a context-window
// rejection, else http with the status and the hint.
ModelError failed_answer_error(const HttpHead& head, std::string_view body);
// Whether failed_answer_error looks at the body for this status (not for 401, 403 and 429, whose
// bodies are left unread).
bool failed_answer_reads_body(std::uint16_t status);

// Sends one delta, waiting for room; cancelled when the token fires first or the receiver is gone.
support::Expected<void, ModelError> send_stream_delta(ModelStreamDelta delta,
                                                      const ModelStreamSender& events,
                                                      const support::CancellationToken& token);
// Sends the deltas in order with one wake-up of the receiver per group; `deltas` is left with
// moved-from values.
support::Expected<void, ModelError> send_stream_deltas(std::vector<ModelStreamDelta>& deltas,
                                                       const ModelStreamSender& events,
                                                       const support::CancellationToken& token);

}  // namespace kesto::models
