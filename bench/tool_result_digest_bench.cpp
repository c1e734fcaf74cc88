// The digest by which the batch commit recognises a repeated tool result, beside writing the same
// envelopes as compact JSON in the same run.
//
//   digest/baseline_nlohmann_dump   nlohmann::json::dump of 1,000 result envelopes
//   digest/kesto                    prompt::tool_result_digest of the same calls and envelopes
//
// Each envelope is a successful workspace_read of one 64 KiB document of source-like text (quotes,
// backslashes, tabs and line feeds to escape), with its call.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-core/tools/canonical.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using nlohmann::json;
using namespace kesto::core;

std::vector<kesto::models::AgentToolCall> calls;
std::vector<json> envelopes;

std::string source_text(kesto::bench::Rng& rng, std::size_t size) {
    static const char* const kPieces[] = {"    let value = parse(\"input\");\n",
                                          "\tif (x < 10) { return y; }\n",
                                          "// a comment with \\ backslash\n",
                                          "    printf(\"%d\\n\", count);\n",
                                          "fn main() {}\n",
                                          "    名前 = \"値\";\n"};
    std::string text;
    while (text.size() < size) text += kPieces[rng.below(6)];
    text.resize(text.rfind('\n', size) + 1);  // whole lines, so no character is cut
    return text;
}

void digest_baseline(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& envelope : envelopes) total += envelope.dump().size();
        benchmark::DoNotOptimize(total);
    }
}

void digest_kesto(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < envelopes.size(); ++i)
            total += prompt::tool_result_digest(calls[i], envelopes[i]).size();
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        kesto::bench::Rng rng(14);
        for (int i = 0; i < 1000; ++i) {
            const std::string path = "src/module_" + std::to_string(i) + ".rs";
            const std::string content = source_text(rng, 64 * 1024);
            json item = {{"bytes", content.size()},
                         {"content", content},
                         {"index", 0},
                         {"limitReason", nullptr},
                         {"nextLine", nullptr},
                         {"ok", true},
                         {"path", path},
                         {"range", {{"endLine", 2000}, {"startLine", 1}}},
                         {"revision",
                          {{"kind", "contentHash"}, {"value", "sha256:" + std::string(64, 'a')}}},
                         {"source", "disk"},
                         {"truncated", false}};
            envelopes.push_back(
                {{"ok", true},
                 {"value", {{"bytes", content.size()}, {"items", {item}}, {"limit", 524288}}}});
            calls.push_back({"call-" + std::to_string(i),
                             "workspace_read",
                             {{"items", {{{"path", path}, {"maxBytes", 65536}}}}}});
        }
        benchmark::RegisterBenchmark("digest/baseline_nlohmann_dump", digest_baseline)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("digest/kesto", digest_kesto)->Unit(benchmark::kMillisecond);
        return true;
    });
}
