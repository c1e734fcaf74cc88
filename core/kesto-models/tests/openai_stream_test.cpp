#include "kesto-models/openai_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {
namespace {

using nlohmann::json;
using testing::chat_completions_event_stream;
using testing::feed_body;

json chunk(json delta, json finish_reason = nullptr) {
    return {{"id", "c1"},
            {"object", "chat.completion.chunk"},
            {"choices",
             json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}
json call_piece(json index, std::string id, std::string name, std::string arguments) {
    json piece = {{"type", "function"}, {"function", json::object()}};
    if (!index.is_null()) piece["index"] = index;
    if (!id.empty()) piece["id"] = id;
    if (!name.empty()) piece["function"]["name"] = name;
    if (!arguments.empty()) piece["function"]["arguments"] = arguments;
    return piece;
}
json calls(std::vector<json> pieces) {
    return chunk({{"tool_calls", pieces}});
}

auto openai_stream_run(std::string_view body, bool log = false) {
    return testing::feed_and_finish(
        ChatSseAccumulator(log), body,
        [](ChatSseAccumulator&& accumulator) { return std::move(accumulator).finish_with_log(); });
}
auto openai_stream_run(const std::vector<json>& chunks, bool log = false, bool done = true) {
    return openai_stream_run(chat_completions_event_stream(chunks, done), log);
}

TEST(ChatStreamTest, FoldsTheFirstChoiceAndReassemblesEveryChoiceForTheLog) {
    // Only the first element of "choices" counts for the result, whatever its index.
    json second_choice = chunk(json::object());
    second_choice["choices"].push_back({{"index", 1},
                                        {"delta", {{"role", "assistant"}, {"content", "other"}}},
                                        {"finish_reason", nullptr}});
    const auto outcome = openai_stream_run(
        {chunk({{"role", "assistant"}, {"reasoning_content", "think"}, {"reasoning", "ignored"}}),
         chunk({{"role", "assistant"}, {"content", "Hel"}}),
         second_choice,
         chunk({{"role", "assistant"}, {"content", "lo"}}),
         calls({call_piece(1, "b", "list", "{}"), call_piece(0, "a", "read", R"({"pa)")}),
         calls({call_piece(0, "", "", R"(th":"x"})")}),
         chunk(json::object(), "tool_calls"),
         {{"id", "c1"},
          {"choices", json::array()},
          {"usage",
           {{"prompt_tokens", 100},
            {"completion_tokens", 5},
            {"prompt_tokens_details", {{"cached_tokens", 30}}}}}}},
        true);
    ASSERT_FALSE(outcome.fed.error) << outcome.fed.error->message();
    EXPECT_EQ(
        outcome.fed.deltas,
        (std::vector<std::string>{
            "reasoning:think", "text:Hel", "text:lo",
            R"(usage:{"cacheHitInputTokens":30,"cacheMissInputTokens":70,"inputTokens":100,"outputTokens":5})"}));
    ASSERT_TRUE(outcome.finished) << outcome.finished.error().message();
    const auto& result = *outcome.finished;
    EXPECT_EQ(result.answer, "Hello");
    EXPECT_EQ(result.finish_reason, FinishReason::ToolCalls);
    EXPECT_EQ(result.tool_calls, (std::vector<ModelToolCall>{{"a", "read", {{"path", "x"}}},
                                                             {"b", "list", json::object()}}));
    EXPECT_FALSE(result.usage.billing);
    ASSERT_TRUE(result.llm_log_payload);
    EXPECT_EQ(*result.llm_log_payload, json::parse(R"({
        "api": "openai.chat.completions", "assembledFromStream": true, "stage": "provider",
        "_kesto": {"cacheHitInputTokens": 30, "cacheMissInputTokens": 70, "malformedToolCalls": 0},
        "body": {"id": "c1", "object": "chat.completion.chunk",
                 "usage": {"prompt_tokens": 100, "completion_tokens": 5,
                           "prompt_tokens_details": {"cached_tokens": 30}},
                 "choices": [
                   {"index": 0, "finish_reason": "tool_calls",
                    "message": {"role": "assistant", "reasoning_content": "think",
                                "reasoning": "ignored", "content": "Hello",
                                "tool_calls": [
                                  {"id": "a", "type": "function",
                                   "function": {"name": "read", "arguments": "{\"path\":\"x\"}"}},
                                  {"id": "b", "type": "function",
                                   "function": {"name": "list", "arguments": "{}"}}]}},
                   {"index": 1, "finish_reason": null,
                    "message": {"role": "assistant", "content": "other"}}]}})"));
}

TEST(ChatStreamTest, LinesAndTerminalMarkers) {
    struct Case {
        std::string body;
        std::optional<std::string_view> error;  // at a line or at the finish
    };
    const std::string text = "data: " + chunk({{"content", "a"}}).dump() + "\n";
    const Case cases[] = {
        {text + "data: [DONE]", std::nullopt},
        {text + "data:[DONE]   ", std::nullopt},
        {text + "  data: [DONE]\r", std::nullopt},
        {text + "DATA: [DONE]", stream_error::kNoTerminalMarker},
        {text + "data : [DONE]", stream_error::kNoTerminalMarker},
        {text + ": comment\nevent: x\n\ndata: [DONE]", std::nullopt},
        {text + "data:", stream_error::kInvalidJson},
        {text + "data: \xed\xa0\x80", stream_error::kNotUtf8},
        {text, stream_error::kNoTerminalMarker},
        {text + "data: " + chunk(json::object(), "stop").dump(), std::nullopt},
        {"data: " + chunk({{"reasoning", "r"}}).dump() + "\ndata: [DONE]",
         stream_error::kNoTextOrToolCall},
        {"data: [DONE]\n" + text, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto outcome = openai_stream_run(c.body);
        const auto error = outcome.fed.error  ? outcome.fed.error
                           : outcome.finished ? std::nullopt
                                              : std::optional(outcome.finished.error());
        if (c.error) {
            EXPECT_EQ(error, ModelError::invalid_stream(*c.error)) << c.body;
        } else {
            EXPECT_FALSE(error) << c.body << ": " << error->message();
        }
    }
}

TEST(ChatStreamTest, FinishReasons) {
    const std::pair<std::string, FinishReason> cases[] = {
        {"stop", FinishReason::Stop},
        {"tool_calls", FinishReason::ToolCalls},
        {"function_call", FinishReason::ToolCalls},
        {"length", FinishReason::Length},
        {"content_filter", FinishReason::ContentFilter},
        {"insufficient_system_resource", FinishReason::Interrupted},
        {"STOP", FinishReason::Unknown},
    };
    for (const auto& [text, reason] : cases) {
        const auto outcome = openai_stream_run({chunk({{"content", "a"}}, text)}, false, false);
        ASSERT_TRUE(outcome.finished) << text;
        EXPECT_EQ(outcome.finished->finish_reason, reason) << text;
    }
}

TEST(ChatStreamTest, ToolCallAssembly) {
    struct Case {
        const char* name;
        std::vector<json> chunks;
        support::Expected<std::vector<ModelToolCall>, ModelError> calls;
        std::uint64_t malformed = 0;
    };
    const Case cases[] = {
        {"pieces without index go to 0",
         {calls({call_piece(nullptr, "x", "f", "{\"a\":"), call_piece(nullptr, "", "", "1}")})},
         std::vector<ModelToolCall>{{"x", "f", {{"a", 1}}}}},
        {"identifiers repeat as sent",
         {calls({call_piece(0, "x", "f", "{}")}), calls({call_piece(0, "x", "", "")})},
         std::vector<ModelToolCall>{{"xx", "f", json::object()}}},
        {"no identifier at index 1",
         {calls({call_piece(1, "", "f", "{}")})},
         std::vector<ModelToolCall>{{"tool_1", "f", json::object()}}},
        {"array arguments",
         {calls({call_piece(0, "x", "f", "[1]")})},
         std::vector<ModelToolCall>{{"x", "f", json::array({1})}},
         1},
        {"empty arguments",
         {calls({call_piece(0, "x", "f", "")})},
         std::vector<ModelToolCall>{{"x", "f", nullptr}},
         1},
        {"index 63",
         {calls({call_piece(63, "x", "f", "{}")})},
         std::vector<ModelToolCall>{{"x", "f", json::object()}}},
        {"index 64",
         {calls({call_piece(64, "x", "f", "{}")})},
         support::unexpected(ModelError::invalid_stream(stream_error::kTooManyToolCalls))},
        {"empty name",
         {calls({call_piece(0, "x", "", "{}")})},
         support::unexpected(ModelError::invalid_stream(stream_error::kToolCallBounds))},
        {"name of 257 bytes",
         {calls({call_piece(0, "x", std::string(257, 'n'), "{}")})},
         support::unexpected(ModelError::invalid_stream(stream_error::kToolCallBounds))},
        {"identifier of 1,025 bytes",
         {calls({call_piece(0, std::string(1025, 'i'), "f", "{}")})},
         support::unexpected(ModelError::invalid_stream(stream_error::kToolCallBounds))},
        {"call above 1 MiB",
         {calls({call_piece(0, "x", "f", std::string(1'048'575, ' '))}),
          calls({call_piece(0, "", "", " ")})},
         support::unexpected(ModelError::invalid_stream(stream_error::kToolCallTooLarge))},
    };
    for (const auto& c : cases) {
        auto chunks = c.chunks;
        chunks.push_back(chunk(json::object(), "tool_calls"));
        const auto outcome = openai_stream_run(chunks);
        const auto error = outcome.fed.error  ? outcome.fed.error
                           : outcome.finished ? std::nullopt
                                              : std::optional(outcome.finished.error());
        if (!c.calls) {
            EXPECT_EQ(error, c.calls.error()) << c.name;
            continue;
        }
        ASSERT_FALSE(error) << c.name << ": " << error->message();
        EXPECT_EQ(outcome.finished->tool_calls, *c.calls) << c.name;
        EXPECT_EQ(outcome.finished->malformed_tool_calls, c.malformed) << c.name;
    }
}

TEST(ChatStreamTest, UsageRules) {
    const std::pair<json, std::string> cases[] = {
        {{{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
         R"({"cacheHitInputTokens":30,"cacheMissInputTokens":70,"inputTokens":100})"},
        {{{"prompt_cache_hit_tokens", 30},
          {"prompt_cache_miss_tokens", 70},
          {"completion_tokens", 5}},
         R"({"cacheHitInputTokens":30,"cacheMissInputTokens":70,"inputTokens":100,"outputTokens":5})"},
        {{{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 20}}}},
         R"({"inputTokens":10})"},
        {{{"prompt_tokens", 100},
          {"prompt_cache_miss_tokens", 40},
          {"prompt_tokens_details", {{"cached_tokens", 30}}}},
         R"({"inputTokens":100})"},
        {{{"prompt_tokens", 100}, {"prompt_cache_miss_tokens", 40}},
         R"({"cacheHitInputTokens":60,"cacheMissInputTokens":40,"inputTokens":100})"},
        {{{"prompt_tokens", -1}, {"input_tokens", 8}, {"output_tokens", 2.5}},
         R"({"inputTokens":8})"},
        {nullptr, "{}"},
    };
    for (const auto& [usage, expected] : cases) {
        ChatSseAccumulator accumulator(false);
        json line = chunk({{"content", ""}});
        line["usage"] = usage;
        auto deltas = accumulator.process_line_events("data: " + line.dump());
        ASSERT_TRUE(deltas);
        ASSERT_EQ(deltas->size(), 2u) << usage;
        EXPECT_EQ(testing::render_delta(deltas->back()), "usage:" + expected) << usage;
    }
    // Input without cache details clears an earlier split; a null usage repeats the snapshot.
    ChatSseAccumulator accumulator(false);
    const auto usage_line = [](json usage) {
        return "data: " + json({{"choices", json::array()}, {"usage", usage}}).dump();
    };
    ASSERT_TRUE(accumulator.process_line_events(
        usage_line({{"prompt_tokens", 100},
                    {"completion_tokens", 3},
                    {"prompt_tokens_details", {{"cached_tokens", 30}}}})));
    auto cleared = accumulator.process_line_events(usage_line({{"prompt_tokens", 120}}));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(testing::render_deltas(*cleared),
              (std::vector<std::string>{R"(usage:{"inputTokens":120,"outputTokens":3})"}));
    auto repeated = accumulator.process_line_events(usage_line(nullptr));
    EXPECT_EQ(testing::render_deltas(*repeated), testing::render_deltas(*cleared));
}

TEST(ChatStreamTest, AnswerLimit) {
    ChatSseAccumulator accumulator(false);
    ASSERT_TRUE(accumulator.process_line_events(
        "data: " + chunk({{"content", std::string(8'388'607, 'a')}}).dump()));
    ASSERT_TRUE(accumulator.process_line_events("data: " + chunk({{"content", "b"}}).dump()));
    auto over = accumulator.process_line_events("data: " + chunk({{"content", "c"}}).dump());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ModelError::invalid_stream(stream_error::kAnswerTooLarge));
}

TEST(ChatStreamTest, TheLogReassemblyStopsAtItsBoundAndTheResultIsUnchanged) {
    const auto feed = [](bool log) {
        ChatSseAccumulator accumulator(log);
        const auto line = [](const json& value) { return "data: " + value.dump(); };
        EXPECT_TRUE(accumulator.process_line_events(line(chunk({{"content", "answer"}}))));
        // 20 MiB in choices 1 and 2.
        const std::string piece(512 * 1024, 'x');
        for (int i = 0; i < 20; ++i) {
            json other = {
                {"choices", json::array({{{"index", 0}, {"delta", json::object()}},
                                         {{"index", 1}, {"delta", {{"content", piece}}}},
                                         {{"index", 2}, {"delta", {{"content", piece}}}}})}};
            EXPECT_TRUE(accumulator.process_line_events(line(other)));
        }
        EXPECT_TRUE(accumulator.process_line_events(line(chunk(json::object(), "stop"))));
        return std::move(accumulator).finish_with_log();
    };
    auto logged = feed(true);
    auto plain = feed(false);
    ASSERT_TRUE(logged && plain);
    const auto& payload = *logged->llm_log_payload;
    EXPECT_EQ(payload["_kesto"]["logTruncated"], true);
    EXPECT_LE(estimated_json_size(payload["body"]), kMaxChatLogBytes);
    EXPECT_GT(payload["body"]["choices"][1]["message"]["content"].get<std::string>().size(),
              7'000'000u);
    EXPECT_EQ(logged->answer, "answer");
    logged->llm_log_payload.reset();
    EXPECT_EQ(*logged, *plain);
}

}  // namespace
}  // namespace kesto::models
