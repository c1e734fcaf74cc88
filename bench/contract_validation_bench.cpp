// The whole-message contract rule over a stream of `agent/event` live-step notifications, beside
// its baseline in the same run:
//   live_steps/baseline_nlohmann_parse   nlohmann::json::parse of every line
//   live_steps/validate                  KAPContract::validate of every line's parsed value
//   live_steps/parse_and_validate        both, the path of a received line that is checked
// Every arm covers the same ~1 MiB of lines, built once before timing. After the usual table the
// program prints each arm's time as a ratio to the baseline.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using kesto::bench::Rng;
using kesto::contract::KAPContract;
using nlohmann::json;

constexpr std::size_t kStreamBytes = 1u << 20;

// Seeded alike in every run: the same stream each time.
constexpr std::uint64_t kSeed = 0x2545F4914F6CDD1DULL;

constexpr const char* kPaths[] = {
    "core/kesto-workspace/overlay_store.cpp",
    "core/kesto-core/run_orchestrator.h",
    "apps/desktop/KestoKit/Agent/conversation_store.cpp",
    "README.md",
    "core/kesto-protocol/tests/editor_params_test.cpp",
    "resources/prompts/system.jinja",
};

constexpr const char* kProse[] = {
    "Reading the overlay store to see how unsaved buffers reach the language service. ",
    "The orchestrator keeps one budget per run; the check happens before each model turn. ",
    "Größe des Puffers prüfen, bevor die Änderung übernommen wird — sonst bricht es ab. ",
    "I will search for the callers of `apply` and then look at the tests that cover it. ",
    "编辑器的缓冲区修订号在每次输入后递增。 ",
};

std::string timestamp(std::uint64_t sequence) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-16T21:%02u:%02u.%03uZ",
                  static_cast<unsigned>((sequence / 60) % 60), static_cast<unsigned>(sequence % 60),
                  static_cast<unsigned>((sequence * 37) % 1000));
    return text;
}

json tool_activity(Rng& rng) {
    switch (rng.below(4)) {
        case 0: {
            json targets = json::array();
            for (std::uint32_t i = 0, n = 1 + rng.below(3); i < n; ++i) {
                const std::uint32_t start = rng.below(400);
                targets.push_back(
                    {{"path", kPaths[rng.below(6)]},
                     {"lines", {{"start", start}, {"end", start + 1 + rng.below(80)}}}});
            }
            return {{"action", "read"}, {"targets", targets}, {"reused", rng.below(4) == 0}};
        }
        case 1:
            return {{"action", "search"},          {"targets", json::array({{{"path", "core"}}})},
                    {"query", "apply_overlay\\("}, {"resultCount", rng.below(50)},
                    {"resultUnit", "matches"},     {"truncated", false}};
        case 2:
            return {{"action", "git"},
                    {"targets", json::array({{{"path", kPaths[rng.below(6)]},
                                              {"side", "head"},
                                              {"revision", "4f2a9c1"}}})},
                    {"gitCommand", "diff"},
                    {"resultCount", rng.below(12)},
                    {"resultUnit", "changes"}};
        default:
            return {{"action", "references"},
                    {"targets", json::array({{{"path", kPaths[rng.below(6)]}}})},
                    {"symbol", "OverlayStore::apply"},
                    {"resultCount", rng.below(30)},
                    {"resultUnit", "locations"},
                    {"omittedTargetCount", 0}};
    }
}

json live_step(Rng& rng, std::uint64_t sequence) {
    const std::uint64_t turn = 1 + sequence / 12;
    json step = {{"id", "step-" + std::to_string(sequence / 2)},
                 {"timestamp", timestamp(sequence)},
                 {"modelTurn", turn}};
    if (rng.below(3) == 0) {
        step["kind"] = "model";
        step["state"] = "info";
        step["title"] = "Thinking";
        std::string delta;
        for (std::uint32_t i = 0, n = 1 + rng.below(4); i < n; ++i) delta += kProse[rng.below(5)];
        step[rng.below(2) == 0 ? "contentDelta" : "reasoningDelta"] = delta;
    } else {
        const bool done = sequence % 2 == 1;
        step["kind"] = "tool";
        step["state"] = done ? (rng.below(10) == 0 ? "failed" : "completed") : "started";
        step["title"] = "Read overlay_store.cpp";
        step["detail"] = kProse[rng.below(5)];
        if (done) step["elapsedMs"] = rng.below(4000);
        step["activity"] = tool_activity(rng);
    }
    return {{"jsonrpc", "2.0"},
            {"method", "agent/event"},
            {"params",
             {{"sessionId", "5F0C2E2A-9B1D-4C7E-8A43-0D2B6E1F9C37"},
              {"runId", "A1E4D6B0-3C2F-4E8A-9D71-6B5C0F2E8A14"},
              {"sequence", sequence},
              {"timestamp", timestamp(sequence)},
              {"type", "liveStep"},
              {"step", step}}}};
}

struct Stream {
    std::vector<std::string> lines;
    std::vector<json> values;
    std::int64_t bytes = 0;
};

const Stream& stream() {
    static const Stream built = [] {
        Stream s;
        Rng rng(kSeed);
        for (std::uint64_t sequence = 1; s.bytes < static_cast<std::int64_t>(kStreamBytes);
             ++sequence) {
            json message = live_step(rng, sequence);
            s.lines.push_back(message.dump());
            s.bytes += static_cast<std::int64_t>(s.lines.back().size() + 1);
            s.values.push_back(std::move(message));
        }
        return s;
    }();
    return built;
}

void baseline_nlohmann_parse(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        for (const std::string& line : s.lines) {
            json value = json::parse(line);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}

void validate(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        std::size_t accepted = 0;
        for (const json& value : s.values) accepted += KAPContract::validate(value) ? 1 : 0;
        if (accepted != s.values.size()) state.SkipWithError("a line broke the contract");
        benchmark::DoNotOptimize(accepted);
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}

void parse_and_validate(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        std::size_t accepted = 0;
        for (const std::string& line : s.lines) {
            accepted += KAPContract::validate(json::parse(line)) ? 1 : 0;
        }
        if (accepted != s.lines.size()) state.SkipWithError("a line broke the contract");
        benchmark::DoNotOptimize(accepted);
    }
    state.SetBytesProcessed(state.iterations() * s.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        // Every line must pass, or the arms would measure refusals.
        for (const json& value : stream().values) {
            if (!KAPContract::validate(value)) {
                std::fprintf(stderr,
                             "contract_validation_bench: a built line breaks the contract: %s\n",
                             value.dump().c_str());
                return false;
            }
        }
        std::printf("%zu lines, %lld bytes per stream\n", stream().lines.size(),
                    static_cast<long long>(stream().bytes));
        benchmark::RegisterBenchmark("live_steps/baseline_nlohmann_parse", baseline_nlohmann_parse)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("live_steps/validate", validate)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("live_steps/parse_and_validate", parse_and_validate)
            ->Unit(benchmark::kMillisecond);
        return true;
    });
}
