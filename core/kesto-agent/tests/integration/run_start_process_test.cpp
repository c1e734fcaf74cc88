#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "agent_requests.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

TEST(RunStartThroughTheAgent, ARunCommitsItsTerminalStateBeforeItsTerminalEvent) {
    TempFolder folder;
    folder.write("notes.txt", "remember the milk\n");
    AgentDriver agent;
    agent.handshake();
    const json workspace =
        agent.request("o1", "workspace/open", workspace_open_params(folder.path()));
    ASSERT_TRUE(workspace.contains("result")) << workspace.dump();
    const json created =
        agent.request("c1", "session/create", {{"workspaceId", "w1"}, {"title", "Notes"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string session_id = created["result"]["session"]["id"];

    const json opened = agent.request("s1", "agent/session.open",
                                      {{"workspaceId", "w1"}, {"sessionId", session_id}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    EXPECT_EQ(opened["result"]["sessionId"], session_id);
    EXPECT_EQ(opened["result"]["accepted"], true);
    EXPECT_EQ(opened["result"]["restoredTurns"], 0);

    const json started = agent.request("r1", "agent/run.start", run_start_params(session_id));
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"], (json{{"runId", "run-1"}, {"accepted", true}}));

    // Without a credential the run cannot reach its model: it fails, and the failure is stored
    // before it is announced.
    const std::vector<json> frames = read_run(agent, "run-1", "").frames;
    ASSERT_FALSE(frames.empty());
    const json& terminal = frames.back();
    ASSERT_EQ(terminal["params"]["type"], "failed") << terminal.dump();
    EXPECT_TRUE(terminal["params"]["recovery"].is_object()) << terminal.dump();
    std::optional<std::size_t> response_committed;
    std::uint64_t expected_sequence = 1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const json& frame = frames[i];
        if (frame["method"] == "session/event" && frame["params"]["type"] == "response.committed")
            response_committed = i;
        if (frame["method"] == "agent/event" && frame["params"]["runId"] == "run-1") {
            EXPECT_EQ(frame["params"]["sequence"], expected_sequence) << frame.dump();
            ++expected_sequence;
        }
    }
    ASSERT_TRUE(response_committed) << "no committed response before the terminal event";
    EXPECT_LT(*response_committed, frames.size() - 1);

    const json read =
        agent.request("p1", "session/read", {{"workspaceId", "w1"}, {"sessionId", session_id}});
    ASSERT_TRUE(read.contains("result")) << read.dump();
    const json& turns = read["result"]["session"]["turns"];
    ASSERT_EQ(turns.size(), 2U) << read.dump();
    EXPECT_EQ(turns[0]["id"], "query-1");
    EXPECT_EQ(turns[1]["role"], "assistant");
    EXPECT_EQ(turns[1]["runtimeNotice"]["terminal"], "failed");
    EXPECT_NE(read["result"]["session"]["state"], "running");

    // The same request again changes nothing: accepted, and no new event.
    const json repeated = agent.request("r2", "agent/run.start", run_start_params(session_id));
    ASSERT_TRUE(repeated.contains("result")) << repeated.dump();
    const json after =
        agent.request("p2", "session/read", {{"workspaceId", "w1"}, {"sessionId", session_id}});
    EXPECT_EQ(after["result"]["session"]["turns"], turns);

    // The same query message with another run id is refused.
    json reused = run_start_params(session_id);
    reused["runId"] = "run-2";
    const json refused = agent.request("r3", "agent/run.start", reused);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32010);
}

// A path outside the workspace, in an editor overlay or in the selection a run starts from, is
// refused by the workspace itself and answered as a path error, and nothing is kept of it.
TEST(RunStartThroughTheAgent, PathsOutsideTheWorkspaceAreAnsweredAsWorkspacePathErrors) {
    TempFolder folder;
    folder.write("notes.txt", "remember the milk\n");
    AgentDriver agent;
    agent.handshake();
    ASSERT_TRUE(agent.request("o1", "workspace/open", workspace_open_params(folder.path()))
                    .contains("result"));
    const json created =
        agent.request("c1", "session/create", {{"workspaceId", "w1"}, {"title", "Notes"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string session_id = created["result"]["session"]["id"];
    ASSERT_TRUE(
        agent
            .request("s1", "agent/session.open", {{"workspaceId", "w1"}, {"sessionId", session_id}})
            .contains("result"));

    const json path_error = {
        {"code", -32002}, {"message", "Invalid workspace path"}, {"data", {{"category", "path"}}}};
    const std::string hostile[] = {"../x", "/etc", "/etc/passwd", "src/../../x",
                                   std::string("a\0b", 3)};
    int n = 0;
    for (const std::string& path : hostile) {
        SCOPED_TRACE(json(path).dump());
        const std::string tag = std::to_string(++n);
        const json upsert = agent.request(
            "u" + tag, "workspace/overlay.update",
            {{"workspaceId", "w1"},
             {"generation", 1},
             {"mode", "replace"},
             {"upserts", {{{"path", path}, {"bufferRevision", 1}, {"content", "x"}}}}});
        EXPECT_EQ(upsert["error"], path_error) << upsert.dump();
        const json removal = agent.request("d" + tag, "workspace/overlay.update",
                                           {{"workspaceId", "w1"},
                                            {"generation", 1},
                                            {"baseGeneration", 0},
                                            {"mode", "delta"},
                                            {"removes", {path}}});
        EXPECT_EQ(removal["error"], path_error) << removal.dump();

        json start = run_start_params(session_id);
        start["runId"] = "run-" + tag;
        start["queryMessageId"] = "query-" + tag;
        start["scope"] = {{"type", "selection"},
                          {"workspaceId", "w1"},
                          {"path", path},
                          {"range",
                           {{"start", {{"line", 0}, {"character", 0}}},
                            {"end", {{"line", 0}, {"character", 4}}}}}};
        const json run = agent.request("r" + tag, "agent/run.start", start);
        EXPECT_EQ(run["error"], path_error) << run.dump();
    }

    // No overlay generation was taken and no question was kept: the overlay still starts from 0,
    // and the conversation is empty.
    const json overlay = agent.request(
        "u0", "workspace/overlay.update",
        {{"workspaceId", "w1"},
         {"generation", 1},
         {"mode", "replace"},
         {"upserts", {{{"path", "notes.txt"}, {"bufferRevision", 1}, {"content", "x"}}}}});
    EXPECT_EQ(overlay["result"], (json{{"acceptedGeneration", 1}, {"documentCount", 1}}))
        << overlay.dump();
    const json read =
        agent.request("p1", "session/read", {{"workspaceId", "w1"}, {"sessionId", session_id}});
    EXPECT_EQ(read["result"]["session"]["turns"], json::array()) << read.dump();
}

}  // namespace
}  // namespace kesto::agent::testing
