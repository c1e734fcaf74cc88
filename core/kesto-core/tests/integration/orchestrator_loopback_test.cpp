// A run over HTTP: the real Anthropic Messages provider against the loopback model server, a tool
// turn and an answer turn, with the repository read in between.

#include <gtest/gtest.h>

#include "kesto-core/orchestrator/run_step.h"
#include "kesto-core/tests/support/run_step_fixture.h"
#include "kesto-models/provider_factory.h"
#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/loopback_model_server.h"

namespace kesto::core::orchestrator {
namespace {

using models::testing::LoopbackModelServer;
using models::testing::ScriptedResponse;
using nlohmann::json;

std::string stream_of(std::vector<json> blocks, std::string stop_reason) {
    std::vector<json> events = {
        {{"type", "message_start"},
         {"message",
          {{"id", "msg"}, {"content", json::array()}, {"usage", {{"input_tokens", 900}}}}}}};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (auto& event : blocks[i]) {
            event["index"] = i;
            events.push_back(std::move(event));
        }
    }
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", std::move(stop_reason)}}},
                      {"usage", {{"output_tokens", 12}}}});
    events.push_back({{"type", "message_stop"}});
    return models::testing::anthropic_event_stream(events);
}

json text_block(std::string text) {
    return json::array(
        {{{"type", "content_block_start"}, {"content_block", {{"type", "text"}, {"text", ""}}}},
         {{"type", "content_block_delta"},
          {"delta", {{"type", "text_delta"}, {"text", std::move(text)}}}},
         {{"type", "content_block_stop"}}});
}

json tool_block(std::string id, std::string name, json input) {
    return json::array({{{"type", "content_block_start"},
                         {"content_block",
                          {{"type", "tool_use"},
                           {"id", std::move(id)},
                           {"name", std::move(name)},
                           {"input", json::object()}}}},
                        {{"type", "content_block_delta"},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}},
                        {{"type", "content_block_stop"}}});
}

TEST(OrchestratorLoopback, ARunOverTheAnthropicMessagesWireFormat) {
    LoopbackModelServer server;
    testing::RunStepFixture run;
    run.factory = std::make_shared<models::DefaultModelProviderFactory>();
    auto& model = run.params.settings.model;
    model.api_type = protocol::ModelApiType::Anthropic;
    model.endpoint = server.base_url();
    model.model_id = "claude-test";

    server.enqueue(ScriptedResponse::ok_event_stream(
        stream_of({text_block("Reading the readme."),
                   tool_block("toolu_1", "workspace_read", {{"items", {{{"path", "README.md"}}}}})},
                  "tool_use")));
    server.enqueue(ScriptedResponse::ok_event_stream(
        stream_of({text_block("The engine starts at `start()` (`README.md:1`).")}, "end_turn")));

    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().reason
                         << (outcome.error().model ? outcome.error().model->message() : "");
    EXPECT_EQ(outcome->answer, "The engine starts at `start()` (`README.md:1`).");
    // The provider keeps a conversation: the session had nothing cached yet, and the run holds
    // what the run task commits afterwards.
    EXPECT_EQ(outcome->metrics.at("sessionContinuationCacheCheckout"), "noEntry");
    EXPECT_TRUE(outcome->continuation);
    EXPECT_EQ(outcome->usage.output_tokens, 24u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-test");
    const json first = json::parse(requests[0].body);
    EXPECT_EQ(first.at("model"), "claude-test");
    EXPECT_FALSE(first.at("tools").empty());
    // The second request answers the tool call with the file read from the repository.
    const json second = json::parse(requests[1].body);
    const json& messages = second.at("messages");
    bool answered = false;
    for (const auto& message : messages) {
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") == "tool_result" && block.at("tool_use_id") == "toolu_1") {
                answered = block.dump().find("The engine starts at start().") != std::string::npos;
            }
        }
    }
    EXPECT_TRUE(answered) << second.dump();
    const auto deltas = run.sink->of_type("answerDelta");
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back().at("text"), "The engine starts at `start()` (`README.md:1`).");
}

}  // namespace
}  // namespace kesto::core::orchestrator
