// Preparing a workspace_replace_text call and resolving a replacement, each beside its plain
// baseline in the same run.
//
//   prepare/baseline_nlohmann_parse   nlohmann::json::parse of the call's argument text
//   prepare/kesto                     tool_args::prepare (copy, clamp, validate) and the typed
//                                     read of the same arguments, already parsed
//   resolve/baseline_memmem           memmem of a 1 MiB oldText in a 2 MiB file
//   resolve/kesto                     mutation::resolve_replacement of the same bytes
//
// The call holds 16 replacements of 64 KiB of text each. The file is one letter repeated and
// oldText the same letter ending in another one: it nearly matches at every position, where a
// naive scan is quadratic.

#include <string.h>

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-core/tools/mutation.h"
#include "kesto-core/tools/prepare.h"
#include "kesto-core/tools/tool_args.h"
#include "support/ratio_reporter.h"

namespace {

using nlohmann::json;
using namespace kesto::core;

std::string argument_text;
json arguments;
std::string file_text;
std::string old_text;

void prepare_baseline(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(argument_text);
        benchmark::DoNotOptimize(value);
    }
}

void prepare_kesto(benchmark::State& state) {
    for (auto _ : state) {
        auto prepared = tool_args::prepare(tool_ids::kWorkspaceReplaceText, arguments);
        if (!prepared) state.SkipWithError(prepared.error().c_str());
        auto args = tool_args::parse_args<tool_args::ReplaceTextArgs>(prepared->arguments);
        benchmark::DoNotOptimize(args);
    }
}

void resolve_baseline(benchmark::State& state) {
    for (auto _ : state) {
        const void* hit =
            memmem(file_text.data(), file_text.size(), old_text.data(), old_text.size());
        benchmark::DoNotOptimize(hit);
    }
}

void resolve_kesto(benchmark::State& state) {
    for (auto _ : state) {
        auto found = mutation::resolve_replacement(file_text, old_text);
        benchmark::DoNotOptimize(found);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        json replacements = json::array();
        for (int i = 0; i < 16; ++i) {
            std::string old_piece(64 * 1024, static_cast<char>('a' + i));
            std::string new_piece(64 * 1024, static_cast<char>('A' + i));
            replacements.push_back({{"oldText", old_piece}, {"newText", new_piece}});
        }
        arguments = {{"path", "src/large.txt"},
                     {"expectedRevision", "sha256:" + std::string(64, '0')},
                     {"replacements", replacements}};
        argument_text = arguments.dump();
        file_text.assign(2 * 1024 * 1024, 'a');
        old_text.assign(1024 * 1024 - 1, 'a');
        old_text.push_back('b');

        benchmark::RegisterBenchmark("prepare/baseline_nlohmann_parse", prepare_baseline)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("prepare/kesto", prepare_kesto)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("resolve/baseline_memmem", resolve_baseline)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("resolve/kesto", resolve_kesto)->Unit(benchmark::kMillisecond);
        return true;
    });
}
