#include "kesto-models/stream_driver.h"

#include <algorithm>
#include <chrono>

#include "kesto-models/http_exchange.h"
#include "kesto-support/ascii.h"
#include "kesto-support/deadline.h"

namespace kesto::models {

namespace {

constexpr std::size_t kMaxErrorBodyBytes = 65'536;

enum class Phase { head, error_body, streaming };

// Classifies the head, keeps a failed answer's body for its classification, and folds a stream's
// lines into deltas.
class StreamReader final : public HttpAnswerReader {
  public:
    StreamReader(std::size_t max_line_bytes,
                 const std::function<LineResult(std::string_view)>& process_line,
                 const ModelStreamSender& events, const support::CancellationToken& token)
        : lines(max_line_bytes), process_line_(process_line), events_(events), token_(token) {}

    bool on_head(const HttpHead& received) override {
        head = received;
        if (received.status >= 200 && received.status < 300) {
            phase = Phase::streaming;
            return true;
        }
        if (!failed_answer_reads_body(received.status)) {
            failure = failed_answer_error(received, {});
            return false;
        }
        phase = Phase::error_body;
        // Too large to be a reason: classified as if empty.
        return error_body.expect(received.content_length);
    }

    bool on_body(std::string_view piece) override {
        if (phase == Phase::error_body) return error_body.append(piece);
        lines.append(piece);
        while (true) {
            auto line = lines.next_line();
            if (!line) {
                if (flush()) failure = std::move(line).error();
                return false;
            }
            if (!*line) break;
            if (!process(**line)) return false;
        }
        return flush();
    }

    // The deltas of the lines read so far from the current piece of the body, sent together when
    // the piece is done (or a line fails): one wake-up of the receiver per piece, not per delta.
    bool flush() {
        if (pending_.empty()) return true;
        auto sent = send_stream_deltas(pending_, events_, token_);
        pending_.clear();
        if (!sent) {
            failure = std::move(sent).error();
            return false;
        }
        return true;
    }

    bool process(std::string_view line) {
        auto deltas = process_line_(line);
        if (!deltas) {
            if (flush()) failure = std::move(deltas).error();
            return false;
        }
        for (auto& delta : *deltas) pending_.push_back(std::move(delta));
        return true;
    }

    Phase phase = Phase::head;
    HttpHead head;
    BoundedBody error_body{kMaxErrorBodyBytes, BoundedBody::Overflow::empty};
    EventLineBuffer lines;
    // Set where the reader ended the exchange on purpose; ends the call with this outcome.
    std::optional<ModelError> failure;

  private:
    const std::function<LineResult(std::string_view)>& process_line_;
    const ModelStreamSender& events_;
    const support::CancellationToken& token_;
    std::vector<ModelStreamDelta> pending_;
};

}  // namespace

ModelError failed_answer_error(const HttpHead& head, std::string_view body) {
    if (head.status == 401 || head.status == 403) return ModelError::authentication();
    if (head.status == 429) return ModelError::rate_limited(head.retry_after);
    if (auto rejection = classify_context_limit_for_status(head.status, body))
        return ModelError::context_window_exceeded(rejection->limit_tokens);
    return ModelError::http(head.status, head.retry_after);
}

bool failed_answer_reads_body(std::uint16_t status) {
    return status != 401 && status != 403 && status != 429;
}

support::Expected<void, ModelError> send_stream_delta(ModelStreamDelta delta,
                                                      const ModelStreamSender& events,
                                                      const support::CancellationToken& token) {
    if (token.is_cancelled() || !events) return support::unexpected(ModelError::cancelled());
    auto sent = events->send(std::move(delta), support::Deadline::never(), token);
    if (!sent) return support::unexpected(ModelError::cancelled());
    return {};
}

support::Expected<void, ModelError> send_stream_deltas(std::vector<ModelStreamDelta>& deltas,
                                                       const ModelStreamSender& events,
                                                       const support::CancellationToken& token) {
    if (token.is_cancelled() || !events) return support::unexpected(ModelError::cancelled());
    auto sent = events->send_all(deltas, support::Deadline::never(), token);
    if (!sent) return support::unexpected(ModelError::cancelled());
    return {};
}

support::Expected<void, ModelError> stream_event_lines(
    const HttpClient& client, const StreamPost& post,
    const std::function<LineResult(std::string_view)>& process_line,
    const ModelStreamSender& events, const support::CancellationToken& token) {
    const auto request_failed = [] {
        return support::unexpected(ModelError::transport("request failed"));
    };
    if (token.is_cancelled()) return support::unexpected(ModelError::cancelled());

    HttpRequest request;
    request.url = post.url;
    for (const auto& line : post.headers) {
        if (!request.headers.append(line)) return request_failed();
    }
    if (post.credential) {
        const auto& [name, value] = *post.credential;
        if (!request.headers.append(name, value.expose())) return request_failed();
    }
    request.json_body = &post.body;
    request.body_idle_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(
        post.idle_timeout_ms,
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())));

    StreamReader reader(post.max_line_bytes, process_line, events, token);
    const ExchangeEnd end = exchange(client, request, reader, token);
    if (post.head_status != nullptr) *post.head_status = reader.head.status;

    if (token.is_cancelled() || end == ExchangeEnd::cancelled)
        return support::unexpected(ModelError::cancelled());
    if (reader.failure) return support::unexpected(std::move(*reader.failure));
    switch (reader.phase) {
        case Phase::head:
            return request_failed();
        case Phase::error_body:
            // A read error ends the body with what came; the classification decides.
            return support::unexpected(failed_answer_error(reader.head, reader.error_body.take()));
        case Phase::streaming:
            break;
    }
    if (end == ExchangeEnd::idle_timeout)
        return support::unexpected(ModelError::stream_idle_timeout());
    if (end != ExchangeEnd::complete)
        return support::unexpected(ModelError::transport("response stream interrupted"));
    if (auto tail = reader.lines.take_remainder()) {
        if (!reader.process(*tail) || !reader.flush())
            return support::unexpected(std::move(*reader.failure));
    }
    return {};
}

}  // namespace kesto::models
