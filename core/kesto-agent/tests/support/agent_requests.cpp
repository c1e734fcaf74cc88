#include "agent_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kesto::agent::testing {

using nlohmann::json;

json run_start_params(const std::string& session_id) {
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

const json* RunFrames::terminal() const {
    return events.empty() ? nullptr : &events.back();
}

std::string RunFrames::terminal_type() const {
    return events.empty() ? std::string() : events.back().value("type", "");
}

namespace {
// Answers a host request the agent sent; false when the frame is not one.
bool answer_host_request(AgentDriver& agent, const json& frame, const std::string& credential,
                         std::size_t& credential_requests) {
    const std::string method = frame.value("method", "");
    if (method == "host/credential.get") {
        ++credential_requests;
        json result = json::object();
        if (!credential.empty()) result["credential"] = credential;
        agent.write_line(json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"result", result}}.dump());
        return true;
    }
    if (method == "host/consent.request") {
        agent.write_line(
            json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"result", {{"allowed", false}}}}.dump());
        return true;
    }
    return false;
}
}  // namespace

RunFrames read_run(AgentDriver& agent, const std::string& run_id, const std::string& credential,
                   std::chrono::milliseconds limit) {
    static const std::vector<std::string> kTerminals = {"completed", "failed", "cancelled",
                                                        "interrupted", "budgetExhausted"};
    RunFrames out;
    // Keeps one frame; true when it is the run's terminal event.
    const auto take = [&](json frame) {
        if (answer_host_request(agent, frame, credential, out.credential_requests)) return false;
        out.frames.push_back(frame);
        if (frame.value("method", "") != "agent/event" ||
            frame["params"].value("runId", "") != run_id)
            return false;
        out.events.push_back(frame["params"]);
        const std::string type = frame["params"].value("type", "");
        return std::find(kTerminals.begin(), kTerminals.end(), type) != kTerminals.end();
    };
    // What came while the run's start request waited for its reply (the credential request among
    // it, often) comes first.
    for (json& frame : agent.take_skipped())
        if (take(std::move(frame))) return out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        auto line = agent.read_line(left);
        if (!line) break;
        json frame = json::parse(*line, nullptr, false);
        if (frame.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << *line;
            continue;
        }
        if (take(std::move(frame))) return out;
    }
    ADD_FAILURE() << "no terminal event for " << run_id << "; standard error:\n"
                  << agent.standard_error();
    return out;
}

bool serve_host_until(AgentDriver& agent, const std::function<bool()>& done,
                      const std::string& credential, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t ignored = 0;
    for (const json& frame : agent.take_skipped())
        answer_host_request(agent, frame, credential, ignored);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        auto line = agent.read_line(std::chrono::milliseconds(50));
        if (!line) continue;
        json frame = json::parse(*line, nullptr, false);
        if (!frame.is_discarded()) answer_host_request(agent, frame, credential, ignored);
    }
    return true;
}

}  // namespace kesto::agent::testing
