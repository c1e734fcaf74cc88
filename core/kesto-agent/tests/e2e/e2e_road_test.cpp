// The road of one question through the real kesto-agent, once per model wire format: a real git
// project with a compilation database, the loopback model server asking for real tools (clangd
// among them), a SIGKILL in the middle of a second run and the continuation after restart, the
// session requests across restarts, and the key kept out of everything the agent wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "road_fixture.h"

namespace kesto::agent::testing {
namespace {

namespace fs = std::filesystem;
using models::testing::BodyStep;
using models::testing::Gate;
using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;

constexpr const char* kRoadAnswer =
    "`twice` doubles its argument; `main` checks that twice(21) is 42 (`lib.cpp:4`, "
    "`main.cpp:4`).";
constexpr const char* kContinuedAnswer =
    "After the restart: the uncommitted change adds a comment.";

json run_start(const WireFormat& format, const LoopbackModelServer& server,
               const std::string& session_id, const std::string& run_id,
               const std::string& query_id, const std::string& prompt) {
    json params = run_settings(format, server.base_url() + "/v1");
    params.update({{"sessionId", session_id},
                   {"runId", run_id},
                   {"queryMessageId", query_id},
                   {"prompt", prompt},
                   {"imageInputs", json::array()},
                   {"scope", {{"type", "workspace"}, {"workspaceId", kWorkspaceId}}},
                   {"overlayGeneration", 0}});
    return params;
}

// The agent/event sequence of one run counts from 1 without a gap, and nothing of the run
// follows its terminal event.
// `later` are the frames that came after the terminal one.
void expect_gap_free(const RunFrames& run, const std::vector<json>& later) {
    for (std::size_t i = 0; i < run.events.size(); ++i)
        EXPECT_EQ(run.events[i].value("sequence", 0u), i + 1) << run.events[i].dump();
    const std::string run_id = run.events.empty() ? "" : run.events.back().value("runId", "");
    for (const auto& frame : later) {
        EXPECT_FALSE(frame.value("method", "") == "agent/event" &&
                     frame["params"].value("runId", "") == run_id)
            << "after the terminal event: " << frame.dump();
    }
}

class Road : public ::testing::TestWithParam<WireFormat> {
  protected:
    const WireFormat& format() const { return GetParam(); }

    // The text of every tool result the request carries, by call id; empty when absent.
    std::string result_in(std::size_t request, const std::string& call_id) {
        const auto requests = server.requests();
        if (request >= requests.size()) return {};
        const json body = json::parse(requests[request].body, nullptr, false);
        return format().tool_result(body, call_id).value_or("");
    }

