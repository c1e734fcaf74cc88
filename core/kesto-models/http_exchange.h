#pragma once

// One HTTP exchange with a provider's client on the calling thread: the request is sent, the final
// head handed to a reader, then the body piece by piece; every wait races the caller's token,
// whose cancellation wakes the wait from any thread. Redirects are never followed. Model streams
// (stream_driver.h) run through it, and so do answers read whole (read_whole_answer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/http_client.h"
#include "kesto-support/cancellation.h"
#include "kesto-support/expected.h"

namespace kesto::models {

struct HttpHead {
    std::uint16_t status = 0;
    // The first Retry-After header read by parse_retry_after: whole seconds, or none for any other
    // value (a blank one included) and when there is no such header.
    std::optional<std::uint64_t> retry_after;
    // The announced Content-Length, when there is one.
    std::optional<std::uint64_t> content_length;
};

// Receives the answer. Returning false ends the exchange there: from on_head the body stays
// unread, from on_body the rest of it; the connection is then closed, not reused.
class HttpAnswerReader {
  public:
    virtual bool on_head(const HttpHead& head) = 0;
    virtual bool on_body(std::string_view piece) = 0;

  protected:
    ~HttpAnswerReader() = default;
};

struct HttpRequest {
    std::string url;
    // Used without a body ("GET" or another method); a body is always POSTed.
    std::string method = "GET";
    // The caller's lines; the exchange adds the JSON content type for a body and turns off the
    // "Expect: 100-continue" wait.
    WipedHeaderList headers;
    // Sent as application/json; must outlive the exchange.
    const std::string* json_body = nullptr;
    std::chrono::milliseconds total_timeout{0};  // zero: none
    // The longest wait for each piece of a 2xx body, counted from the head and then from the end
    // of the reader's handling of the previous piece; none when absent.
    std::optional<std::chrono::milliseconds> body_idle_timeout;
};

enum class ExchangeEnd {
    complete,      // the body ended as framed
    stopped,       // the reader returned false
    cancelled,     // the token was cancelled
    no_head,       // nothing was sent or no head came (connection, TLS, refused URL, time-out)
    broken,        // the body ended early: a read error, a reset or the total time-out
    idle_timeout,  // a 2xx body's next piece did not come within body_idle_timeout
};

// Appends the exchange's own lines to `request.headers`. Cancelled at once when the token already
// is.
ExchangeEnd exchange(const HttpClient& client, HttpRequest& request, HttpAnswerReader& reader,
                     const support::CancellationToken& token);

// A body kept in memory up to a byte limit; a piece that would take it past the limit (or a larger
// announced length) ends reading, either emptying what was kept or marking the body too large.
class BoundedBody {
  public:
    enum class Overflow { empty, too_large };

    BoundedBody(std::size_t limit, Overflow overflow) : limit_(limit), overflow_(overflow) {}
    // False when the announced length alone is past the limit.
    bool expect(std::optional<std::uint64_t> announced);
    // False when reading should stop.
    bool append(std::string_view piece);
    bool too_large() const noexcept { return too_large_; }
    std::string take() { return std::move(text_); }

  private:
    bool overflow();

    std::size_t limit_;
    Overflow overflow_;
    bool too_large_ = false;
    std::string text_;
};

struct BodyLimits {
    std::size_t success = 0;  // for a 2xx answer; past it the answer is too large
    std::size_t failure = 0;  // for any other
    // Past `failure`, keep the body empty instead of failing.
    bool failure_overflow_empties = false;
};

struct HttpAnswer {
    HttpHead head;
    std::string body;
};

enum class WholeAnswerFailure { cancelled, send_failed, too_large, read_failed };

// The answer with its whole body, whatever its status.
support::Expected<HttpAnswer, WholeAnswerFailure> read_whole_answer(
    const HttpClient& client, HttpRequest& request, const BodyLimits& limits,
    const support::CancellationToken& token);

}  // namespace kesto::models
