// The outbound queue under a flood of transient events, beside a baseline in the same run.
//
//   N<limit>/baseline_direct_write   each message converted, encoded and written straight to the
//                                    pipe with one write() per frame
//   N<limit>/transport               the same messages through OutboundTransport and its writer
//                                    thread: 100,000 answerDelta agent events from one thread
//                                    while a second thread keeps sending reliable frames (one per
//                                    100 events)
//
// A reader thread drains the pipe in both arms. <limit> is the negotiated frame limit N: the
// default 16,777,216, and 65,536 where the byte bounds (2N + 2 in all, N + 1 transient) bind
// before the frame counts do. Counters: frames offered per second, frames written and dropped, and
// the peak of queued bytes seen after each admission against the bound 2N + 2. After the table the
// program prints each arm's time as a ratio to its group's baseline.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/transport.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/rpc.h"
#include "kesto-support/posix.h"
#include "support/pipes.h"
#include "support/ratio_reporter.h"

namespace {

using kesto::agent::OutboundTransport;
using kesto::bench::LineCounter;
using kesto::bench::Pipe;
using kesto::protocol::RpcMessage;
using kesto::support::write_all;
using nlohmann::json;
namespace rpc = kesto::protocol::rpc;

constexpr std::size_t kTransientFrames = 100'000;
constexpr std::size_t kEventsPerReliable = 100;
constexpr std::size_t kReliableFrames = kTransientFrames / kEventsPerReliable;

constexpr std::string_view kDeltas[] = {
    "The writer thread takes ",
    "frames under the mutex and ",
    "writes them outside it, so a slow reader ",
    "never blocks a producer.",
    "\n\n```cpp\nauto sent = transport.send(std::move(message), false);\n```\n",
    " Überprüfe die Grenzen — ",
    "境界を確認する。",
    " ✅ done",
};

rpc::AgentEventParams delta_event(std::uint64_t sequence) {
    rpc::AgentEventParams event;
    event.session_id = "5F0C2E2A-9B1D-4C7E-8A43-0D2B6E1F9C37";
    event.run_id = "run-0D9B7C3E";
    event.sequence = sequence;
    event.timestamp = kesto::support::UtcTime(std::chrono::seconds(1'767'225'600) +
                                              std::chrono::milliseconds(sequence));
    event.type = "answerDelta";
    event.fields["delta"] = std::string(kDeltas[sequence % std::size(kDeltas)]);
    return event;
}

RpcMessage reliable_message(std::uint64_t sequence) {
    rpc::SessionEventParams params;
    params.schema_version = 3;
    params.workspace_id = "A1E4D6B0-3C2F-4E8A-9D71-6B5C0F2E8A14";
    params.session_id = "5F0C2E2A-9B1D-4C7E-8A43-0D2B6E1F9C37";
    params.generation = 4;
    params.sequence = sequence;
    params.event_id = "event-" + std::to_string(sequence);
    params.timestamp = kesto::support::UtcTime(std::chrono::seconds(1'767'225'600));
    params.type = "toolCallCompleted";
    params.payload = json{{"tool", "read_file"},
                          {"path", "core/kesto-agent/transport.cpp"},
                          {"lines", 512},
                          {"ok", true}};
    return rpc::session_event_notification("session/event", params);
}

struct Workload {
    std::vector<rpc::AgentEventParams> events;
    std::vector<RpcMessage> reliable;
};

Workload make_workload() {
    Workload work;
    work.events.reserve(kTransientFrames);
    for (std::size_t i = 0; i < kTransientFrames; ++i) work.events.push_back(delta_event(i));
    work.reliable.reserve(kReliableFrames);
    for (std::size_t i = 0; i < kReliableFrames; ++i) work.reliable.push_back(reliable_message(i));
    return work;
}

const Workload& workload_template() {
    static const Workload work = make_workload();
    return work;
}

void set_counters(benchmark::State& state, std::uint64_t lines, std::uint64_t bytes) {
    const double offered = static_cast<double>(kTransientFrames + kReliableFrames);
    state.counters["frames_per_s"] = benchmark::Counter(
        offered * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["written"] = static_cast<double>(lines);
    state.counters["dropped"] = offered - static_cast<double>(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void baseline_direct_write(benchmark::State& state) {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    Workload work;
    for (auto _ : state) {
        state.PauseTiming();
        work = workload_template();  // the previous copy is freed here, untimed
        Pipe pipe;
        LineCounter drainer(pipe.read_end);
        state.ResumeTiming();

        std::size_t next_reliable = 0;
        for (std::size_t i = 0; i < kTransientFrames; ++i) {
            auto frame =
                RpcMessage::encode(rpc::agent_event_notification("agent/event", work.events[i]));
            frame->push_back('\n');
            if (write_all(pipe.write_end, *frame) != 0) state.SkipWithError("write failed");
            if ((i + 1) % kEventsPerReliable == 0 && next_reliable < kReliableFrames) {
                auto reliable = RpcMessage::encode(work.reliable[next_reliable++]);
                reliable->push_back('\n');
                if (write_all(pipe.write_end, *reliable) != 0) state.SkipWithError("write failed");
            }
        }
        pipe.close_write();
        drainer.join();

        state.PauseTiming();
        lines = drainer.lines();
        bytes = drainer.bytes();
        state.ResumeTiming();
    }
    set_counters(state, lines, bytes);
}

void through_transport(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t bound = 2 * limit + 2;
    std::uint64_t peak = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    Workload work;
    for (auto _ : state) {
        state.PauseTiming();
        work = workload_template();  // the previous copy is freed here, untimed
        Pipe pipe;
        LineCounter drainer(pipe.read_end);
        state.ResumeTiming();

        auto [transport, writer] = OutboundTransport::create();
        if (!transport.set_frame_limit(limit)) state.SkipWithError("invalid limit");
        auto task = kesto::agent::StdoutWriterTask::start(
            std::move(writer), std::make_unique<kesto::agent::DescriptorSink>(pipe.write_end));

        std::atomic<std::size_t> offered{0};
        std::atomic<std::uint64_t> reliable_peak{0};
        std::atomic<bool> reliable_failed{false};
        std::thread reliable_sender([&, producer = transport] {
            for (std::size_t j = 0; j < kReliableFrames; ++j) {
                while (offered.load(std::memory_order_acquire) < (j + 1) * kEventsPerReliable) {
                    std::this_thread::yield();
                }
                if (!producer.send(std::move(work.reliable[j]), false)) reliable_failed = true;
                reliable_peak =
                    std::max<std::uint64_t>(reliable_peak.load(), producer.stats().queued_bytes);
            }
        });
        std::uint64_t flood_peak = 0;
        bool flood_failed = false;
        for (std::size_t i = 0; i < kTransientFrames; ++i) {
            if (!transport.send_agent_event(std::move(work.events[i]))) flood_failed = true;
            flood_peak = std::max(flood_peak, transport.stats().queued_bytes);
            offered.store(i + 1, std::memory_order_release);
        }
        reliable_sender.join();
        { auto last = std::move(transport); }  // the last producer goes: the writer drains
        auto drained = task.drain();
        pipe.close_write();
        drainer.join();

        if (flood_failed || reliable_failed || !drained) {
            static std::string error;
            error = drained ? "send failed" : drained.error();
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        peak = std::max({peak, flood_peak, reliable_peak.load()});
        lines = drainer.lines();
        bytes = drainer.bytes();
        state.ResumeTiming();
    }
    set_counters(state, lines, bytes);
    state.counters["peak_queued_bytes"] = static_cast<double>(peak);
    state.counters["bound_2N+2"] = static_cast<double>(bound);
    state.counters["peak/bound"] = static_cast<double>(peak) / static_cast<double>(bound);
    if (peak > bound) state.SkipWithError("queued bytes passed 2N + 2");
}

void register_benchmarks() {
    for (const std::int64_t limit : {std::int64_t{16'777'216}, std::int64_t{65'536}}) {
        const std::string group = "N" + std::to_string(limit);
        benchmark::RegisterBenchmark((group + "/baseline_direct_write").c_str(),
                                     baseline_direct_write)
            ->UseRealTime()
            ->MinTime(3.0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((group + "/transport").c_str(), through_transport)
            ->Arg(limit)
            ->UseRealTime()
            ->MinTime(3.0)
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
