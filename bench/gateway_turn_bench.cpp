// A VClaude turn through the maker's gateway client beside the same turn through the plain
// Anthropic provider, both from the loopback model server, in the same run.
//
//   Turn/baseline_anthropic   AnthropicProvider::stream with an API key
//   Turn/vclaude              VClaudeProvider::stream over an OrvanelGateway with the same key:
//                             the gateway headers, body rewrite and its own line limit
//
// The body is one answer of 10,000 text-delta events; each delta goes over a bounded channel to a
// receiver thread. The ratio should stay at or below 1.1.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-models/anthropic.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-models/tests/support/model_request_samples.h"
#include "orvanel-llm-provider/gateway_providers.h"
#include "support/ratio_reporter.h"

namespace {

using kesto::models::ModelStreamChannel;
using kesto::models::testing::LoopbackModelServer;
using kesto::models::testing::ScriptedResponse;
using nlohmann::json;

constexpr int kEvents = 10'000;

std::string turn_body() {
    std::vector<json> events = {
        {{"type", "message_start"},
         {"message", {{"id", "m"}, {"content", json::array()}, {"usage", {{"input_tokens", 1}}}}}},
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block", {{"type", "text"}, {"text", ""}}}}};
    for (int i = 0; i < kEvents; ++i) {
        events.push_back({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", "word "}}}});
    }
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", "end_turn"}}},
                      {"usage", {{"output_tokens", kEvents}}}});
    events.push_back({{"type", "message_stop"}});
    return kesto::models::testing::anthropic_event_stream(events);
}

void run_turn(benchmark::State& state, const kesto::models::ModelProvider& provider,
              LoopbackModelServer& server, const std::string& body) {
    for (auto _ : state) {
        state.PauseTiming();
        server.enqueue(ScriptedResponse::ok_event_stream(body));
        auto channel = std::make_shared<ModelStreamChannel>(256);
        std::thread receiver([channel] {
            while (channel->receive(kesto::support::Deadline::never(),
                                    kesto::support::CancellationToken())) {
            }
        });
        auto request = kesto::models::testing::simple_request();
        request.identity.session_id = "bench";
        state.ResumeTiming();
        auto result = provider.stream(std::move(request), channel,
                                      kesto::support::CancellationToken(), false);
        state.PauseTiming();
        channel->close();
        receiver.join();
        if (!result) state.SkipWithError(result.error().message().c_str());
        provider.discard_continuation_candidate();
        state.ResumeTiming();
    }
}

void baseline_anthropic(benchmark::State& state) {
    LoopbackModelServer server;
    const auto provider = kesto::models::AnthropicProvider::create(server.base_url()).value();
    run_turn(state, *provider, server, turn_body());
}

void vclaude(benchmark::State& state) {
    LoopbackModelServer server;
    auto gateway = orvanel::OrvanelGateway::create(server.base_url(), "/nonexistent", "bench",
                                                   orvanel::GatewayIdentity::VClaude, false);
    const orvanel::VClaudeProvider provider(std::move(gateway).value());
    run_turn(state, provider, server, turn_body());
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        benchmark::RegisterBenchmark("Turn/baseline_anthropic", baseline_anthropic)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Turn/vclaude", vclaude)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        return true;
    });
}
