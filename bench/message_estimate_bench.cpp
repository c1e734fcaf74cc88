// The token estimate of a conversation, beside counting the same texts joined in one piece, in
// the same run.
//
//   messages/baseline_count_joined   O200kEstimator::count of every text the estimate counts
//                                    (role words, contents, tool names and arguments), joined
//   messages/estimate_messages       token_estimator::estimate_messages of the 2,000 messages
//
// The conversation alternates user questions, assistant turns with tool calls and tool results
// of prose and source-like text. Counters: tokens per arm.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-core/context/token_estimator.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

using kesto::bench::Rng;
using kesto::core::token_estimator::estimate_messages;
using kesto::core::token_estimator::O200kEstimator;
using kesto::models::AgentMessage;

std::vector<AgentMessage> messages;
std::string joined;

std::string text(Rng& rng, std::size_t words) {
    static const char* kWords[] = {
        "the",   "request", "returns", "std::vector<int>", "if",   "(x)",    "{",  "}",    "parser",
        "token", "函数",    "返回",    "value_",           "0x1f", "error:", "\n", "    ", "read",
        "=>",    "while"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        out += kWords[rng.below(std::size(kWords))];
        out += ' ';
    }
    return out;
}

void build() {
    Rng rng(2'024);
    for (std::size_t i = 0; messages.size() < 2'000; ++i) {
        const std::string question = text(rng, 20 + rng.below(60));
        messages.push_back({AgentMessage::User{"m:" + std::to_string(i), question, {}}});
        joined += "user" + question;
        const std::string call_id = "call_" + std::to_string(i);
        nlohmann::json arguments = {{"path", "src/file" + std::to_string(i) + ".cpp"},
                                    {"startLine", rng.below(500)}};
        const std::string answer = text(rng, rng.below(40));
        messages.push_back({AgentMessage::Assistant{
            "m:a" + std::to_string(i), answer, {{call_id, "workspace_read", arguments}}}});
        joined += "assistant" + answer + "workspace_read" + arguments.dump();
        const std::string result = text(rng, 200 + rng.below(800));
        messages.push_back({AgentMessage::Tool{call_id, result}});
        joined += "tool" + result;
    }
}

void count_joined(benchmark::State& state) {
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        tokens = O200kEstimator::count(joined);
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}

void estimate(benchmark::State& state) {
    std::uint64_t tokens = 0;
    for (auto _ : state) {
        tokens = estimate_messages(messages);
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        build();
        O200kEstimator::count("warm up the vocabulary");
        benchmark::RegisterBenchmark("messages/baseline_count_joined", count_joined)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3);
        benchmark::RegisterBenchmark("messages/estimate_messages", estimate)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3);
        return true;
    });
}
