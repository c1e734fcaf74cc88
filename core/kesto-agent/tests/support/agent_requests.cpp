#include "agent_requests.h"

#include <chrono>
#include <utility>

namespace kesto::agent::testing {

using nlohmann::json;

json workspace_open_params(const std::filesystem::path& root, json exclude_globs) {
    return {{"workspaceId", "w1"},
            {"displayName", "Project"},
            {"rootUri", "file://" + root.string()},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"policy", {{"respectGitIgnore", true}, {"excludeGlobs", std::move(exclude_globs)}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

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

}  // namespace kesto::agent::testing
