#include "road_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-workspace/tests/support/git_repository.h"

namespace kesto::agent::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Anthropic Messages: one content block per text or tool call.
std::string anthropic_stream(const std::string& text, const std::vector<ScriptedCall>& calls) {
    std::vector<json> events = {
        {{"type", "message_start"},
         {"message",
          {{"id", "msg"}, {"content", json::array()}, {"usage", {{"input_tokens", 900}}}}}}};
    std::size_t index = 0;
    if (!text.empty()) {
        events.push_back({{"type", "content_block_start"},
                          {"index", index},
                          {"content_block", {{"type", "text"}, {"text", ""}}}});
        events.push_back({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}});
        events.push_back({{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    for (const auto& call : calls) {
        events.push_back({{"type", "content_block_start"},
                          {"index", index},
                          {"content_block",
                           {{"type", "tool_use"},
                            {"id", call.id},
                            {"name", call.name},
                            {"input", json::object()}}}});
        events.push_back(
            {{"type", "content_block_delta"},
             {"index", index},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", call.arguments.dump()}}}});
        events.push_back({{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", calls.empty() ? "end_turn" : "tool_use"}}},
                      {"usage", {{"output_tokens", 12}}}});
    events.push_back({{"type", "message_stop"}});
    return models::testing::anthropic_event_stream(events);
}

std::optional<std::string> anthropic_result(const json& body, const std::string& id) {
    for (const auto& message : body.value("messages", json::array())) {
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (const auto& block : message["content"]) {
            if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == id)
                return block["content"].is_string() ? block["content"].get<std::string>()
                                                    : block["content"].dump();
        }
    }
    return std::nullopt;
}

// OpenAI Responses: output items, completed with the whole output.
std::string responses_stream(const std::string& text, const std::vector<ScriptedCall>& calls) {
    std::vector<json> events;
    json output = json::array();
    if (!text.empty()) {
        events.push_back({{"type", "response.output_text.delta"}, {"delta", text}});
        output.push_back({{"type", "message"},
                          {"role", "assistant"},
                          {"content", json::array({{{"type", "output_text"}, {"text", text}}})}});
    }
    for (const auto& call : calls) {
        const json item = {{"type", "function_call"},
                           {"call_id", call.id},
                           {"name", call.name},
                           {"arguments", call.arguments.dump()}};
        events.push_back({{"type", "response.output_item.added"},
                          {"output_index", output.size()},
                          {"item", item}});
        output.push_back(item);
    }
    events.push_back({{"type", "response.completed"},
                      {"response",
                       {{"status", "completed"},
                        {"output", output},
                        {"usage", {{"input_tokens", 900}, {"output_tokens", 12}}}}}});
    return models::testing::responses_event_stream(events);
}

std::optional<std::string> responses_result(const json& body, const std::string& id) {
    for (const auto& item : body.value("input", json::array())) {
        if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == id)
            return item["output"].is_string() ? item["output"].get<std::string>()
                                              : item["output"].dump();
    }
    return std::nullopt;
}

// Chat completions: deltas of one choice, then a usage chunk.
std::string chat_stream(const std::string& text, const std::vector<ScriptedCall>& calls) {
    auto chunk = [](json delta, json finish) {
        return json{{"choices",
                     json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    };
    std::vector<json> chunks = {chunk({{"role", "assistant"}}, nullptr)};
    if (!text.empty()) chunks.push_back(chunk({{"content", text}}, nullptr));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        chunks.push_back(
            chunk({{"tool_calls", json::array({{{"index", i},
                                                {"id", calls[i].id},
                                                {"type", "function"},
                                                {"function",
                                                 {{"name", calls[i].name},
                                                  {"arguments", calls[i].arguments.dump()}}}}})}},
                  nullptr));
    }
    chunks.push_back(chunk(json::object(), calls.empty() ? "stop" : "tool_calls"));
    chunks.push_back({{"choices", json::array()},
                      {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 12}}}});
    return models::testing::chat_completions_event_stream(chunks);
}

std::optional<std::string> chat_result(const json& body, const std::string& id) {
    for (const auto& message : body.value("messages", json::array())) {
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == id)
            return message["content"].is_string() ? message["content"].get<std::string>()
                                                  : message["content"].dump();
    }
    return std::nullopt;
}

std::string plain_key() {
    return kApiKey;
}

std::string bearer_key() {
    return std::string("Bearer ") + kApiKey;
}

}  // namespace

const std::vector<WireFormat>& wire_formats() {
    static const std::vector<WireFormat> formats = {
        {"AnthropicMessages", "anthropic", "/v1/messages",
         [](const std::vector<ScriptedCall>& calls) { return anthropic_stream("", calls); },
         [](const std::string& text) { return anthropic_stream(text, {}); }, anthropic_result,
         "x-api-key", plain_key},
        {"OpenAIResponses", "openaiResponses", "/v1/responses",
         [](const std::vector<ScriptedCall>& calls) { return responses_stream("", calls); },
         [](const std::string& text) { return responses_stream(text, {}); }, responses_result,
         "authorization", bearer_key},
        {"ChatCompletions", "openai", "/v1/chat/completions",
         [](const std::vector<ScriptedCall>& calls) { return chat_stream("", calls); },
         [](const std::string& text) { return chat_stream(text, {}); }, chat_result,
         "authorization", bearer_key},
    };
    return formats;
}

std::string wire_format_name(const WireFormat& format) {
    return format.name;
}

void PrintTo(const WireFormat& format, std::ostream* out) {
    *out << format.name;
}

RoadProject::RoadProject() {
    root = fs::canonical(folder_.path());
    const std::string header = "#pragma once\n\nint twice(int value);\n";
    const std::string library =
        "#include \"lib.h\"\n\nint twice(int value) { return 2 * value; }\n";
    const std::string program =
        "#include \"lib.h\"\n\nint main() {\n    return twice(21) - 42;\n}\n";
    json database = json::array();
    for (const char* file : {"main.cpp", "lib.cpp"}) {
        database.push_back({{"directory", root.string()},
                            {"file", (root / file).string()},
                            {"arguments", {"/usr/bin/c++", "-std=c++17", "-c", file}}});
    }
    workspace::testing::init_repository(root, {{"lib.h", header},
                                               {"lib.cpp", library},
                                               {"main.cpp", program},
                                               {"compile_commands.json", database.dump(2)}});
    folder_.write("README.md", "# Doubling\n\nThe program checks that twice(21) is 42.\n");
    workspace::testing::run_git_in(root, {"add", "README.md"});
    workspace::testing::run_git_in(root, {"commit", "-q", "-m", "Describe the program"});
    // The uncommitted change.
    folder_.write("lib.cpp",
                  "#include \"lib.h\"\n\n// Doubles by addition.\nint twice(int value) { return "
                  "value + value; }\n");
}

AgentHome::AgentHome() = default;
AgentHome::~AgentHome() = default;

std::unique_ptr<AgentDriver> AgentHome::start(const fs::path& root) {
    AgentDriver::Options options;
    options.folder = folder_.path();
    auto agent = std::make_unique<AgentDriver>(std::move(options));
    agent->handshake();
    const json opened =
        agent->request("open", "workspace/open", workspace_open_params(root, kWorkspaceId));
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
    return agent;
}

json run_settings(const WireFormat& format, const std::string& endpoint, bool record_llm_log,
                  std::uint64_t wall_time_ms) {
    return {
        {"answerPreferences",
         {{"evidenceDepth", "balanced"},
          {"verbosity", "concise"},
          {"register", "plain"},
          {"visualization", "avoid"}}},
        {"workspaceWriteEnabled", false},
        {"responseLanguage", "en"},
        {"recordLlmLog", record_llm_log},
        {"requestPolicy",
         {{"requestTimeoutMs", 120000}, {"streamIdleTimeoutMs", 60000}, {"maxRequestRetries", 0}}},
        {"exploration", {{"maxConcurrent", 1}}},
        {"budget",
         {{"maxWallTimeMs", wall_time_ms}, {"maxModelTurns", 8}, {"maxInputTokens", 400000}}},
        {"model",
         {{"providerId", "p1"},
          {"providerName", "Provider"},
          {"apiType", format.api_type},
          {"endpoint", endpoint},
          {"modelId", "m-1"},
          {"contextWindowTokens", 200000},
          {"thinkingMode", "providerDefault"},
          {"reasoningEffort", "providerDefault"},
          {"authenticationMode", "apiKey"},
          {"imageInputEnabled", false}}}};
}

json request_noting(AgentDriver& agent, const std::string& id, const std::string& method,
                    json params, std::vector<json>& notifications) {
    agent.write_line(
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
            .dump());
    for (;;) {
        json frame = agent.read_frame();
        if (frame.is_null()) return frame;
        if (frame.contains("id") && frame["id"] == id && !frame.contains("method")) return frame;
        notifications.push_back(std::move(frame));
    }
}

json result_of(const json& reply) {
    if (!reply.contains("result")) {
        ADD_FAILURE() << "request failed: " << reply.dump();
        return nullptr;
    }
    return reply["result"];
}

std::vector<fs::path> files_containing(const fs::path& folder, const std::string& needle) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

}  // namespace kesto::agent::testing
