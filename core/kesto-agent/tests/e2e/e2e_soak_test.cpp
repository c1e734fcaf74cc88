// Many runs in a row over one store through the real binary: answers, random cancellations and
// SIGKILL restarts at random points. Afterwards every session lists and reads, no committed answer
// is lost, every interrupted run has been continued, and the agent holds no more memory, threads
// or descriptors than it did early on.
//
// The seed is printed; KESTO_SOAK_SEED replays a failing order.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-support/deadline.h"
#include "road_fixture.h"

namespace kesto::agent::testing {
namespace {

using models::testing::BodyStep;
using models::testing::Gate;
using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;

#ifdef KESTO_SOAK_LONG
constexpr int kRuns = 50;
constexpr int kRestarts = 5;
#else
constexpr int kRuns = 12;
constexpr int kRestarts = 2;
#endif
constexpr int kSessions = 4;
// Memory, threads and descriptors are measured after this run and after the last one, in the one
// process that serves both: the restarts fall at or before it.
constexpr int kBaselineRun = (kRuns + 4) / 5;
static_assert(kRestarts <= kBaselineRun);

std::uint64_t soak_seed() {
    if (const char* given = std::getenv("KESTO_SOAK_SEED"))
        return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

const WireFormat& anthropic() {
    return wire_formats().front();
}

// The two turns of one run: a tool call, then the answer.
struct RunScript {
    std::string tool_turn;
    std::string answer_turn;
    std::string answer;
};

RunScript run_script(int run, std::mt19937_64& random) {
    const ScriptedCall calls[] = {
        {"", "workspace_read", {{"items", {{{"path", "lib.h"}}}}}},
        {"", "workspace_search", {{"query", "twice"}}},
        {"", "workspace_list", {{"path", ""}}},
    };
    ScriptedCall call = calls[random() % std::size(calls)];
    call.id = "toolu_" + std::to_string(run);
    RunScript script;
    script.answer = "Run " + std::to_string(run) + " found `twice` (`lib.h:2`).";
    script.tool_turn = anthropic().tool_turn({call});
    script.answer_turn = anthropic().answer_turn(script.answer);
    return script;
}

// A turn whose body waits at `gate` after the response head.
ScriptedResponse stalled(const std::string& body, const std::shared_ptr<Gate>& gate) {
    return ScriptedResponse::ok_event_stream({BodyStep::stall(gate), BodyStep::bytes(body)});
}

// ---- /proc ----

std::optional<std::uint64_t> resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return std::nullopt;
}

std::size_t entries(const std::filesystem::path& folder) {
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        ++n;
    return n;
}

std::size_t thread_count(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/task");
}
std::size_t descriptor_count(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/fd");
}

// ---- one agent process over the shared home ----

class SoakAgent {
  public:
    SoakAgent(AgentHome& home, const std::filesystem::path& root) : agent_(home.start(root)) {}

    pid_t pid() { return agent_->process().pid(); }
    void kill() { (void)agent_->process().kill_group(SIGKILL); }
    std::string standard_error() const { return agent_->standard_error(); }

    json call(const std::string& method, json params) {
        return agent_->request("q" + std::to_string(++next_id_), method, std::move(params));
    }

    void open_session(const std::string& session) {
        if (!open_sessions_.insert(session).second) return;
        const json opened =
            call("agent/session.open", {{"workspaceId", kWorkspaceId}, {"sessionId", session}});
        EXPECT_EQ(opened["result"]["accepted"], true) << opened.dump();
    }

    // The run's events up to its terminal one, which must come last and without gaps; answers
    // the terminal type.
    std::string until_terminal(const std::string& run) {
        const RunFrames frames = read_run(*agent_, run, kApiKey);
        for (std::size_t i = 1; i < frames.events.size(); ++i) {
            EXPECT_EQ(frames.events[i]["sequence"].get<std::uint64_t>(),
                      frames.events[i - 1]["sequence"].get<std::uint64_t>() + 1)
                << frames.events[i].dump();
        }
        return frames.terminal_type();
    }

    bool serve_until(const std::function<bool()>& done) {
        return serve_host_until(*agent_, done, kApiKey);
    }

  private:
    std::unique_ptr<AgentDriver> agent_;
    std::uint64_t next_id_ = 0;
    std::set<std::string> open_sessions_;
};

// What happens to a run.
enum class Fate {
    answered,
    cancelled_at_first_turn,
    cancelled_after_tool,
    cancelled_at_once,  // cancelled right after it started: it may also finish first
    killed_at_first_turn,
    killed_after_tool,
};

struct Expected {
    std::string session;
    std::string run;
    std::string terminal;  // "completed", "cancelled" or "interrupted"
    std::string answer;    // for completed runs
};

class SoakTest : public ::testing::Test {
  protected:
    std::unique_ptr<SoakAgent> start_agent() {
        return std::make_unique<SoakAgent>(home_, project_.root);
    }

