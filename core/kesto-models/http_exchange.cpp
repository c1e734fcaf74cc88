#include "kesto-models/http_exchange.h"

#include <algorithm>
#include <memory>

#include "kesto-models/error.h"
#include "kesto-support/deadline.h"

namespace kesto::models {

namespace {

constexpr long kConnectTimeoutMs = 15'000;
// Longest single poll while no idle deadline runs; the token's wake-up ends it early anyway.
constexpr int kPollSliceMs = 60'000;

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    return std::equal(lower_prefix.begin(), lower_prefix.end(), text.begin(), [](char p, char c) {
        return p == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    });
}

struct Transfer {
    HttpAnswerReader* reader = nullptr;
    CURL* easy = nullptr;
    std::optional<std::chrono::milliseconds> idle;

    bool saw_retry_after = false;
    std::optional<std::uint64_t> retry_after;
    bool head_seen = false;
    bool stopped = false;  // by the reader
    bool idle_limited = false;
    support::Deadline idle_deadline = support::Deadline::never();
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // What follows the final head is a chunked body's trailer.
    if (t.head_seen) return length;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 1xx one) starts afresh.
        t.saw_retry_after = false;
        t.retry_after.reset();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return length;
        t.head_seen = true;
        HttpHead head;
        head.status = static_cast<std::uint16_t>(code);
        head.retry_after = t.retry_after;
        curl_off_t announced = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) head.content_length = static_cast<std::uint64_t>(announced);
        if (!t.reader->on_head(head)) {
            t.stopped = true;
            return 0;
        }
        if (code >= 200 && code < 300 && t.idle) {
            t.idle_limited = true;
            t.idle_deadline = support::Deadline::after(*t.idle);
        }
        return length;
    }
    if (!t.saw_retry_after && starts_with_ignoring_case(line, "retry-after:")) {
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
    if (!t.reader->on_body(std::string_view(data, length))) {
        t.stopped = true;
        return 0;
    }
    // The idle time-out covers the wait for the next piece only, not this piece's handling.
    if (t.idle_limited) t.idle_deadline = support::Deadline::after(*t.idle);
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

class WholeAnswerReader final : public HttpAnswerReader {
  public:
    explicit WholeAnswerReader(const BodyLimits& limits) : limits_(limits) {}

    bool on_head(const HttpHead& head) override {
        answer.head = head;
        const bool success = head.status >= 200 && head.status < 300;
        body.emplace(success ? limits_.success : limits_.failure,
                     success || !limits_.failure_overflow_empties ? BoundedBody::Overflow::too_large
                                                                  : BoundedBody::Overflow::empty);
        return body->expect(head.content_length);
    }
    bool on_body(std::string_view piece) override { return body->append(piece); }

    HttpAnswer answer;
    std::optional<BoundedBody> body;

  private:
    const BodyLimits& limits_;
};

}  // namespace

ExchangeEnd exchange(const HttpClient& client, HttpRequest& request, HttpAnswerReader& reader,
                     const support::CancellationToken& token) {
    if (token.is_cancelled()) return ExchangeEnd::cancelled;
    if (request.json_body != nullptr && !request.headers.append("Content-Type: application/json"))
        return ExchangeEnd::no_head;
    if (!request.headers.append("Expect:")) return ExchangeEnd::no_head;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiReleaser> multi(client.acquire_multi(), MultiReleaser{&client});
    if (!easy || !multi) return ExchangeEnd::no_head;

    Transfer transfer;
    transfer.reader = &reader;
    transfer.easy = easy.get();
    transfer.idle = request.body_idle_timeout;

    CURL* e = easy.get();
    bool configured =
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SHARE, client.share()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, request.headers.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (configured && request.json_body != nullptr) {
        configured =
            curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.json_body->data()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.json_body->size())) == CURLE_OK;
    } else if (configured && request.method != "GET") {
        configured = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return ExchangeEnd::no_head;

    CURLcode result = CURLE_OK;
    bool failed = false;
    bool idle_expired = false;
    {
        // Wakes the poll below from whatever thread cancels; dropped before the handles.
        CURLM* m = multi.get();
        const auto wake = token.on_cancel([m] { curl_multi_wakeup(m); });
        bool done = false;
        while (!done && !token.is_cancelled()) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                failed = true;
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
            if (transfer.idle_limited && transfer.idle_deadline.expired()) {
                idle_expired = true;
                break;
            }
            int wait_ms = kPollSliceMs;
            if (transfer.idle_limited && !transfer.idle_deadline.is_never()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    transfer.idle_deadline.remaining());
                wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), kPollSliceMs));
            }
            if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
                failed = true;
                break;
            }
        }
    }
    // Removing an unfinished transfer closes its connection instead of returning it to the pool.
    curl_multi_remove_handle(multi.get(), e);

    if (token.is_cancelled()) return ExchangeEnd::cancelled;
    if (transfer.stopped) return ExchangeEnd::stopped;
    if (idle_expired) return ExchangeEnd::idle_timeout;
    if (!transfer.head_seen) return ExchangeEnd::no_head;
    if (failed || result != CURLE_OK) return ExchangeEnd::broken;
    return ExchangeEnd::complete;
}

bool BoundedBody::expect(std::optional<std::uint64_t> announced) {
    if (!announced) return true;
    if (*announced > limit_) return overflow();
    text_.reserve(static_cast<std::size_t>(*announced));
    return true;
}

bool BoundedBody::append(std::string_view piece) {
    if (piece.size() > limit_ - text_.size()) return overflow();
    text_.append(piece);
    return true;
}

bool BoundedBody::overflow() {
    text_.clear();
    too_large_ = overflow_ == Overflow::too_large;
    return false;
}

support::Expected<HttpAnswer, WholeAnswerFailure> read_whole_answer(
    const HttpClient& client, HttpRequest& request, const BodyLimits& limits,
    const support::CancellationToken& token) {
    WholeAnswerReader reader(limits);
    switch (exchange(client, request, reader, token)) {
        case ExchangeEnd::cancelled:
            return support::unexpected(WholeAnswerFailure::cancelled);
        case ExchangeEnd::no_head:
            return support::unexpected(WholeAnswerFailure::send_failed);
        case ExchangeEnd::broken:
        case ExchangeEnd::idle_timeout:
            return support::unexpected(WholeAnswerFailure::read_failed);
        case ExchangeEnd::stopped:
            if (reader.body->too_large()) return support::unexpected(WholeAnswerFailure::too_large);
            break;
        case ExchangeEnd::complete:
            break;
    }
    reader.answer.body = reader.body->take();
    return std::move(reader.answer);
}

}  // namespace kesto::models
