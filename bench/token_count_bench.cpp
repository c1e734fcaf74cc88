// Token counting with the o200k encoding, beside js-tiktoken under Node.js on the same text in
// the same run.
//
//   mixed/baseline_js_tiktoken   encode(text, [], []) of js-tiktoken (the encode alone, timed
//                                inside node: start-up and vocabulary loading are left out)
//   mixed/kesto                  o200k::count of the same text (vocabulary loaded beforehand)
//   letter_run_1MiB/kesto        one 1 MiB piece of letters: the long-piece merge (no baseline:
//                                the reference needs minutes for it)
//
// The mixed text (over 10 MB) interleaves chunks of under 1 KiB of the repository's C++ sources,
// generated prose, CJK text and emoji. Counters: tokens per arm, so the counts can be compared.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-core/context/o200k.h"
#include "kesto-support/subprocess.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

namespace fs = std::filesystem;
using kesto::bench::Rng;

constexpr std::size_t kMixedBytes = 10 * 1024 * 1024 + 1024;
const fs::path kSource = KESTO_SOURCE_DIR;

std::string mixed_text;
fs::path mixed_file;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Cuts `text` at a line break before `limit` bytes (or at `limit` on a code point boundary).
std::size_t chunk_end(const std::string& text, std::size_t from, std::size_t limit) {
    std::size_t end = std::min(text.size(), from + limit);
    if (end == text.size()) {
        return end;
    }
    const std::size_t line = text.rfind('\n', end);
    if (line != std::string::npos && line > from) {
        return line + 1;
    }
    while (end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

std::string words(Rng& rng, const std::vector<std::string>& vocabulary, const char* joiner,
                  std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        out += vocabulary[rng.below(vocabulary.size())];
        out += rng.below(12) == 0 ? ".\n" : joiner;
    }
    return out;
}

std::string build_mixed_text() {
    std::string sources;
    for (const char* folder : {"core", "apps", "contract"}) {
        if (!fs::exists(kSource / folder)) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) {
                sources += read_file(entry.path());
            }
        }
    }
    Rng rng(20251217);
    const std::string prose =
        words(rng, {"the",      "model",    "reads", "source", "carefully", "before", "it",
                    "changes",  "anything", "and",   "every",  "request",   "is",     "estimated",
                    "tokens",   "budget",   "can't", "won't",  "They'll",   "review", "Workspace",
                    "evidence", "UNICODE",  "naïve", "café",   "résumé"},
              " ", 2 * 1024 * 1024);
    const std::string cjk = words(rng,
                                  {"模型", "提供方", "请求", "失败", "对话", "上下文", "窗口",
                                   "压缩", "日本語", "テキスト", "한국어", "문장", "，", "。"},
                                  "", 2 * 1024 * 1024);
    const std::string emoji =
        words(rng, {"🚀", "✅", "👩‍👩‍👧‍👦", "🇫🇮", "ok", "😀😀", "🔥", "👍🏽", "✨"},
              " ", 1024 * 1024);
    const std::vector<const std::string*> kinds = {&sources, &prose, &cjk, &emoji};
    std::vector<std::size_t> at(kinds.size(), 0);
    std::string text;
    while (text.size() < kMixedBytes) {
        const std::size_t kind = rng.below(kinds.size());
        const std::string& from = *kinds[kind];
        if (at[kind] >= from.size()) {
            at[kind] = 0;
        }
        const std::size_t end = chunk_end(from, at[kind], 200 + rng.below(800));
        text.append(from, at[kind], end - at[kind]);
        at[kind] = end;
    }
    return text;
}

void count_with_js_tiktoken(benchmark::State& state) {
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        namespace support = kesto::support;
        support::SubprocessOptions options;
        options.program = "node";
        options.arguments = {(kSource / "bench/support/js_tiktoken_count.mjs").string(),
                             (kSource / "resources/node_modules").string(), mixed_file.string()};
        options.stdin_mode = support::StdioMode::Null;
        auto child = support::Subprocess::start(options);
        if (!child) {
            state.SkipWithError("node did not start");
            return;
        }
        auto output =
            child->read_all(support::Deadline::never(), support::CancellationToken::none());
        auto status = child->wait(support::Deadline::never(), support::CancellationToken::none());
        if (!output || !status || !status->success()) {
            state.SkipWithError("node with js-tiktoken failed");
            return;
        }
        double milliseconds = 0;
        std::istringstream(output->standard_output) >> tokens >> milliseconds;
        state.SetIterationTime(milliseconds / 1000.0);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text.size()));
}

void count_with_kesto(benchmark::State& state, const std::string* text) {
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        tokens = kesto::core::o200k::count(*text);
        benchmark::DoNotOptimize(tokens);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

}  // namespace

int main(int argc, char** argv) {
    static std::string letter_run;
    return kesto::bench::run_main(argc, argv, [] {
        mixed_text = build_mixed_text();
        mixed_file = fs::temp_directory_path() / ("kesto-token-bench-" + std::to_string(getpid()));
        std::ofstream(mixed_file, std::ios::binary) << mixed_text;
        Rng rng(7);
        const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
        while (letter_run.size() < 1024 * 1024) {
            letter_run += letters[rng.below(letters.size())];
        }
        kesto::core::o200k::count("load the vocabulary");
        benchmark::RegisterBenchmark("mixed/baseline_js_tiktoken", count_with_js_tiktoken)
            ->UseManualTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("mixed/kesto", count_with_kesto, &mixed_text)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("letter_run_1MiB/kesto", count_with_kesto, &letter_run)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
        return true;
    });
}