    // A run that the model answers, with its events checked; the answer is recorded.
    void answered_run(SoakAgent& agent, const std::string& session, int n, const json& start,
                      const std::string& method, std::mt19937_64& random) {
        LoopbackModelServer server;
        const RunScript script = run_script(n, random);
        server.enqueue(ScriptedResponse::ok_event_stream(script.tool_turn));
        server.enqueue(ScriptedResponse::ok_event_stream(script.answer_turn));
        json params = start;
        params.update(run_settings(anthropic(), server.base_url(), false));
        const std::string run = params["runId"];
        const json accepted = agent.call(method, params);
        ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
        ASSERT_EQ(agent.until_terminal(run), "completed") << agent.standard_error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests)
            EXPECT_EQ(request.header(anthropic().key_header), anthropic().key_value());
        // The model saw the tool's result.
        EXPECT_TRUE(
            anthropic().tool_result(json::parse(requests[1].body), "toolu_" + std::to_string(n)));
        expected_.push_back({session, run, "completed", script.answer});
    }

    RoadProject project_;
    AgentHome home_;
    std::vector<Expected> expected_;
};

json soak_run_start(const std::string& session, int n) {
    return {{"sessionId", session},
            {"runId", "run-" + std::to_string(n)},
            {"queryMessageId", "query-" + std::to_string(n)},
            {"prompt", "Question " + std::to_string(n) + ": what doubles a value?"},
            {"imageInputs", json::array()},
            {"overlayGeneration", 0},
            {"scope", {{"type", "workspace"}, {"workspaceId", kWorkspaceId}}}};
}

TEST_F(SoakTest, RunsCancellationsAndRestartsLoseNothingAndLeakNothing) {
    const std::uint64_t seed = soak_seed();
    std::cout << "soak seed " << seed << " (KESTO_SOAK_SEED replays it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);

    // The runs that end in a restart, at random among the first ones.
    std::set<int> restarts;
    while (static_cast<int>(restarts.size()) < kRestarts)
        restarts.insert(1 + static_cast<int>(random() % kBaselineRun));

    auto agent = start_agent();
    std::vector<std::string> sessions;
    for (int i = 0; i < kSessions; ++i) {
        const json created =
            agent->call("session/create",
                        {{"workspaceId", kWorkspaceId}, {"title", "Soak " + std::to_string(i)}});
        ASSERT_TRUE(created.contains("result")) << created.dump();
        sessions.push_back(created["result"]["session"]["id"]);
    }

    std::optional<std::uint64_t> baseline_rss;
    std::size_t baseline_threads = 0;
    std::size_t baseline_descriptors = 0;
    int continuations = 0;

    for (int n = 1; n <= kRuns; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        const std::string session = sessions[random() % sessions.size()];
        const std::string run = "run-" + std::to_string(n);
        agent->open_session(session);

        Fate fate = Fate::answered;
        if (restarts.count(n)) {
            fate = random() % 2 ? Fate::killed_at_first_turn : Fate::killed_after_tool;
        } else if (random() % 4 == 0) {
            const Fate cancels[] = {Fate::cancelled_at_first_turn, Fate::cancelled_after_tool,
                                    Fate::cancelled_at_once};
            fate = cancels[random() % std::size(cancels)];
        }

        if (fate == Fate::answered) {
            answered_run(*agent, session, n, soak_run_start(session, n), "agent/run.start", random);
        } else {
            LoopbackModelServer server;
            const RunScript script = run_script(n, random);
            auto gate = std::make_shared<Gate>();
            const bool stall_first =
                fate == Fate::cancelled_at_first_turn || fate == Fate::killed_at_first_turn;
            const bool stall_second =
                fate == Fate::cancelled_after_tool || fate == Fate::killed_after_tool;
            server.enqueue(stall_first ? stalled(script.tool_turn, gate)
                                       : ScriptedResponse::ok_event_stream(script.tool_turn));
            server.enqueue(stall_second ? stalled(script.answer_turn, gate)
                                        : ScriptedResponse::ok_event_stream(script.answer_turn));
            json params = soak_run_start(session, n);
            params.update(run_settings(anthropic(), server.base_url(), false));
            const json accepted = agent->call("agent/run.start", params);
            ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
            if (stall_first || stall_second) {
                ASSERT_TRUE(agent->serve_until([&] {
                    return gate->wait_reached(
                        support::Deadline::after(std::chrono::milliseconds(0)));
                })) << agent->standard_error();
            }

            if (fate == Fate::killed_at_first_turn || fate == Fate::killed_after_tool) {
                agent->kill();
                agent.reset();
                agent = start_agent();
                // The run reads "interrupted" and a continuation completes it.
                const json read = agent->call(
                    "session/read", {{"workspaceId", kWorkspaceId}, {"sessionId", session}});
                ASSERT_TRUE(read.contains("result")) << read.dump();
                const json& last = read["result"]["session"]["turns"].back();
                EXPECT_EQ(last["runtimeNotice"]["terminal"], "interrupted") << last.dump();
                EXPECT_EQ(read["result"]["session"]["state"], "interrupted");
                expected_.push_back({session, run, "interrupted", ""});
                agent->open_session(session);
                answered_run(*agent, session, n + 1000,
                             {{"sessionId", session},
                              {"runId", "continue-" + std::to_string(n)},
                              {"controlId", "control-" + std::to_string(n)},
                              {"interruptedRunId", run},
                              {"overlayGeneration", 0}},
                             "agent/run.continue", random);
                ++continuations;
            } else {
                const json cancelled =
                    agent->call("agent/run.cancel",
                                {{"sessionId", session}, {"runId", run}, {"reason", "user"}});
                const std::string terminal = agent->until_terminal(run);
                if (fate == Fate::cancelled_at_once && terminal == "completed") {
                    expected_.push_back({session, run, "completed", script.answer});
                } else {
                    EXPECT_TRUE(cancelled.contains("result")) << cancelled.dump();
                    ASSERT_EQ(terminal, "cancelled") << agent->standard_error();
                    expected_.push_back({session, run, "cancelled", ""});
                }
            }
        }
        if (HasFatalFailure()) return;

        if (n == kBaselineRun) {
            baseline_rss = resident_kib(agent->pid());
            baseline_threads = thread_count(agent->pid());
            baseline_descriptors = descriptor_count(agent->pid());
        }
    }

    EXPECT_EQ(continuations, kRestarts);

    // Every session lists and reads, with every answer and ending in place.
    auto check_store = [&](SoakAgent& reader) {
        const json listed = reader.call("session/list", {{"workspaceId", kWorkspaceId}});
        ASSERT_TRUE(listed.contains("result")) << listed.dump();
        std::set<std::string> listed_ids;
        for (const json& s : listed["result"]["sessions"]) listed_ids.insert(s["id"]);
        for (const std::string& session : sessions) {
            EXPECT_TRUE(listed_ids.count(session)) << listed.dump();
            // Page back from the newest turns to the first.
            std::map<std::string, json> by_run;
            json read;
            std::optional<std::string> before;
            for (;;) {
                json params = {{"workspaceId", kWorkspaceId}, {"sessionId", session}};
                if (before) params["beforeTurnId"] = *before;
                read = reader.call("session/read", params);
                ASSERT_TRUE(read.contains("result")) << read.dump();
                EXPECT_NE(read["result"]["session"]["state"], "running");
                const json& turns = read["result"]["session"]["turns"];
                for (const json& turn : turns) {
                    if (turn.value("role", "") == "assistant" && turn.contains("runID"))
                        by_run[turn["runID"]] = turn;
                }
                if (!read["result"]["hasEarlierTurns"].get<bool>() || turns.empty()) break;
                before = turns.front()["id"].get<std::string>();
            }
            for (const Expected& e : expected_) {
                if (e.session != session) continue;
                ASSERT_TRUE(by_run.count(e.run)) << e.run << " missing from " << read.dump();
                const json& turn = by_run[e.run];
                if (e.terminal == "completed") {
                    EXPECT_EQ(turn["text"], e.answer) << turn.dump();
                } else {
                    EXPECT_EQ(turn["runtimeNotice"]["terminal"], e.terminal) << turn.dump();
                }
            }
        }
    };
    check_store(*agent);

    // What the process holds now, idle after the last run, against the same process early on.
    ASSERT_TRUE(baseline_rss);
    const pid_t pid = agent->pid();
    const auto settled = support::Deadline::after(std::chrono::seconds(10));
    while (!settled.expired() &&
           (thread_count(pid) > baseline_threads || descriptor_count(pid) > baseline_descriptors))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(thread_count(pid), baseline_threads);
    EXPECT_LE(descriptor_count(pid), baseline_descriptors);
    const auto rss = resident_kib(pid);
    ASSERT_TRUE(rss);
    std::cout << "resident memory after run " << kBaselineRun << ": " << *baseline_rss
              << " KiB, after run " << kRuns << ": " << *rss << " KiB" << std::endl;
    EXPECT_LE(*rss * 5, *baseline_rss * 6);

    // And all of it again from a fresh process.
    agent->kill();
    agent.reset();
    auto reader = start_agent();
    check_store(*reader);
}

}  // namespace
}  // namespace kesto::agent::testing
