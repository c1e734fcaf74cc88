// Version 4 UUIDs as the agent core draws them, beside one getrandom call per UUID, in the same
// run. Both arms format the text the same way, so the ratio is the cost of the randomness.
//
//   Draw/baseline_getrandom_per_uuid   16 bytes from getrandom for each UUID
//   Draw/buffered_draw                 support::uuid_v4: 16 bytes from a per-thread buffer that one
//                                      getrandom call fills for 16 UUIDs
//
// The buffered draw should stay well below the baseline (a system call saved on 15 of 16 draws).

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "kesto-support/uuid.h"
#include "support/ratio_reporter.h"

namespace {

void baseline_getrandom_per_uuid(benchmark::State& state) {
    for (auto _ : state) {
        std::array<unsigned char, 16> random;
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
            state.SkipWithError("getrandom failed");
            break;
        }
        std::string id = kesto::support::uuid_v4_from(random);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void buffered_draw(benchmark::State& state) {
    for (auto _ : state) {
        std::string id = kesto::support::uuid_v4();
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        benchmark::RegisterBenchmark("Draw/baseline_getrandom_per_uuid",
                                     baseline_getrandom_per_uuid)
            ->UseRealTime();
        benchmark::RegisterBenchmark("Draw/buffered_draw", buffered_draw)->UseRealTime();
        return true;
    });
}