    LoopbackModelServer server;
    RoadProject project;
    AgentHome home;
};

TEST_P(Road, AQuestionIsAnsweredSurvivesAKillAndTheSessionRequestsLast) {
    if (!fs::exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
    auto agent = home.start(project.root);

    // 1. A session for the question.
    const json created = result_of(
        agent->request("c1", "session/create", {{"workspaceId", kWorkspaceId}, {"title", "Road"}}));
    const std::string session_id = created["session"]["id"];
    const json opened =
        result_of(agent->request("so1", "agent/session.open", session_params(session_id)));
    EXPECT_EQ(opened["accepted"], true);

    // 2. The model reads, searches, asks git and clangd, then answers.
    server.enqueue(ScriptedResponse::ok_event_stream(format().tool_turn(
        {{"call_read", "workspace_read", {{"items", {{{"path", "main.cpp"}}}}}},
         {"call_search", "workspace_search", {{"query", "twice"}, {"path", ""}}}})));
    server.enqueue(ScriptedResponse::ok_event_stream(
        format().tool_turn({{"call_git", "workspace_git", {{"arguments", {"status", "--short"}}}},
                            {"call_definition",
                             "workspace_symbol_locations",
                             {{"kind", "definition"},
                              {"path", "main.cpp"},
                              {"symbol", "twice"},
                              {"line", 4},
                              {"character", 12}}}})));
    server.enqueue(ScriptedResponse::ok_event_stream(format().answer_turn(kRoadAnswer)));

    ASSERT_EQ(result_of(agent->request("r1", "agent/run.start",
                                       run_start(format(), server, session_id, "run-1", "query-1",
                                                 "What does twice do, and what changed?"))),
              (json{{"runId", "run-1"}, {"accepted", true}}));
    const RunFrames first = read_run(*agent, "run-1", kApiKey);

    // 3. The host gave the key, the events came without a gap, and the model saw every result.
    ASSERT_EQ(first.terminal_type(), "completed") << first.terminal()->dump() << "\n"
                                                  << agent->standard_error();
    EXPECT_GE(first.credential_requests, 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, format().target);
        EXPECT_EQ(request.header(format().key_header), format().key_value());
        EXPECT_EQ(request.body.find(kApiKey), std::string::npos);
    }
    EXPECT_NE(result_in(1, "call_read").find("return twice(21) - 42;"), std::string::npos)
        << result_in(1, "call_read");
    EXPECT_NE(result_in(1, "call_search").find("lib.cpp"), std::string::npos)
        << result_in(1, "call_search");
    EXPECT_NE(result_in(2, "call_git").find("M lib.cpp"), std::string::npos)
        << result_in(2, "call_git");
    // The definition came from clangd, not from a text search.
    const json definition = json::parse(result_in(2, "call_definition"), nullptr, false);
    ASSERT_TRUE(definition.is_object()) << result_in(2, "call_definition");
    EXPECT_EQ(definition["value"]["serverId"], "clangd") << definition.dump();
    EXPECT_EQ(definition["value"]["fallbackUsed"], false) << definition.dump();
    ASSERT_FALSE(definition["value"]["locations"].empty()) << definition.dump();
    const std::string target = definition["value"]["locations"][0]["path"];
    EXPECT_TRUE(target == "lib.h" || target == "lib.cpp") << definition.dump();

    // The session holds the question and the answer; the run's activity holds the tool work.
    std::vector<json> later;
    const json read =
        result_of(request_noting(*agent, "rd1", "session/read", session_params(session_id), later));
    expect_gap_free(first, later);
    const json turns = read["session"]["turns"];
    ASSERT_EQ(turns.size(), 2u) << read.dump();
    EXPECT_EQ(turns[0]["id"], "query-1");
    EXPECT_EQ(turns[0]["text"], "What does twice do, and what changed?");
    EXPECT_EQ(turns[1]["role"], "assistant");
    EXPECT_EQ(turns[1]["text"], kRoadAnswer);
    const std::string answer_id = turns[1]["id"];
    const json activity = result_of(
        agent->request("ra1", "session/runActivity.read",
                       session_params(session_id, {{"runId", "run-1"}, {"language", "en"}})));
    std::vector<std::tuple<std::string, std::string, std::string>> steps;
    for (const auto& item : activity["items"]) {
        if (item["kind"] == "tool") steps.emplace_back(item["id"], item["toolName"], item["state"]);
    }
    EXPECT_EQ(steps, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"call_read", "workspace_read", "completed"},
                         {"call_search", "workspace_search", "completed"},
                         {"call_git", "workspace_git", "completed"},
                         {"call_definition", "workspace_symbol_locations", "completed"}}))
        << activity.dump();

    // 4. A second run stalls at the model; the agent is killed there.
    auto stall = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream({BodyStep::stall(stall)}));
    result_of(agent->request("r2", "agent/run.start",
                             run_start(format(), server, session_id, "run-2", "query-2",
                                       "And what changed since the last commit?")));
    ASSERT_TRUE(serve_host_until(
        *agent,
        [&] { return stall->wait_reached(support::Deadline::after(std::chrono::milliseconds(0))); },
        kApiKey));
    ASSERT_TRUE(agent->process().kill_group(SIGKILL));
    ASSERT_TRUE(agent->wait());
    std::string standard_error = agent->standard_error();
    agent.reset();

    agent = home.start(project.root);
    const json reopened =
        result_of(agent->request("so2", "agent/session.open", session_params(session_id)));
    EXPECT_EQ(reopened["accepted"], true);
    const json after_kill =
        result_of(agent->request("rd2", "session/read", session_params(session_id)));
    EXPECT_EQ(after_kill["session"]["state"], "interrupted") << after_kill.dump();
    const json& interrupted = after_kill["session"]["turns"].back();
    EXPECT_EQ(interrupted["runID"], "run-2");
    EXPECT_EQ(interrupted["runtimeNotice"]["terminal"], "interrupted") << interrupted.dump();

    server.enqueue(ScriptedResponse::ok_event_stream(format().answer_turn(kContinuedAnswer)));
    json continued = run_settings(format(), server.base_url() + "/v1");
    continued.update({{"sessionId", session_id},
                      {"runId", "run-3"},
                      {"controlId", "control-1"},
                      {"interruptedRunId", "run-2"},
                      {"overlayGeneration", 0}});
    result_of(agent->request("rc", "agent/run.continue", continued));
    const RunFrames third = read_run(*agent, "run-3", kApiKey);
    ASSERT_EQ(third.terminal_type(), "completed") << third.terminal()->dump();
    // The restarted agent carried the conversation and the interrupted question to the model.
    const auto continued_request = server.requests().back();
    EXPECT_EQ(continued_request.header(format().key_header), format().key_value());
    for (const char* text :
         {"What does twice do, and what changed?", "`twice` doubles its argument",
          "And what changed since the last commit?"})
        EXPECT_NE(continued_request.body.find(text), std::string::npos) << text;
    later.clear();
    const json after_continue =
        result_of(request_noting(*agent, "rd3", "session/read", session_params(session_id), later));
    expect_gap_free(third, later);
    EXPECT_EQ(after_continue["session"]["turns"].back()["text"], kContinuedAnswer)
        << after_continue.dump();
    const json history = after_continue["session"]["turns"];

    // 5. Fork, rename, delete and a review record, all still there after a restart.
    const json fork = result_of(agent->request("f1", "session/fork",
                                               {{"workspaceId", kWorkspaceId},
                                                {"sourceSessionId", session_id},
                                                {"throughTurnId", answer_id},
                                                {"forkRequestId", "fork-1"},
                                                {"title", "Road fork"}}));
    EXPECT_EQ(fork["session"]["lineage"]["parentSessionId"], session_id) << fork.dump();
    const std::string fork_id = fork["session"]["id"];
    result_of(agent->request("rn", "session/rename",
                             session_params(fork_id, {{"title", "Renamed fork"}})));
    const json scratch = result_of(agent->request(
        "c2", "session/create", {{"workspaceId", kWorkspaceId}, {"title", "Scratch"}}));
    const std::string scratch_id = scratch["session"]["id"];
    result_of(agent->request("d1", "session/delete", session_params(scratch_id)));
    const json finding = result_of(agent->request(
        "rv", "session/review.record",
        session_params(session_id, {{"requestId", "review-1"},
                                    {"responseId", answer_id},
                                    {"title", "Doubling by addition"},
                                    {"excerpt", "return value + value;"},
                                    {"locations",
                                     {{{"path", "lib.cpp"}, {"startLine", 4}, {"endLine", 4}}}}})));
    EXPECT_EQ(finding["responseId"], answer_id) << finding.dump();
    EXPECT_EQ(finding["runId"], "run-1") << finding.dump();
    result_of(agent->request("bye", "shutdown"));
    agent->close_stdin();
    ASSERT_TRUE(agent->wait());
    standard_error += agent->standard_error();
    agent.reset();

    agent = home.start(project.root);
    const json listed =
        result_of(agent->request("l1", "session/list", {{"workspaceId", kWorkspaceId}}));
    std::vector<std::pair<std::string, std::string>> sessions;
    for (const auto& session : listed["sessions"])
        sessions.emplace_back(session["id"], session["title"]);
    std::sort(sessions.begin(), sessions.end());
    auto expected = std::vector<std::pair<std::string, std::string>>{{fork_id, "Renamed fork"},
                                                                     {session_id, "Road"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sessions, expected) << listed.dump();
    EXPECT_EQ(result_of(agent->request("rd4", "session/read",
                                       session_params(session_id)))["session"]["turns"],
              history);
    const json forked = result_of(agent->request("rd5", "session/read", session_params(fork_id)));
    EXPECT_EQ(forked["session"]["turns"],
              json(std::vector<json>(history.begin(), history.begin() + 2)));
    EXPECT_TRUE(
        agent->request("rd6", "session/read", session_params(scratch_id)).contains("error"));
    const json findings = result_of(agent->request(
        "rl", "session/review.list", session_params(session_id, {{"offset", 0}, {"limit", 50}})));
    ASSERT_EQ(findings["findings"].size(), 1u) << findings.dump();
    EXPECT_EQ(findings["findings"][0], finding);
    result_of(agent->request("bye", "shutdown"));
    agent->close_stdin();
    ASSERT_TRUE(agent->wait());
    standard_error += agent->standard_error();
    agent.reset();

    // 6. The key went out in the request headers and is nowhere in what the agent wrote.
    std::vector<fs::path> model_call_logs;
    for (const auto& path : files_containing(home.path(), "\"api\":"))
        if (path.filename() == "llm.jsonl") model_call_logs.push_back(path);
    EXPECT_FALSE(model_call_logs.empty()) << "no model-call log record was written";
    EXPECT_EQ(files_containing(home.path(), kApiKey), std::vector<fs::path>{});
    EXPECT_EQ(standard_error.find(kApiKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(WireFormats, Road, ::testing::ValuesIn(wire_formats()),
                         [](const auto& info) { return wire_format_name(info.param); });

}  // namespace
}  // namespace kesto::agent::testing
