#include "kesto-models/stream_driver.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "kesto-support/ascii.h"
#include "kesto-support/deadline.h"

namespace kesto::models {

namespace {

constexpr std::size_t kMaxErrorBodyBytes = 65'536;
constexpr long kConnectTimeoutMs = 15'000;
// Longest single poll while no idle deadline runs; the token's wake-up ends it early anyway.
constexpr int kPollSliceMs = 60'000;

// libcurl sends CR and LF inside a header value as given, which would split it into two headers.
bool header_is_sendable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

enum class Phase { head, error_body, streaming };

struct Transfer {
    const std::function<LineResult(std::string_view)>* process_line = nullptr;
    const ModelStreamSender* events = nullptr;
    const support::CancellationToken* token = nullptr;
    CURL* easy = nullptr;
    std::chrono::milliseconds idle{0};

    Phase phase = Phase::head;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
    bool saw_retry_after = false;
    std::string error_body;
    EventLineBuffer lines;
    support::Deadline idle_deadline = support::Deadline::never();
    // Set by a callback that ended the transfer on purpose; ends the call with this outcome.
    std::optional<ModelError> failure;

    explicit Transfer(std::size_t max_line_bytes) : lines(max_line_bytes) {}

    // The deltas of the lines read so far from the current piece of the body, sent together when
    // the piece is done (or a line fails): one wake-up of the receiver per piece, not per delta.
    std::vector<ModelStreamDelta> pending;

    bool flush() {
        if (pending.empty()) return true;
        auto sent = send_stream_deltas(pending, *events, *token);
        pending.clear();
        if (!sent) {
            failure = std::move(sent).error();
            return false;
        }
        return true;
    }

    bool process(std::string_view line) {
        auto deltas = (*process_line)(line);
        if (!deltas) {
            if (flush()) failure = std::move(deltas).error();
            return false;
        }
        for (auto& delta : *deltas) pending.push_back(std::move(delta));
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 1xx one) starts afresh.
        t.retry_after.reset();
        t.saw_retry_after = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return length;
        t.status = static_cast<std::uint16_t>(code);
        if (code >= 200 && code < 300) {
            t.phase = Phase::streaming;
            t.idle_deadline = support::Deadline::after(t.idle);
            return length;
        }
        if (code == 401 || code == 403) {
            t.failure = ModelError::authentication();
            return 0;
        }
        if (code == 429) {
            t.failure = ModelError::rate_limited(t.retry_after);
            return 0;
        }
        t.phase = Phase::error_body;
        return length;
    }
    if (!t.saw_retry_after && support::starts_with_ignoring_ascii_case(line, "retry-after:")) {
        t.saw_retry_after = true;
        std::string_view value = line.substr(12);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        t.retry_after = parse_retry_after(value);
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.phase == Phase::error_body) {
        if (t.error_body.size() + length > kMaxErrorBodyBytes) {
            // Too large to be a reason: classified as if empty.
            t.error_body.clear();
            return 0;
        }
        t.error_body.append(data, length);
        return length;
    }
    if (t.phase != Phase::streaming) return 0;
    t.lines.append(std::string_view(data, length));
    while (true) {
        auto line = t.lines.next_line();
        if (!line) {
            if (t.flush()) t.failure = std::move(line).error();
            return 0;
        }
        if (!*line) break;
        if (!t.process(**line)) return 0;
    }
    if (!t.flush()) return 0;
    // The idle time-out covers the wait for the next chunk only, not this chunk's work.
    t.idle_deadline = support::Deadline::after(t.idle);
    return length;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// Gives the multi handle back to the client.
struct MultiReleaser {
    const HttpClient* client = nullptr;
    void operator()(CURLM* multi) const { client->release_multi(multi); }
};

}  // namespace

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

    WipedHeaderList headers;
    for (const auto& line : post.headers) {
        if (!header_is_sendable(line) || !headers.append(line.c_str())) return request_failed();
    }
    if (post.credential) {
        const auto& [name, value] = *post.credential;
        if (!header_is_sendable(name) || !header_is_sendable(value.expose()))
            return request_failed();
        SecretString line;
        line.reserve(name.size() + 2 + value.expose().size() + 1);
        line.append(name);
        line.append(": ");
        line.append(value.expose());
        // The secret's text is NUL-terminated, being a std::string's.
        if (!headers.append(line.expose().data())) return request_failed();
    }
    // No "Expect: 100-continue" wait before large bodies.
    if (!headers.append("Content-Type: application/json") || !headers.append("Expect:"))
        return request_failed();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiReleaser> multi(client.acquire_multi(), MultiReleaser{&client});
    if (!easy || !multi) return request_failed();

    Transfer transfer(post.max_line_bytes);
    transfer.process_line = &process_line;
    transfer.events = &events;
    transfer.token = &token;
    transfer.easy = easy.get();
    transfer.idle = std::chrono::milliseconds(std::min<std::uint64_t>(
        post.idle_timeout_ms,
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())));

    CURL* e = easy.get();
    bool configured =
        curl_easy_setopt(e, CURLOPT_URL, post.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SHARE, client.share()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, post.body.data()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post.body.size())) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return request_failed();

    CURLcode result = CURLE_OK;
    std::optional<ModelError> ended;
    {
        // Wakes the poll below from whatever thread cancels; dropped before the handles.
        CURLM* m = multi.get();
        const auto wake = token.on_cancel([m] { curl_multi_wakeup(m); });
        bool done = false;
        while (!done) {
            if (token.is_cancelled()) {
                ended = ModelError::cancelled();
                break;
            }
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                ended = ModelError::transport("request failed");
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            if (transfer.phase == Phase::streaming && transfer.idle_deadline.expired()) {
                ended = ModelError::stream_idle_timeout();
                break;
            }
            int wait_ms = kPollSliceMs;
            if (transfer.phase == Phase::streaming && !transfer.idle_deadline.is_never()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    transfer.idle_deadline.remaining());
                wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), kPollSliceMs));
            }
            if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
                ended = ModelError::transport("request failed");
                break;
            }
        }
    }
    // Removing an unfinished transfer closes its connection instead of returning it to the pool.
    curl_multi_remove_handle(multi.get(), e);
    if (post.head_status != nullptr) *post.head_status = transfer.status;

    if (token.is_cancelled()) return support::unexpected(ModelError::cancelled());
    if (transfer.failure) return support::unexpected(std::move(*transfer.failure));
    if (ended) return support::unexpected(std::move(*ended));
    switch (transfer.phase) {
        case Phase::head:
            return request_failed();
        case Phase::error_body: {
            // A read error ends the body with what came; the classification decides.
            if (auto rejection =
                    classify_context_limit_for_status(transfer.status, transfer.error_body)) {
                return support::unexpected(
                    ModelError::context_window_exceeded(rejection->limit_tokens));
            }
            return support::unexpected(ModelError::http(transfer.status, transfer.retry_after));
        }
        case Phase::streaming:
            break;
    }
    if (result != CURLE_OK)
        return support::unexpected(ModelError::transport("response stream interrupted"));
    if (auto tail = transfer.lines.take_remainder()) {
        if (!transfer.process(*tail) || !transfer.flush())
            return support::unexpected(std::move(*transfer.failure));
    }
    return {};
}

}  // namespace kesto::models
