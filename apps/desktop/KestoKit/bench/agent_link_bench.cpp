// The agent link's two hot paths, each beside its baseline in the same run:
// - incoming: 100,000 "answerDelta" event lines cut from a buffer, read as envelopes, checked
//   against the contract and batched, beside nlohmann::json::parse of the same lines;
// - outgoing: 100,000 request frames through the stdin writer to a pipe that a thread drains,
//   beside plain write(2) of the same frames.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Agent/AgentStdinWriter.h"
#include "Agent/AgentStdoutReader.h"
#include "Agent/RPCEnvelope.h"
#include "kesto-contract/kap_contract.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/subprocess.h"

namespace {

constexpr int kLines = 100000;

std::string eventLines() {
    std::string bytes;
    for (int i = 0; i < kLines; ++i) {
        bytes +=
            R"({"jsonrpc":"2.0","method":"agent/event","params":{"delta":"The quick brown fox jumps over )"
            R"(the lazy dog. ","runId":"R-1","sequence":)" +
            std::to_string(i + 1) +
            R"(,"sessionId":"S-1","timestamp":"2026-01-01T00:00:00Z","type":"answerDelta"}})" +
            "\n";
    }
    return bytes;
}

const std::string& lines() {
    static const std::string bytes = eventLines();
    return bytes;
}

void IncomingEventPipeline(benchmark::State& state) {
    for (auto _ : state) {
        kesto::JSONLFrameBuffer buffer;
        buffer.append(lines().data(), lines().size());
        std::vector<kesto::JSONValue> batch;
        batch.reserve(256);
        std::size_t delivered = 0;
        for (;;) {
            auto frames = buffer.drain(16777216, 256);
            if (!frames || frames->empty()) break;
            for (auto& frame : *frames) {
                auto parsed = kesto::support::parse_json(frame);
                auto envelope = kesto::RPCEnvelope::read(std::move(*parsed));
                const auto& params = envelope->params->json();
                const auto& type = params["type"].get_ref<const std::string&>();
                if (!kesto::contract::KAPContract::is_known_agent_event_type(type) ||
                    !kesto::contract::KAPContract::validate_agent_event_params(params)) {
                    state.SkipWithError("event refused");
                    return;
                }
                batch.push_back(std::move(*envelope->params));
                if (batch.size() == 256) {
                    delivered += batch.size();
                    batch.clear();
                }
            }
        }
        delivered += batch.size();
        benchmark::DoNotOptimize(delivered);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(IncomingEventPipeline)->Unit(benchmark::kMillisecond);

void IncomingBaselineNlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t start = 0;
        std::size_t count = 0;
        while (start < lines().size()) {
            const auto end = lines().find('\n', start);
            auto value = nlohmann::json::parse(lines().begin() + static_cast<std::ptrdiff_t>(start),
                                               lines().begin() + static_cast<std::ptrdiff_t>(end));
            benchmark::DoNotOptimize(value);
            ++count;
            start = end + 1;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(IncomingBaselineNlohmannParse)->Unit(benchmark::kMillisecond);

const std::string kRequest =
    R"({"id":"shell:12345","jsonrpc":"2.0","method":"workspace/search.files","params":{"query":"agent","workspaceId":"W-1"}})"
    "\n";

// A pipe whose reading end a thread empties as fast as it can.
struct DrainedPipe {
    int fds[2];
    std::atomic<bool> done{false};
    std::thread drainer;
    DrainedPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        drainer = std::thread([this] {
            std::vector<char> sink(1 << 16);
            while (::read(fds[0], sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        if (fds[1] >= 0) ::close(fds[1]);
        drainer.join();
        ::close(fds[0]);
    }
    int takeWrite() { return std::exchange(fds[1], -1); }
};

void OutgoingStdinWriter(benchmark::State& state) {
    for (auto _ : state) {
        DrainedPipe pipe;
        auto writer = kesto::AgentStdinWriter::create(pipe.takeWrite(), 1, 16777216).value();
        std::atomic<int> completed{0};
        for (int i = 0; i < kLines;) {
            auto admitted =
                writer->enqueue(kRequest, 1, kesto::AgentStdinFrameClass::normal,
                                [&completed](kesto::AgentStdinWriter::Result) { ++completed; });
            if (admitted) {
                ++i;
            } else {
                std::this_thread::yield();  // the queue is full: let the writer catch up
            }
        }
        writer->finish(1);
        while (completed.load() < kLines) std::this_thread::yield();
        writer.reset();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(OutgoingStdinWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void OutgoingBaselineWrite(benchmark::State& state) {
    for (auto _ : state) {
        DrainedPipe pipe;
        const int fd = pipe.fds[1];
        for (int i = 0; i < kLines; ++i) {
            if (::write(fd, kRequest.data(), kRequest.size()) !=
                static_cast<ssize_t>(kRequest.size()))
                std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(OutgoingBaselineWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    kesto::support::ignore_sigpipe();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
