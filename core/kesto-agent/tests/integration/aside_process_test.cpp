// Side questions and sign-out through the real agent: a run whose model request stalls at the
// loopback model server, an aside answered beside it in the Anthropic Messages wire format, and a
// provider sign-out that cancels the run, which stores its cancelled state before it says so.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_driver.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"
#include "kesto-workspace/tests/support/temp_folder.h"
#include "orvanel-llm-provider/tests/support/secret_service_session.h"

namespace kesto::agent::testing {
namespace {

using models::testing::BodyStep;
using models::testing::Gate;
using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;
using workspace::testing::TempFolder;

const auto* const kSecretService = orvanel::testing::SecretServiceEnvironment::install();

// One Anthropic Messages answer of plain text.
// The agent with an open workspace and session, speaking to the loopback model server. Keeps every
// frame it reads and answers the agent's credential requests with a key.
class AgentSession {
  public:
    explicit AgentSession(const LoopbackModelServer& server, AgentDriver::Options options = {})
        : agent_(std::move(options)), endpoint_(server.base_url()) {
        folder_.write("notes.txt", "remember the milk\n");
        agent_.handshake();
        const json opened = call("workspace/open", workspace_open_params(folder_.path()));
        EXPECT_TRUE(opened.contains("result")) << opened.dump();
        const json created = call("session/create", {{"workspaceId", "w1"}, {"title", "Notes"}});
        EXPECT_TRUE(created.contains("result")) << created.dump();
        session_id_ = created["result"]["session"]["id"];
        const json session =
            call("agent/session.open", {{"workspaceId", "w1"}, {"sessionId", session_id_}});
        EXPECT_TRUE(session.contains("result")) << session.dump();
    }

    const std::string& session_id() const { return session_id_; }

    json run_start() const {
        json params = json::parse(R"({
            "runId": "run-1", "queryMessageId": "query-1", "prompt": "What does notes.txt say?",
            "imageInputs": [], "scope": {"type": "workspace", "workspaceId": "w1"},
            "overlayGeneration": 0, "workspaceWriteEnabled": false, "responseLanguage": "en",
            "answerPreferences": {"evidenceDepth": "balanced", "verbosity": "concise",
                                  "register": "plain", "visualization": "avoid"},
            "recordLlmLog": false, "exploration": {"maxConcurrent": 1},
            "requestPolicy": {"requestTimeoutMs": 120000, "streamIdleTimeoutMs": 60000,
                              "maxRequestRetries": 0},
            "budget": {"maxWallTimeMs": 120000, "maxModelTurns": 4, "maxInputTokens": 100000},
            "model": {"providerId": "p1", "providerName": "Provider", "apiType": "anthropic",
                      "modelId": "m-1", "contextWindowTokens": 16000,
                      "thinkingMode": "providerDefault", "reasoningEffort": "providerDefault",
                      "authenticationMode": "apiKey", "imageInputEnabled": false}})");
        params["sessionId"] = session_id_;
        params["model"]["endpoint"] = endpoint_;
        return params;
    }

    // Sends a request and reads until its response, keeping what comes before it.
    json call(const std::string& method, json params) {
        const std::string id = "t" + std::to_string(++next_id_);
        agent_.write_line(
            json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
                .dump());
        for (;;) {
            json frame = next();
            if (frame.is_null()) return frame;
            if (frame.contains("id") && frame["id"] == id && !frame.contains("method")) {
                frames_.push_back(frame);
                return frame;
            }
        }
    }

    // Reads until an agent event of `type` for `run_id` (or the frame limit) and returns it.
    json until_event(const std::string& run_id, const std::string& type) {
        for (const auto& frame : frames_) {
            if (is_event(frame, run_id, type)) return frame;
        }
        for (;;) {
            json frame = next();
            if (frame.is_null() || is_event(frame, run_id, type)) return frame;
        }
    }

    // Reads until the agent has asked for the credential `count` times in all.
    bool credentials_given(std::size_t count) {
        while (credentials_ < count) {
            if (next().is_null()) return false;
        }
        return true;
    }

    // The agent events of one run or aside, in order.
    std::vector<json> events_of(const std::string& run_id) const {
        std::vector<json> found;
        for (const auto& frame : frames_) {
            if (frame.value("method", "") == "agent/event" && frame["params"]["runId"] == run_id)
                found.push_back(frame["params"]);
        }
        return found;
    }
    const std::vector<json>& frames() const { return frames_; }

  private:
    static bool is_event(const json& frame, const std::string& run_id, const std::string& type) {
        return frame.value("method", "") == "agent/event" && frame["params"]["runId"] == run_id &&
               frame["params"]["type"] == type;
    }

    // The next frame that is not a credential request (those are answered here), kept.
    json next() {
        for (;;) {
            json frame = agent_.read_frame(std::chrono::seconds(20));
            if (frame.is_null()) {
                ADD_FAILURE() << "no frame from the agent in time";
                return frame;
            }
            if (answer_credential(frame)) continue;
            frames_.push_back(frame);
            return frame;
        }
    }

    bool answer_credential(const json& frame) {
        if (frame.value("method", "") != "host/credential.get") return false;
        ++credentials_;
        agent_.write_line(
            json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"result", {{"credential", "sk-test"}}}}
                .dump());
        return true;
    }

    TempFolder folder_;
    AgentDriver agent_;
    std::string endpoint_;
    std::string session_id_;
    std::vector<json> frames_;
    int next_id_ = 0;
    std::size_t credentials_ = 0;
};

