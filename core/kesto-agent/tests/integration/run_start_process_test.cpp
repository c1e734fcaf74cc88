#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::agent::testing {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

json open_params(const std::filesystem::path& root) {
    return {{"workspaceId", "w1"},
            {"displayName", "Project"},
            {"rootUri", "file://" + root.string()},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"policy", {{"respectGitIgnore", true}, {"excludeGlobs", json::array()}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

json run_start(const std::string& session_id) {
    json params = json::parse(R"({
        "runId": "run-1", "queryMessageId": "query-1", "prompt": "What does notes.txt say?",
        "imageInputs": [], "scope": {"type": "workspace", "workspaceId": "w1"},
        "overlayGeneration": 0,
        "answerPreferences": {"evidenceDepth": "balanced", "verbosity": "concise",
                              "register": "plain", "visualization": "avoid"},
        "workspaceWriteEnabled": false, "responseLanguage": "en", "recordLlmLog": false,
        "requestPolicy": {"requestTimeoutMs": 120000, "streamIdleTimeoutMs": 60000,
                          "maxRequestRetries": 0},
        "exploration": {"maxConcurrent": 1},
        "budget": {"maxWallTimeMs": 60000, "maxModelTurns": 4, "maxInputTokens": 100000},
        "model": {"providerId": "p1", "providerName": "Provider", "apiType": "anthropic",
                  "endpoint": "https://models.invalid/v1", "modelId": "m-1",
                  "contextWindowTokens": 200000, "thinkingMode": "providerDefault",
                  "reasoningEffort": "providerDefault", "authenticationMode": "apiKey",
                  "imageInputEnabled": false}})");
    params["sessionId"] = session_id;
    return params;
}

// Reads frames until the run's terminal event, answering credential requests with none. Keeps
// every notification in arrival order.
std::vector<json> until_terminal(AgentDriver& agent) {
    std::vector<json> frames;
    for (;;) {
        json frame = agent.read_frame(std::chrono::seconds(20));
        if (frame.is_null()) return frames;
        if (frame.value("method", "") == "host/credential.get") {
            agent.write_line(
                json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"result", json::object()}}.dump());
            continue;
        }
        frames.push_back(frame);
        if (frame.value("method", "") == "agent/event") {
            const std::string type = frame["params"]["type"];
            if (type == "completed" || type == "failed" || type == "cancelled" ||
                type == "budgetExhausted")
                return frames;
        }
    }
}

TEST(RunStartThroughTheAgent, ARunCommitsItsTerminalStateBeforeItsTerminalEvent) {
    TempFolder folder;
    folder.write("notes.txt", "remember the milk\n");
    AgentDriver agent;
    agent.handshake();
    const json workspace = agent.request("o1", "workspace/open", open_params(folder.path()));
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

    const json started = agent.request("r1", "agent/run.start", run_start(session_id));
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"], (json{{"runId", "run-1"}, {"accepted", true}}));

    // Without a credential the run cannot reach its model: it fails, and the failure is stored
    // before it is announced.
    const std::vector<json> frames = until_terminal(agent);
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
    const json repeated = agent.request("r2", "agent/run.start", run_start(session_id));
    ASSERT_TRUE(repeated.contains("result")) << repeated.dump();
    const json after =
        agent.request("p2", "session/read", {{"workspaceId", "w1"}, {"sessionId", session_id}});
    EXPECT_EQ(after["result"]["session"]["turns"], turns);

    // The same query message with another run id is refused.
    json reused = run_start(session_id);
    reused["runId"] = "run-2";
    const json refused = agent.request("r3", "agent/run.start", reused);
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32010);
}

}  // namespace
}  // namespace kesto::agent::testing
