// What a stateful provider does with its continuation on each model turn of a long session, beside
// writing the same request body with nlohmann::json::dump in the same run.
//
//   projection/baseline_json_dump   dump of the turn's request body (parsed once up front)
//   projection/same_request         project() of the request the turn already projected (the
//                                   stream's projection after the size probe)
//   projection/next_turn            project() of a request two messages longer than the last one
//                                   projected, then of the shorter one again (the pair)
//   projection/token_overhead       the probe: project() and the overhead of its replay blocks,
//                                   counted with the o200k estimator
//   projection/body_text            the Anthropic request body written from the projection
//
// The history is built the way a session grows: runs of one question, 20 tool calls (each a
// workspace read of a 420-byte file) and an answer; every assistant turn's content blocks are
// captured and replayed. It holds 631 messages, the last run's candidate committed.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-core/context/token_estimator.h"
#include "kesto-models/anthropic.h"
#include "kesto-models/continuation.h"
#include "support/ratio_reporter.h"

namespace {

using nlohmann::json;
using namespace kesto::models;

constexpr int kToolCalls = 20;
constexpr std::size_t kHistoryMessages = 631;

ProviderContinuation* continuation = nullptr;
ModelRequest request;  // the history and a new question
ModelRequest longer;   // and one more tool call with its result
std::string tool_text;

ModelRequest request_of(std::vector<AgentMessage> messages) {
    ModelRequest r;
    r.identity.provider_id = "p1";
    r.identity.workspace_id = "w1";
    r.identity.session_id = "s1";
    r.model = "m-1";
    r.instructions = std::string(12'000, 'i');
    r.max_output_tokens = 16'000;
    json tools = json::array();
    for (int i = 0; i < 12; ++i) {
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", "tool_" + std::to_string(i)},
                           {"description", std::string(300, 'd')},
                           {"parameters",
                            {{"type", "object"},
                             {"properties", {{"path", {{"type", "string"}}}}},
                             {"required", {"path"}}}}}}});
    }
    r.tools = std::move(tools);
    r.messages = std::move(messages);
    return r;
}

AgentMessage call_message(int run, int call) {
    const std::string id = "toolu_" + std::to_string(run) + "_" + std::to_string(call);
    return {AgentMessage::Assistant{
        "a-" + id,
        "",
        {{id,
          "workspace_read",
          {{"items", {{{"path", "src/file" + std::to_string(call) + ".txt"}}}}}}}}};
}

bool build_history() {
    static ProviderContinuation made;
    continuation = &made;
    tool_text = "file 0\n" + std::string(400, 'x') + "\n";
    std::vector<AgentMessage> history;
    for (int run = 0; history.size() < kHistoryMessages; ++run) {
        history.push_back(
            {AgentMessage::User{"q-" + std::to_string(run), "What do they say?", {}}});
        for (int call = 0; call <= kToolCalls; ++call) {
            const ModelRequest turn = request_of(history);
            auto projection = made.project(turn);
            if (!projection) return false;
            ModelResult result;
            result.usage.output_tokens = 5;
            json block;
            AgentMessage next;
            if (call < kToolCalls) {
                next = call_message(run, call);
                const auto& sent = std::get<AgentMessage::Assistant>(next.value).tool_calls[0];
                result.tool_calls = {{sent.call_id, sent.name, sent.arguments}};
                result.finish_reason = FinishReason::ToolCalls;
                block = {{"type", "tool_use"},
                         {"id", sent.call_id},
                         {"name", sent.name},
                         {"input", sent.arguments}};
            } else {
                result.answer = "Run " + std::to_string(run) + ": the files count up.";
                result.finish_reason = FinishReason::Stop;
                next = {
                    AgentMessage::Assistant{"answer-" + std::to_string(run), result.answer, {}}};
                block = {{"type", "text"}, {"text", result.answer}};
            }
            if (!made.capture(turn, *projection, result, {block})) return false;
            history.push_back(next);
            if (call < kToolCalls) {
                const auto& sent = std::get<AgentMessage::Assistant>(next.value).tool_calls[0];
                history.push_back({AgentMessage::Tool{sent.call_id, tool_text}});
            }
        }
        if (!made.accept_committed(history)) return false;
    }
    history.push_back({AgentMessage::User{"q-next", "And now?", {}}});
    request = request_of(history);
    history.push_back(call_message(999, 0));
    history.push_back({AgentMessage::Tool{"toolu_999_0", tool_text}});
    longer = request_of(std::move(history));
    return continuation->project(longer) && continuation->project(request);
}

void baseline_json_dump(benchmark::State& state) {
    const json body =
        json::parse(anthropic_request_body_text(request, *continuation->project(request)));
    for (auto _ : state) {
        std::string text = body.dump();
        benchmark::DoNotOptimize(text);
    }
}

void same_request(benchmark::State& state) {
    for (auto _ : state) {
        auto projection = continuation->project(request);
        benchmark::DoNotOptimize(projection);
    }
}

void next_turn(benchmark::State& state) {
    for (auto _ : state) {
        auto grown = continuation->project(longer);
        benchmark::DoNotOptimize(grown);
        auto shrunk = continuation->project(request);
        benchmark::DoNotOptimize(shrunk);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void token_overhead(benchmark::State& state) {
    for (auto _ : state) {
        auto projection = continuation->project(request);
        const auto overhead = projection->token_overhead(request, [](std::string_view text) {
            return kesto::core::token_estimator::O200kEstimator::count(text);
        });
        benchmark::DoNotOptimize(overhead);
    }
}

void body_text(benchmark::State& state) {
    const auto projection = continuation->project(request);
    for (auto _ : state) {
        std::string text = anthropic_request_body_text(request, *projection);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        if (!build_history()) return false;
        benchmark::RegisterBenchmark("projection/baseline_json_dump", baseline_json_dump)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("projection/same_request", same_request)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("projection/next_turn", next_turn)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("projection/token_overhead", token_overhead)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("projection/body_text", body_text)
            ->Unit(benchmark::kMicrosecond);
        return true;
    });
}
