// A model's event stream through the streaming driver and the chat-completions accumulator,
// beside a plain read of the same bytes over loopback, in the same run.
//
//   MB<size>/baseline_recv   one POST on a raw socket to the loopback model server, then recv()
//                            into a 64 KiB buffer until the whole response has arrived
//   MB<size>/driver_chat     the same response through stream_event_lines and ChatSseAccumulator,
//                            each reasoning delta sent over a bounded channel to a receiver thread
//                            (started, and waiting, before the clock runs)
//
// The body is <size> MB of chat-completions chunks carrying reasoning deltas (forwarded, not
// kept, so no answer cap applies), sent with Content-Length in 64 KiB pieces. Counters: MB/s, and
// for the driver arm the process's peak resident memory during a run (the peak is reset before
// each run; the server's copy of the body is already resident) and what the run added to it, which
// should not depend on the stream's length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-models/openai_stream.h"
#include "kesto-models/stream_driver.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-support/posix.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using kesto::models::ChatSseAccumulator;
using kesto::models::ModelStreamChannel;
using kesto::models::testing::BodyFraming;
using kesto::models::testing::BodyStep;
using kesto::models::testing::LoopbackModelServer;
using kesto::models::testing::ScriptedResponse;

constexpr std::size_t kPiece = 65'536;

constexpr std::string_view kWords[] = {
    "The ",    "caller ", "holds ",   "the ",       "lock ",       "while ",
    "it ",     "reads ",  "the ",     "file, ",     "so ",         "we ",
    "should ", "check ",  "whether ", "\xc3\xbc",   "berall ",     "\xe2\x80\x94 ",
    "and ",    "then ",   "`fn()` ",  "returns.\n", "\"quoted\" ", "\\ ",
};

// Chunks of 3 to 12 words each until the body reaches `bytes`, then a stop chunk and [DONE].
std::string chat_reasoning_stream(std::size_t bytes) {
    kesto::bench::Rng rng(42);
    std::string body;
    body.reserve(bytes + 1024);
    const std::string head =
        R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
        R"("model":"m","choices":[{"index":0,"delta":{"reasoning_content":)";
    while (body.size() < bytes) {
        std::string piece;
        const auto words = 3 + rng.below(10);
        for (std::uint32_t i = 0; i < words; ++i)
            piece += kWords[rng.below(static_cast<std::uint32_t>(std::size(kWords)))];
        body += head + nlohmann::json(piece).dump() + "},\"finish_reason\":null}]}\n\n";
    }
    body += R"(data: {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})";
    body += "\n\ndata: [DONE]\n\n";
    return body;
}

ScriptedResponse scripted(const std::string& body) {
    std::vector<BodyStep> steps;
    for (std::size_t at = 0; at < body.size(); at += kPiece)
        steps.push_back(BodyStep::bytes(body.substr(at, kPiece)));
    auto response = ScriptedResponse::ok_event_stream(std::move(steps));
    response.framing = BodyFraming::content_length;
    return response;
}

std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

// Makes the peak resident size start again from the current one.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Fixture {
    explicit Fixture(std::size_t megabytes) : body(chat_reasoning_stream(megabytes * 1'000'000)) {}
    std::string body;
    LoopbackModelServer server;
};

void set_rate(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * bytes) / 1e6, benchmark::Counter::kIsRate);
}

void baseline_recv(benchmark::State& state) {
    Fixture fixture(static_cast<std::size_t>(state.range(0)));
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<char> buffer(kPiece);
    for (auto _ : state) {
        state.PauseTiming();
        fixture.server.enqueue(scripted(fixture.body));
        state.ResumeTiming();
        kesto::support::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(fixture.server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            kesto::support::write_all(socket.get(), request) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        // The head is small: read it, then count the body's bytes.
        std::string head;
        std::size_t body_bytes = 0;
        while (true) {
            const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            if (head.find("\r\n\r\n") == std::string::npos) {
                head.append(buffer.data(), static_cast<std::size_t>(got));
                const auto end = head.find("\r\n\r\n");
                if (end != std::string::npos) body_bytes = head.size() - end - 4;
            } else {
                body_bytes += static_cast<std::size_t>(got);
            }
            if (body_bytes >= fixture.body.size()) break;
        }
        if (body_bytes != fixture.body.size()) {
            state.SkipWithError("short body");
            break;
        }
    }
    set_rate(state, fixture.body.size());
}

void driver_chat(benchmark::State& state) {
    Fixture fixture(static_cast<std::size_t>(state.range(0)));
    auto client = kesto::models::provider_http_client().value();
    kesto::models::StreamPost post;
    post.url = fixture.server.base_url() + "/v1/chat/completions";
    post.body = "{}";
    post.idle_timeout_ms = 30'000;
    std::uint64_t peak_growth_kib = 0;
    std::uint64_t peak_rss_kib = 0;
    std::uint64_t reasoning_deltas = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.server.enqueue(scripted(fixture.body));
        // The receiver is started and waiting before the clock runs: the plain read starts no
        // thread either, and a new thread can wait long on a busy machine before it first runs.
        auto channel = std::make_shared<ModelStreamChannel>(64);
        std::uint64_t received = 0;
        std::promise<void> waiting;
        std::thread receiver([&] {
            waiting.set_value();
            while (channel->receive(kesto::support::Deadline::never(),
                                    kesto::support::CancellationToken()))
                ++received;
        });
        waiting.get_future().wait();
        reset_peak_rss();
        const std::uint64_t start_kib = status_kib("VmRSS:");
        state.ResumeTiming();

        ChatSseAccumulator accumulator(false);
        const auto streamed = kesto::models::stream_event_lines(
            *client, post, accumulator, channel, kesto::support::CancellationToken());
        auto result = std::move(accumulator).finish_with_log();
        channel->close();
        receiver.join();

        state.PauseTiming();
        const std::uint64_t peak_kib = status_kib("VmHWM:");
        peak_growth_kib =
            std::max(peak_growth_kib, peak_kib > start_kib ? peak_kib - start_kib : 0);
        peak_rss_kib = std::max(peak_rss_kib, peak_kib);
        reasoning_deltas = received;
        state.ResumeTiming();
        if (!streamed || !result || result->answer != "ok") {
            state.SkipWithError("stream failed");
            break;
        }
    }
    set_rate(state, fixture.body.size());
    state.counters["deltas"] = static_cast<double>(reasoning_deltas);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth_kib) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib) / 1024.0;
}

void register_benchmarks() {
    for (const std::int64_t megabytes : {std::int64_t{5}, std::int64_t{50}}) {
        const std::string group = "MB" + std::to_string(megabytes);
        benchmark::RegisterBenchmark((group + "/baseline_recv").c_str(), baseline_recv)
            ->Arg(megabytes)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((group + "/driver_chat").c_str(), driver_chat)
            ->Arg(megabytes)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        register_benchmarks();
        return true;
    });
}
