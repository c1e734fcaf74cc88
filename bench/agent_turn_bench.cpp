// The agent's own time per model turn, through the real kesto-agent, beside writing the same
// request body with nlohmann::json::dump in the same run.
//
//   turn/baseline_json_dump   dump of each request body a run sent (parsed once up front)
//   turn/agent                from the loopback model server's last byte of one turn to the first
//                             byte of the next request: reading the stream, running the tool
//                             call, committing it, and building and sending the next request
//
// The session holds at least 200 messages of history before the measured runs (earlier runs of
// the same shape); each run makes 20 tool calls, one per turn, then answers. Each iteration is one
// run; its time is the mean gap over its 20 turns. Counters: median and 99th percentile of every
// gap, the median gap of the first and of the last turn (growth over the run), the request sizes
// of the first and last turn, and the messages the first request carried.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "support/agent_process.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using kesto::models::testing::LoopbackModelServer;
using kesto::models::testing::ScriptedResponse;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kToolCalls = 20;
constexpr std::size_t kHistoryMessages = 200;
const char* const kCredential = "sk-bench";

std::string turn(const json& block, const std::string& stop_reason) {
    std::vector<json> events = {
        {{"type", "message_start"},
         {"message",
          {{"id", "m"}, {"content", json::array()}, {"usage", {{"input_tokens", 10}}}}}}};
    for (json event : block) {
        event["index"] = 0;
        events.push_back(std::move(event));
    }
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", stop_reason}}},
                      {"usage", {{"output_tokens", 5}}}});
    events.push_back({{"type", "message_stop"}});
    return kesto::models::testing::anthropic_event_stream(events);
}

std::string tool_turn(int run, int call) {
    const json input = {{"items", {{{"path", "src/file" + std::to_string(call) + ".txt"}}}}};
    return turn(
        json::array({{{"type", "content_block_start"},
                      {"content_block",
                       {{"type", "tool_use"},
                        {"id", "toolu_" + std::to_string(run) + "_" + std::to_string(call)},
                        {"name", "workspace_read"},
                        {"input", json::object()}}}},
                     {{"type", "content_block_delta"},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}},
                     {{"type", "content_block_stop"}}}),
        "tool_use");
}

std::string answer_turn(int run) {
    return turn(json::array({{{"type", "content_block_start"},
                              {"content_block", {{"type", "text"}, {"text", ""}}}},
                             {{"type", "content_block_delta"},
                              {"delta",
                               {{"type", "text_delta"},
                                {"text", "Run " + std::to_string(run) +
                                             ": the files count up (`src/file0.txt:1`)."}}}},
                             {{"type", "content_block_stop"}}}),
                "end_turn");
}

struct Fixture {
    fs::path root;
    std::unique_ptr<kesto::bench::AgentProcess> agent;
    std::string session;
    int runs = 0;
    std::vector<json> last_bodies;  // the request bodies of the latest run, after the first
    std::size_t first_messages = 0;

