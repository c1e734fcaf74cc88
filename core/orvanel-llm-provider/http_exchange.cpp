#include "orvanel-llm-provider/http_exchange.h"

#include <algorithm>
#include <memory>

#include "kesto-models/secret.h"
#include "kesto-support/ascii.h"

namespace orvanel {

namespace {

using kesto::support::unexpected;

enum class Phase { head, body };

struct Transfer {
    const HttpExchange* request = nullptr;
    CURL* easy = nullptr;
    Phase phase = Phase::head;
    HttpAnswer answer;
    bool success = false;
    bool dropping = false;  // an error body past its limit: read on, keep nothing
    std::optional<ExchangeFailure> failure;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        t.answer.retry_after.reset();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return length;
        t.answer.status = static_cast<std::uint16_t>(code);
        t.success = code >= 200 && code < 300;
        t.phase = Phase::body;
        curl_off_t announced = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::size_t limit = t.success ? t.request->success_limit : t.request->failure_limit;
        if (announced >= 0 && static_cast<std::uint64_t>(announced) > limit) {
            if (t.success || !t.request->failure_overflow_empties) {
                t.failure = ExchangeFailure::TooLarge;
                return 0;
            }
            t.dropping = true;
        } else if (announced > 0) {
            t.answer.body.reserve(static_cast<std::size_t>(announced));
        }
        return length;
    }
    if (!t.answer.retry_after &&
        kesto::support::starts_with_ignoring_ascii_case(line, "retry-after:")) {
        std::string_view value = line.substr(12);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        t.answer.retry_after = std::string(value);
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.dropping) return length;
    const std::size_t limit = t.success ? t.request->success_limit : t.request->failure_limit;
    if (length > limit - t.answer.body.size()) {
        if (t.success || !t.request->failure_overflow_empties) {
            t.failure = ExchangeFailure::TooLarge;
            return 0;
        }
        t.answer.body.clear();
        t.dropping = true;
        return length;
    }
    t.answer.body.append(data, length);
    return length;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

kesto::support::Expected<HttpAnswer, ExchangeFailure> exchange(
    const kesto::models::HttpClient& client, const HttpExchange& request,
    const kesto::support::CancellationToken& token) {
    if (token.is_cancelled()) return unexpected(ExchangeFailure::Cancelled);

    kesto::models::WipedHeaderList headers;
    if (request.headers != nullptr) {
        for (const auto& [name, value] : request.headers->entries()) {
            kesto::models::SecretString line;
            line.reserve(name.size() + 2 + value.size());
            line.append(name);
            line.append(": ");
            line.append(value);
            if (!headers.append(line.expose().data()))
                return unexpected(ExchangeFailure::SendFailed);
        }
    }
    if (request.json_body && !headers.append("Content-Type: application/json")) {
        return unexpected(ExchangeFailure::SendFailed);
    }
    if (!headers.append("Expect:")) return unexpected(ExchangeFailure::SendFailed);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return unexpected(ExchangeFailure::SendFailed);

    Transfer transfer;
    transfer.request = &request;
    transfer.easy = easy.get();
    CURL* e = easy.get();
    bool configured =
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SHARE, client.share()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.total_timeout_ms) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (configured && request.json_body) {
        configured =
            curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.json_body->data()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.json_body->size())) == CURLE_OK;
    } else if (configured && request.method != "GET") {
        configured = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        return unexpected(ExchangeFailure::SendFailed);
    }

    CURLcode result = CURLE_OK;
    bool broken = false;
    {
        CURLM* m = multi.get();
        const auto wake = token.on_cancel([m] { curl_multi_wakeup(m); });
        bool done = false;
        while (!done && !token.is_cancelled()) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                broken = true;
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
            if (curl_multi_poll(m, nullptr, 0, 60'000, nullptr) != CURLM_OK) {
                broken = true;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), e);

    if (token.is_cancelled()) return unexpected(ExchangeFailure::Cancelled);
    if (transfer.failure) return unexpected(*transfer.failure);
    if (transfer.phase == Phase::head) return unexpected(ExchangeFailure::SendFailed);
    if (broken || result != CURLE_OK) return unexpected(ExchangeFailure::ReadFailed);
    return std::move(transfer.answer);
}

}  // namespace orvanel
