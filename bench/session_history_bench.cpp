// Reading a long session history: 10,000 event lines of a few KiB each (questions, and answers
// that quote tool output), read line by line from a file.
//   history/<n>events/baseline_nlohmann_parse   each line parsed by nlohmann::json::parse
//   history/<n>events/parse_event_line          each line decoded and checked as an event envelope
//   history/<n>events/load_projection           each line decoded and applied to the session
//                                               projection with every history rule
// Every arm reads the same file through the same buffered line reader. After the usual table the
// program prints each arm's time as a ratio to the baseline.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-session-store/events.h"
#include "kesto-session-store/io.h"
#include "kesto-session-store/session_projection.h"
#include "kesto-session-store/tests/support/history_script.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using kesto::bench::Rng;
using kesto::store::BufferedFile;
using nlohmann::json;

constexpr std::string_view kWords[] = {
    "the",   "parser", "reads", "each",     "line",       "of",       "history.jsonl",
    "and",   "checks", "its",   "sequence", "\"quoted\"", "C:\\path", "tab\there",
    "naïve", "größe",  "世界",  "🚀",        "{}",         "[]"};

std::string text_of(Rng& rng, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        text += kWords[rng.below(std::size(kWords))];
        text += rng.below(12) == 0 ? "\n" : " ";
    }
    return text;
}

// A valid history of `count` events, written by the store's own payload writers: the session's
// creation, then questions and their answers.
std::string history_text(std::size_t count) {
    Rng rng(20250102);
    kesto::store::test_support::HistoryScript script;
    for (std::size_t run = 1; script.events().size() < count; ++run) {
        const std::string run_id = "run-" + std::to_string(run);
        json context = {{"type", "file"}, {"path", "src/main.rs"}};
        script.query(run_id, "q" + std::to_string(run), text_of(rng, 512 + rng.below(1024)),
                     {context});
        if (script.events().size() < count)
            script.response(run_id, text_of(rng, 2048 + rng.below(4096)));
    }
    return script.jsonl();
}

constexpr std::size_t kEvents = 10000;

// The history file the arms read, written once before they run.
std::filesystem::path& history_path() {
    static std::filesystem::path path;
    return path;
}

bool write_history() {
    history_path() = std::filesystem::temp_directory_path() /
                     ("kesto-history-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(history_path());
    return static_cast<bool>(kesto::store::append_durably(history_path(), history_text(kEvents)));
}

template <class Decode>
void read_lines(benchmark::State& state, std::size_t count, Decode decode) {
    const auto& path = history_path();
    for ([[maybe_unused]] auto _ : state) {
        auto file = BufferedFile::open(path).value();
        std::string line;
        std::uint64_t sequence = 0;
        while (file.read_until('\n', line).value() != 0) {
            decode(line, ++sequence);
            line.clear();
        }
        if (sequence != count) state.SkipWithError("short history");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void register_history_benchmarks() {
    const std::string group = "history/" + std::to_string(kEvents) + "events/";
    benchmark::RegisterBenchmark((group + "baseline_nlohmann_parse").c_str(), [](benchmark::State&
                                                                                     state) {
        read_lines(state, kEvents, [](std::string& line, std::uint64_t) {
            json value = json::parse(line);
            benchmark::DoNotOptimize(value);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((group + "parse_event_line").c_str(), [](benchmark::State& state) {
        read_lines(state, kEvents, [&state](std::string& line, std::uint64_t sequence) {
            auto event = kesto::store::agent_log::parse_event_line(line, true, sequence);
            if (!event) state.SkipWithError(event.error().message().c_str());
            benchmark::DoNotOptimize(event);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((group + "load_projection").c_str(), [](benchmark::State& state) {
        for ([[maybe_unused]] auto _ : state) {
            kesto::store::history::HistoryReplayer replayer("w", "s");
            auto file = BufferedFile::open(history_path()).value();
            std::string line;
            std::uint64_t sequence = 0;
            while (file.read_until('\n', line).value() != 0) {
                auto event = kesto::store::agent_log::parse_event_line(line, true, ++sequence);
                if (!event || !replayer.apply(*event)) state.SkipWithError("history not loaded");
                line.clear();
            }
            auto replayed = std::move(replayer).finish();
            if (!replayed || replayed->event_count != kEvents) state.SkipWithError("short history");
            benchmark::DoNotOptimize(replayed);
        }
        state.SetBytesProcessed(
            state.iterations() *
            static_cast<std::int64_t>(std::filesystem::file_size(history_path())));
    })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = kesto::bench::run_main(argc, argv, [] {
        if (!write_history()) return false;
        register_history_benchmarks();
        return true;
    });
    std::error_code ignored;
    if (!history_path().empty()) std::filesystem::remove(history_path(), ignored);
    return status;
}