    ~Fixture() {
        agent.reset();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

Fixture* fixture = nullptr;

struct RunTimes {
    std::vector<double> gaps;  // seconds, one per tool turn
    std::vector<std::size_t> body_bytes;
};

// One run of 20 tool turns and an answer; the gaps between each turn's last byte and the next
// request's first byte.
bool one_run(RunTimes& times) {
    Fixture& f = *fixture;
    const int run = ++f.runs;
    LoopbackModelServer server;
    for (int call = 0; call < kToolCalls; ++call)
        server.enqueue(ScriptedResponse::ok_event_stream(tool_turn(run, call)));
    server.enqueue(ScriptedResponse::ok_event_stream(answer_turn(run)));
    const std::string run_id = "run-" + std::to_string(run);
    json params = {
        {"sessionId", f.session},
        {"runId", run_id},
        {"queryMessageId", "query-" + std::to_string(run)},
        {"prompt", "What do the files say? (" + std::to_string(run) + ")"},
        {"imageInputs", json::array()},
        {"scope", {{"type", "workspace"}, {"workspaceId", "w1"}}},
        {"overlayGeneration", 0},
        {"answerPreferences",
         {{"evidenceDepth", "balanced"},
          {"verbosity", "concise"},
          {"register", "plain"},
          {"visualization", "avoid"}}},
        {"workspaceWriteEnabled", false},
        {"responseLanguage", "en"},
        {"recordLlmLog", false},
        {"requestPolicy",
         {{"requestTimeoutMs", 120000}, {"streamIdleTimeoutMs", 60000}, {"maxRequestRetries", 0}}},
        {"exploration", {{"maxConcurrent", 1}}},
        {"budget", {{"maxWallTimeMs", 600000}, {"maxModelTurns", 40}, {"maxInputTokens", 4000000}}},
        {"model",
         {{"providerId", "p1"},
          {"providerName", "Provider"},
          {"apiType", "anthropic"},
          {"endpoint", server.base_url()},
          {"modelId", "m-1"},
          {"contextWindowTokens", 1000000},
          {"thinkingMode", "providerDefault"},
          {"reasoningEffort", "providerDefault"},
          {"authenticationMode", "apiKey"},
          {"imageInputEnabled", false}}}};
    const json accepted = f.agent->request("agent/run.start", params);
    if (!accepted.contains("result")) {
        std::cerr << accepted.dump() << "\n";
        return false;
    }
    for (;;) {
        const json note = f.agent->next_notification();
        if (note.value("method", "") != "agent/event" ||
            note["params"].value("runId", "") != run_id)
            continue;
        const std::string type = note["params"].value("type", "");
        if (type == "completed") break;
        if (type == "failed" || type == "cancelled" || type == "budgetExhausted") {
            std::cerr << "run ended " << note.dump() << "\n";
            return false;
        }
    }
    const auto requests = server.requests();
    const auto done = server.response_completion_times();
    if (requests.size() != kToolCalls + 1 || done.size() < kToolCalls) {
        std::cerr << "the run made " << requests.size() << " requests\n";
        return false;
    }
    f.last_bodies.clear();
    for (int i = 0; i < kToolCalls; ++i) {
        times.gaps.push_back(
            std::chrono::duration<double>(requests[i + 1].first_byte_at - done[i]).count());
        times.body_bytes.push_back(requests[i + 1].body.size());
        f.last_bodies.push_back(json::parse(requests[i + 1].body));
    }
    f.first_messages = json::parse(requests[0].body).value("messages", json::array()).size();
    return true;
}

bool prepare() {
    static Fixture made;
    fixture = &made;
    std::string pattern = (fs::temp_directory_path() / "kesto-turn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    made.root = fs::canonical(pattern);
    fs::create_directories(made.root / "src");
    for (int i = 0; i < kToolCalls; ++i) {
        std::ofstream(made.root / "src" / ("file" + std::to_string(i) + ".txt"))
            << "file " << i << "\n"
            << std::string(400, 'x') << "\n";
    }
    try {
        made.agent = std::make_unique<kesto::bench::AgentProcess>(made.root, kCredential);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return false;
    }
    const json created =
        made.agent->request("session/create", {{"workspaceId", "w1"}, {"title", "Bench"}});
    if (!created.contains("result")) return false;
    made.session = created["result"]["session"]["id"];
    made.agent->request("agent/session.open", {{"workspaceId", "w1"}, {"sessionId", made.session}});
    // Earlier runs of the same shape until the history is long enough.
    RunTimes ignored;
    do {
        if (!one_run(ignored)) return false;
    } while (made.first_messages < kHistoryMessages);
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void agent_turns(benchmark::State& state) {
    std::vector<double> all;
    std::vector<double> first;
    std::vector<double> last;
    std::size_t first_bytes = 0;
    std::size_t last_bytes = 0;
    std::size_t history = 0;
    for (auto _ : state) {
        RunTimes times;
        if (!one_run(times)) {
            state.SkipWithError("the run did not complete");
            return;
        }
        history = fixture->first_messages;
        double sum = 0;
        for (double gap : times.gaps) sum += gap;
        state.SetIterationTime(sum / kToolCalls);
        all.insert(all.end(), times.gaps.begin(), times.gaps.end());
        first.push_back(times.gaps.front());
        last.push_back(times.gaps.back());
        first_bytes = times.body_bytes.front();
        last_bytes = times.body_bytes.back();
    }
    state.counters["median_us"] = percentile(all, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(all, 0.99) * 1e6;
    state.counters["turn1_median_us"] = percentile(first, 0.5) * 1e6;
    state.counters["turn20_median_us"] = percentile(last, 0.5) * 1e6;
    state.counters["turn1_bytes"] = static_cast<double>(first_bytes);
    state.counters["turn20_bytes"] = static_cast<double>(last_bytes);
    state.counters["history_messages"] = static_cast<double>(history);
}

void json_dump(benchmark::State& state) {
    const std::vector<json> bodies = fixture->last_bodies;
    std::vector<double> all;
    std::vector<double> first;
    std::vector<double> last;
    for (auto _ : state) {
        double sum = 0;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto start = Clock::now();
            std::string text = bodies[i].dump();
            benchmark::DoNotOptimize(text);
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            sum += took;
            all.push_back(took);
            if (i == 0) first.push_back(took);
            if (i + 1 == bodies.size()) last.push_back(took);
        }
        state.SetIterationTime(sum / static_cast<double>(bodies.size()));
    }
    state.counters["median_us"] = percentile(all, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(all, 0.99) * 1e6;
    state.counters["turn1_median_us"] = percentile(first, 0.5) * 1e6;
    state.counters["turn20_median_us"] = percentile(last, 0.5) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    return kesto::bench::run_main(argc, argv, [] {
        if (!prepare()) {
            std::cerr << "the agent could not be prepared\n";
            return false;
        }
        benchmark::RegisterBenchmark("turn/baseline_json_dump", json_dump)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(200);
        benchmark::RegisterBenchmark("turn/agent", agent_turns)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(10);
        return true;
    });
}