json aside_start(const std::string& session_id) {
    return {{"workspaceId", "w1"},
            {"sessionId", session_id},
            {"asideId", "aside-1"},
            {"prompt", "Which file is it reading?"}};
}

TEST(AsideThroughTheAgent, AnsweredBesideAStalledRunWithItsOwnTwoEvents) {
    LoopbackModelServer server;
    auto stall = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream({BodyStep::stall(stall)}));
    server.enqueue(ScriptedResponse::ok_event_stream(
        models::testing::anthropic_text_answer("It reads notes.txt.")));
    AgentSession agent(server);

    // No run, no aside.
    const json refused = agent.call("agent/aside.start", aside_start(agent.session_id()));
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], -32003);

    ASSERT_TRUE(agent.call("agent/run.start", agent.run_start()).contains("result"));
    ASSERT_TRUE(agent.credentials_given(1));
    ASSERT_TRUE(server.wait_for_requests(1, support::Deadline::after(std::chrono::seconds(20))));
    const json accepted = agent.call("agent/aside.start", aside_start(agent.session_id()));
    ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
    EXPECT_EQ(accepted["result"], (json{{"accepted", true}, {"asideId", "aside-1"}}));

    const json completed = agent.until_event("aside-1", "asideCompleted");
    ASSERT_FALSE(completed.is_null());
    const auto events = agent.events_of("aside-1");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["type"], "asideStarted");
    EXPECT_EQ(events[0]["sequence"], 1);
    EXPECT_EQ(events[0]["mainRunId"], "run-1");
    EXPECT_EQ(events[1]["sequence"], 2);
    EXPECT_EQ(events[1]["answer"], "It reads notes.txt.");
    EXPECT_EQ(events[1]["sessionId"], agent.session_id());

    // The aside's request: no tools, an eighth of the 16,000-token window, the key from the host.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const json body = json::parse(requests[1].body);
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(requests[1].header("x-api-key"), "sk-test");
    const std::string last = body["messages"].back().dump();
    EXPECT_NE(last.find("[Side question]"), std::string::npos) << last;

    // The run still waits at its model; the aside wrote nothing to the conversation.
    const json read =
        agent.call("session/read", {{"workspaceId", "w1"}, {"sessionId", agent.session_id()}});
    ASSERT_TRUE(read.contains("result")) << read.dump();
    EXPECT_EQ(read["result"]["session"]["turns"].size(), 1U) << read.dump();
    EXPECT_TRUE(agent.events_of("run-1").empty() ||
                agent.events_of("run-1").back()["type"] != "cancelled");

    ASSERT_TRUE(
        agent
            .call("agent/run.cancel",
                  {{"sessionId", agent.session_id()}, {"runId", "run-1"}, {"reason", "done"}})
            .contains("result"));
    EXPECT_FALSE(agent.until_event("run-1", "cancelled").is_null());
    stall->open();
}

TEST(SignOutThroughTheAgent, CancelsARunStalledAtItsModelWhichStoresItsEndFirst) {
    LoopbackModelServer server;
    auto stall = std::make_shared<Gate>();
    server.enqueue(ScriptedResponse::ok_event_stream({BodyStep::stall(stall)}));
    AgentDriver::Options options;
    options.environment = orvanel::testing::SecretServiceEnvironment::session().environment();
    AgentSession agent(server, options);

    ASSERT_TRUE(agent.call("agent/run.start", agent.run_start()).contains("result"));
    ASSERT_TRUE(agent.credentials_given(1));
    ASSERT_TRUE(server.wait_for_requests(1, support::Deadline::after(std::chrono::seconds(20))));

    // Signing out of the gateway answers once the run has ended.
    const json signed_out = agent.call("provider/orvanel/oauth.logout",
                                       {{"providerId", "gw-sign-out"}, {"apiType", "anthropic"}});
    ASSERT_TRUE(signed_out.contains("result")) << signed_out.dump();
    EXPECT_EQ(signed_out["result"]["removed"], false);

    const auto& frames = agent.frames();
    std::optional<std::size_t> committed;
    std::optional<std::size_t> cancelled;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const json& frame = frames[i];
        if (frame.value("method", "") == "session/event" &&
            frame["params"]["type"] == "response.committed")
            committed = i;
        if (frame.value("method", "") == "agent/event" && frame["params"]["runId"] == "run-1" &&
            frame["params"]["type"] == "cancelled")
            cancelled = i;
    }
    ASSERT_TRUE(cancelled) << "the run's cancelled event came after the sign-out's answer";
    ASSERT_TRUE(committed);
    EXPECT_LT(*committed, *cancelled);
    EXPECT_EQ(frames[*cancelled]["params"]["recovery"]["recommendedAction"], "resume");
    std::uint64_t sequence = 1;
    for (const auto& event : agent.events_of("run-1")) EXPECT_EQ(event["sequence"], sequence++);

    const json read =
        agent.call("session/read", {{"workspaceId", "w1"}, {"sessionId", agent.session_id()}});
    ASSERT_TRUE(read.contains("result")) << read.dump();
    const json& turns = read["result"]["session"]["turns"];
    ASSERT_EQ(turns.size(), 2U) << read.dump();
    EXPECT_EQ(turns[1]["runtimeNotice"]["terminal"], "cancelled");
    stall->open();
}

}  // namespace
}  // namespace kesto::agent::testing
